// Installed applications from desktop entries and their icons, on real files in a throw-away home.
#include "launcher/Apps.h"
#include "common/Crypto.h"
#include "common/Files.h"
#include "common/UiLanguage.h"
#include "launcher/Commands.h"
#include "launcher/Icons.h"
#include "sites/OpenInBrowser.h"
#include "support/CommandFixture.h"

#include <atomic>
#include <chrono>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <future>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

using namespace Quill;
using namespace Quill::Testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The extra lines land in the same [Desktop Entry] group and must bring their own line ends.
std::string entry_text(std::string const& name, std::string const& extra = {})
{
    return fmt::format("[Desktop Entry]\nType=Application\nName={}\nExec=true\n{}", name, extra);
}

void write_entry(fs::path const& path, std::string const& text)
{
    fs::create_directories(path.parent_path());
    write_text(path, text);
}

// A square PNG of `size` pixels, written with gdk-pixbuf.
void write_png(fs::path const& path, int size)
{
    fs::create_directories(path.parent_path());
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
    gdk_pixbuf_fill(pixbuf, 0x3366ccff);
    ASSERT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr));
    g_object_unref(pixbuf);
}

// Decodes the picture to measure it, so the size comes from the image data itself. Data that
// cannot be decoded gives 0 by 0, which matches none of the expected sizes.
std::pair<int, int> png_size_of_data_url(std::string const& url)
{
    constexpr std::string_view prefix = "data:image/png;base64,";
    EXPECT_TRUE(url.starts_with(prefix));
    auto bytes = base64_decode_strict(url.substr(prefix.size()));
    if (!bytes)
        return { 0, 0 };
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    gdk_pixbuf_loader_write(loader, reinterpret_cast<guchar const*>(bytes->data()), bytes->size(), nullptr);
    gdk_pixbuf_loader_close(loader, nullptr);
    // The loader owns this pixbuf, so it is not released separately, and its size has to be read
    // before the loader is let go.
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    std::pair<int, int> size { pixbuf ? gdk_pixbuf_get_width(pixbuf) : 0, pixbuf ? gdk_pixbuf_get_height(pixbuf) : 0 };
    g_object_unref(loader);
    return size;
}

// Points the search for applications at folders inside the test's own home: data-home for the
// user's entries, and one and two for the system's. The applications installed on the machine
// therefore don't show up in the lists.
class Apps : public CommandFixture {
protected:
    Apps()
        : CommandFixture({ register_launcher_commands })
    {
    }
    void SetUp() override
    {
        CommandFixture::SetUp();
        set_ui_english(false);
        env.set("XDG_DATA_HOME", (home.home() / "data-home").string());
        env.set("XDG_DATA_DIRS", fmt::format("{}:{}", (home.home() / "one").string(), (home.home() / "two").string()));
    }
    // The language setting outlives a test, so one that switched to English must not pass that on.
    void TearDown() override { set_ui_english(false); }
    fs::path user_apps() const { return home.home() / "data-home" / "applications"; }
    fs::path system_apps(char const* which) const { return home.home() / which / "applications"; }
    // Keeps the order in which the command lists the applications, since the tests check the
    // sorting as well.
    std::vector<std::string> names()
    {
        std::vector<std::string> out;
        auto list = call("launcher_scan_apps");
        for (auto const& each : list)
            out.push_back(each["name"].get<std::string>());
        return out;
    }

    // Members are destroyed in reverse order, so env goes before home does.
    ScopedHome home;
    ScopedEnv env;
};

TEST_F(Apps, ScanListsShownApplicationsSortedByLowerCaseName)
{
    write_entry(user_apps() / "zoom.desktop", entry_text("Zoom"));
    write_entry(user_apps() / "email.desktop", entry_text("Émail"));
    write_entry(user_apps() / "apple.desktop", entry_text("apple"));
    write_entry(user_apps() / "Banana.desktop", entry_text("Banana"));
    // From here to the huge entry, only the one without a name is listed, under a substitute name.
    // The others drop out for being marked hidden, for being a link, for the wrong extension, or
    // for content that cannot be read as an entry.
    write_entry(user_apps() / "hidden.desktop", entry_text("Hidden", "Hidden=true\n"));
    write_entry(user_apps() / "nodisplay.desktop", entry_text("NoDisplay", "NoDisplay=true\n"));
    write_entry(user_apps() / "link.desktop", "[Desktop Entry]\nType=Link\nName=Link\nURL=https://e.org/\n");
    write_entry(user_apps() / "noname.desktop", "[Desktop Entry]\nType=Application\nExec=true\n");
    write_entry(user_apps() / "notes.txt", entry_text("Not an entry"));
    write_entry(user_apps() / "broken.desktop", "this is no key file\n[[[\n");
    write_entry(user_apps() / "latin1.desktop", entry_text("Caf\xe9"));
    // The comment's value alone fills the size limit, so the file as a whole is over it.
    write_entry(
        user_apps() / "huge.desktop", entry_text("Huge", "Comment=" + std::string(DESKTOP_ENTRY_MAX_BYTES, 'c')));
    // Two folders below the applications folder is still searched, three is not.
    write_entry(user_apps() / "a" / "b" / "deep2.desktop", entry_text("Deep Two"));
    write_entry(user_apps() / "a" / "b" / "c" / "deep3.desktop", entry_text("Deep Three"));
    // Folders whose name starts with a dot are passed over, so this valid entry stays out of the
    // list.
    write_entry(user_apps() / ".hidden-folder" / "dot.desktop", entry_text("Dot"));
    write_entry(system_apps("one") / "system.desktop", entry_text("System"));
    write_entry(system_apps("two") / "translated.desktop", entry_text("Calculator", "Name[zh_CN]=计算器\n"));
    // Another program's name of 120 KB is cut at the last whole character within the bound.
    std::string long_name;
    // Each character takes three bytes in UTF-8, so the name has 120,000 bytes.
    for (int i = 0; i < 40'000; ++i)
        long_name += "名";
    write_entry(user_apps() / "long.desktop", entry_text(long_name));
    // The integer division rounds down to a multiple of three, so no character is split: a bound
    // of 100 bytes would keep 99, or 33 characters.
    auto const cut = long_name.substr(0, DESKTOP_ENTRY_NAME_MAX_BYTES / 3 * 3);

    // Compared in lower case, "apple" comes before "Banana", although a capital B sorts before a
    // small a. No alphabet is consulted beyond that: "Émail" follows "Zoom" because the first byte
    // of é is higher than any ASCII letter, and the Chinese names come last for the same reason.
    EXPECT_EQ(names(),
        (std::vector<std::string> {
            "apple", "Banana", "Deep Two", "System", "Zoom", "Émail", cut, "未命名", "计算器" }));
    set_ui_english(true);
    // In English the untranslated name counts, also for sorting: Calculator moves from the end to
    // third place, after apple and Banana.
    EXPECT_EQ(names()[2], "Calculator");
}

// The user's folder is searched before the system's, so the link there is met first and the real
// file then counts as already seen. The list gives the link's own path, not the path it leads to.
TEST_F(Apps, ALinkedDuplicateIsListedOnceUnderThePathFoundFirst)
{
    write_entry(system_apps("two") / "real.desktop", entry_text("Real"));
    fs::create_directories(user_apps());
    fs::create_symlink(system_apps("two") / "real.desktop", user_apps() / "alias.desktop");
    // A folder link is never followed, a loop included.
    fs::create_directory_symlink(user_apps(), user_apps() / "loop");
    // Following this link would only lead to real.desktop again; the single result shows that
    // neither folder link adds an entry.
    fs::create_directory_symlink(system_apps("two"), user_apps() / "elsewhere");
    auto list = call("launcher_scan_apps");
    ASSERT_EQ(list.size(), 1u) << list.dump();
    EXPECT_EQ(list[0]["path"], (user_apps() / "alias.desktop").string());
    EXPECT_EQ(list[0]["name"], "Real");
}

TEST_F(Apps, AFolderOfThousandsOfEntriesListsAtMostTheBound)
{
    // Ten more than the bound, so the user's folder fills the list by itself. The entry in the
    // system folder written afterwards then has no room either.
    for (std::size_t i = 0; i < LAUNCHER_SCAN_MAX_ENTRIES + 10; ++i)
        write_entry(user_apps() / fmt::format("app{:05}.desktop", i), entry_text(fmt::format("App {:05}", i)));
    write_entry(system_apps("one") / "later.desktop", entry_text("Later"));
    EXPECT_EQ(call("launcher_scan_apps").size(), LAUNCHER_SCAN_MAX_ENTRIES);
}

TEST_F(Apps, FiveHundredEntries)
{
    // Odd numbers go to the system folder, even ones to subfolders of the user's. The names count
    // down while the file names count up, so a list left in file order would fail. Every fiftieth
    // entry, from 0 to 450, is not displayed: 10 of 500, which leaves 490.
    for (int i = 0; i < 500; ++i) {
        auto folder = i % 2 ? system_apps("one") : user_apps() / fmt::format("group{}", i % 7);
        write_entry(folder / fmt::format("app{:03}.desktop", i),
            entry_text(fmt::format("App {:03}", 499 - i), i % 50 == 0 ? "NoDisplay=true\n" : ""));
    }
    auto list = call("launcher_scan_apps");
    ASSERT_EQ(list.size(), 490u);
    // Strictly less, so a name listed twice fails just as a wrong order does.
    for (std::size_t i = 1; i < list.size(); ++i)
        EXPECT_LT(list[i - 1]["name"].get<std::string>(), list[i]["name"].get<std::string>());
}

// Icons from a fixture theme and files, through the real renderer.
class Icons : public Apps {
protected:
    void SetUp() override
    {
        // Has to come first, as it sets XDG_DATA_DIRS to folders in the test's home, and the next
        // step replaces that value. XDG_DATA_HOME stays as set there, which is how the theme
        // written below is found.
        Apps::SetUp();
        // gdk-pixbuf tells image formats apart through the shared MIME database.
        env.set("XDG_DATA_DIRS", "/usr/share");
        auto theme = home.home() / "data-home" / "icons" / "hicolor";
        // Icon lookup only goes into folders that the index names, so both folders used below must
        // appear in it.
        write_text_file(theme / "index.theme",
            "[Icon Theme]\nName=Hicolor\nDirectories=128x128/apps,scalable/apps\n\n"
            "[128x128/apps]\nSize=128\n\n[scalable/apps]\nSize=128\nType=Scalable\nMinSize=8\nMaxSize=512\n");
        write_png(theme / "128x128" / "apps" / "quill-big.png", 128);
        write_text_file(theme / "scalable" / "apps" / "quill-vector.svg",
            "<svg xmlns='http://www.w3.org/2000/svg' width='48' height='24'><rect width='48' height='24' "
            "fill='#c33'/></svg>");
        // Larger than any icon that is handed out, to show that pictures are scaled down.
        write_png(home.home() / "pictures" / "huge.png", 512);
        set_launcher_icon_helper_program(QUILL_ICON_HELPER);
    }
    static void write_text_file(fs::path const& path, std::string const& text)
    {
        fs::create_directories(path.parent_path());
        write_text(path, text);
    }
    fs::path icons() const { return *app.paths().app_cache_dir() / "icons"; }
    fs::path entry(std::string const& name, std::string const& icon_line)
    {
        auto path = user_apps() / (name + ".desktop");
        write_entry(path, entry_text(name, icon_line));
        return path;
    }
    // The answer is a data URL as a string, or null when there is no icon.
    Json icon_of(fs::path const& path) { return call("launcher_extract_icon", { { "path", path.string() } }); }
};

TEST_F(Icons, RendersThemeNamesFilesAndVectorsWithinTheSizeLimit)
{
    struct Case {
        std::string icon_line;
        std::pair<int, int> size;
    };
    // The longer side becomes 128 and the shape is kept. The 48 by 24 drawing is enlarged by
    // 128/48 to 128 by 64, and the picture of 512 pixels is reduced to 128.
    Case const cases[] = {
        { "Icon=quill-big\n", { 128, 128 } },
        { "Icon=quill-vector\n", { 128, 64 } },
        { fmt::format("Icon={}\n", (home.home() / "pictures" / "huge.png").string()), { 128, 128 } },
    };
    int index = 0;
    for (auto const& each : cases) {
        auto path = entry(fmt::format("app{}", index++), each.icon_line);
        auto answer = icon_of(path);
        ASSERT_TRUE(answer.is_string()) << each.icon_line;
        EXPECT_EQ(png_size_of_data_url(answer.get<std::string>()), each.size) << each.icon_line;
        // A rendered icon must also be in the cache, under the key made from the entry's path.
        EXPECT_TRUE(fs::exists(icons() / (launcher_icon_key(path.string()) + ".png")));
    }
}

TEST_F(Icons, NoIconGivesNullAndAMarkerThenNullAtOnce)
{
    // Begins with a real PNG signature, so it looks like a picture until something tries to decode
    // it.
    auto damaged = home.home() / "pictures" / "damaged.png";
    write_text_file(damaged, "\x89PNG\r\n\x1a\n but nothing after");
    // The eight bytes of the signature come on top of the limit, so the file is eight bytes too
    // large.
    auto oversized = home.home() / "pictures" / "oversized.png";
    write_text_file(oversized, std::string("\x89PNG\r\n\x1a\n") + std::string(ICON_SOURCE_MAX_BYTES, 'x'));
    for (auto const& line : { std::string(), std::string("Icon=no-such-icon-anywhere\n"),
             fmt::format("Icon={}\n", damaged.string()), fmt::format("Icon={}\n", oversized.string()) }) {
        // The length of the line goes into the file name to give each case a path of its own. With
        // a shared path, the marker from the first case would answer for the rest.
        auto path = entry(fmt::format("none{}", line.size()), line);
        EXPECT_TRUE(icon_of(path).is_null()) << line;
        auto marker = icons() / (launcher_icon_key(path.string()) + ".none");
        EXPECT_TRUE(fs::exists(marker)) << line;
        // A marked path is not tried again, even once it would succeed.
        write_entry(path, entry_text("now", "Icon=quill-big\n"));
        EXPECT_TRUE(icon_of(path).is_null()) << line;
    }
}

TEST_F(Icons, AnIconThatTakesTooLongIsGivenUpAtTheDeadlineWithinBoundedMemory)
{
    // Thousands of large blurred circles: the decoder would spend minutes on this small file.
    std::string svg = "<svg xmlns='http://www.w3.org/2000/svg' width='8000' height='8000'><defs><filter id='b'>"
                      "<feGaussianBlur stdDeviation='60'/></filter></defs>";
    // Stopping 100 bytes early keeps the file within the size limit, so that it reaches the
    // decoder and is not turned away for its size. One more circle takes at most 54 bytes and the
    // closing tag 6. The remainders spread the circles over the whole area.
    for (int index = 0; svg.size() < ICON_SOURCE_MAX_BYTES - 100; ++index)
        svg += fmt::format("<circle cx='{}' cy='{}' r='900' filter='url(#b)'/>", index * 37 % 8000, index * 91 % 8000);
    svg += "</svg>";
    auto picture = home.home() / "pictures" / "slow.svg";
    write_text_file(picture, svg);
    auto path = entry("slow", fmt::format("Icon={}\n", picture.string()));

    // Giving up at the deadline counts as having no icon: null is returned and the marker is
    // written.
    EXPECT_TRUE(icon_of(path).is_null());
    EXPECT_TRUE(fs::exists(icons() / (launcher_icon_key(path.string()) + ".none")));
    // Covers the child processes that have ended and been waited for, and gives the peak of the
    // largest one, not a sum. Linux counts it in KiB, so the bound is 512 MiB.
    rusage children {};
    ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &children), 0);
    EXPECT_LT(children.ru_maxrss, 512 * 1024) << "KiB";
}

TEST_F(Apps, APipeNamedLikeAnEntryIsSkippedAndAnsweredWithoutWaiting)
{
    // This test uses the plain fixture, which does not set the helper program as the icon fixture
    // does.
    set_launcher_icon_helper_program(QUILL_ICON_HELPER);
    write_entry(user_apps() / "plain.desktop", entry_text("Plain"));
    // Opening this pipe for reading would wait for a writer that never comes, so both the scan and
    // the icon request must get by without doing so.
    ASSERT_EQ(::mkfifo((user_apps() / "evil.desktop").c_str(), 0600), 0);
    EXPECT_EQ(names(), (std::vector<std::string> { "Plain" }));
    auto answer = call("launcher_extract_icon", { { "path", (user_apps() / "evil.desktop").string() } });
    // Either kind of answer will do; what matters is that the call returns.
    EXPECT_TRUE(answer.is_null() || answer.is_string()) << answer.dump();
    // The pipe must not have been removed or replaced by an ordinary file along the way.
    EXPECT_TRUE(fs::is_fifo(user_apps() / "evil.desktop"));
}

TEST(RunWithDeadline, AnswersHowTheChildEndedAndKillsItAtTheDeadline)
{
    TempDir dir;
    struct Case {
        std::string program;
        std::vector<std::string> args;
        DeadlineOutcome outcome;
    };
    // Death by a signal counts as Failed, like an exit code other than 0. A program that cannot be
    // started gives NotFinished, the same as one stopped at the deadline, so callers cannot tell
    // these two apart. In the last row, exec lets sleep take over the shell's process, which makes
    // the number in the file that of the sleeper itself.
    Case const cases[] = {
        { "/bin/true", {}, DeadlineOutcome::Succeeded },
        { "/bin/false", {}, DeadlineOutcome::Failed },
        { "/bin/sh", { "-c", "kill -9 $$" }, DeadlineOutcome::Failed },
        { (dir / "missing").string(), {}, DeadlineOutcome::NotFinished },
        // Writes its number, then waits far beyond the deadline.
        { "/bin/sh", { "-c", fmt::format("echo $$ > {}; exec sleep 600", (dir / "pid").string()) },
            DeadlineOutcome::NotFinished },
    };
    for (auto const& each : cases) {
        auto outcome = run_with_deadline(
            { .program = each.program, .args = each.args, .environment = current_environment() }, 300ms);
        EXPECT_EQ(outcome, each.outcome) << each.program << " " << fmt::format("{}", fmt::join(each.args, " "));
    }
    // The sleeper was killed and reaped: no process of that number is left.
    auto pid = read_text(dir / "pid");
    ASSERT_FALSE(pid.empty());
    // echo ends the number with a newline, which would make the path below one that never exists,
    // and the check would pass for the wrong reason.
    while (!pid.empty() && pid.back() == '\n')
        pid.pop_back();
    // A killed process that nobody has waited for still has its folder in /proc, so its absence
    // shows that the child was reaped as well as killed.
    EXPECT_FALSE(fs::exists(fs::path("/proc") / pid)) << pid;
}

// Rendering through a counting stand-in that writes a fixed PNG.
class IconCache : public Icons {
protected:
    void SetUp() override
    {
        Icons::SetUp();
        sample = home.home() / "sample.png";
        write_png(sample, 16);
        // May be called from several threads at once, hence the atomic counter and delay. The
        // delay is read on each call, so a test can set it after SetUp.
        render = [this](std::string const&, fs::path const& output) {
            renders.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms.load()));
            fs::copy_file(sample, output, fs::copy_options::overwrite_existing);
            return true;
        };
    }
    // What a caller gets for any path here: the sample's bytes unchanged, since this renderer
    // copies the file without scaling it.
    std::string expected() const { return "data:image/png;base64," + base64_encode(read_text(sample)); }
    fs::path png_of(std::string const& path) const { return icons() / (launcher_icon_key(path) + ".png"); }

    fs::path sample;
    std::atomic<int> renders { 0 };
    std::atomic<int> delay_ms { 0 };
    IconRenderer render;
};

TEST_F(IconCache, KeyIsTheVersionedHashOfThePath)
{
    // The keys are written out because they name files that stay on disk: if the way of making
    // them changed, icons already in the cache would no longer be found.
    EXPECT_EQ(launcher_icon_key(""), "v3-cbf29ce484222325");
    EXPECT_EQ(launcher_icon_key("a"), "v3-af63dc4c8601ec8c");
}

TEST_F(IconCache, ACachedIconIsAnsweredWithoutRenderingAndADamagedOneIsRenderedAgain)
{
    // The first call renders and fills the cache; the second must be answered from the file, which
    // leaves the count at one.
    EXPECT_EQ(launcher_icon_extract("/apps/one.desktop", icons(), render), expected());
    EXPECT_EQ(launcher_icon_extract("/apps/one.desktop", icons(), render), expected());
    EXPECT_EQ(renders.load(), 1);

    // One file breaks off inside the PNG signature, the other starts as a different format. Each
    // costs one more render, which brings the count from one to three.
    for (auto const* damage : { "\x89PNG", "GIF89a and then some more bytes" }) {
        write_text(png_of("/apps/one.desktop"), damage);
        EXPECT_EQ(launcher_icon_extract("/apps/one.desktop", icons(), render), expected());
    }
    EXPECT_EQ(renders.load(), 3);
    // No temporary file is left behind.
    for (auto const& each : fs::directory_iterator(icons()))
        EXPECT_NE(each.path().extension(), ".tmp") << each.path();
}

// A render a crash cut short leaves its temporary under the owner's form; the next process's first look at the cache
// removes it, and only it: the render it runs itself, and what is not a temporary of ours, stay.
TEST_F(IconCache, ARenderACrashCutShortIsSweptByTheNextProcess)
{
    std::string rendered_to;
    // Notes the name of the file the cache asks for, then leaves the work to the usual renderer.
    auto recording = [&](std::string const& path, fs::path const& output) {
        rendered_to = output.filename().string();
        return render(path, output);
    };
    // Made beforehand so that the leftovers are already there when the cache is first looked at.
    fs::create_directories(icons());
    auto crashed = icons() / fmt::format(".{}.png.0123456789ab.tmp", launcher_icon_key("/apps/gone.desktop"));
    auto kept = icons() / "notes.tmp";
    // Both files are given the same age of one day, so only their names can explain why one goes
    // and the other stays.
    for (auto const& path : { crashed, kept }) {
        write_text(path, "partial");
        fs::last_write_time(path, fs::file_time_type::clock::now() - 24h);
    }
    EXPECT_EQ(launcher_icon_extract("/apps/four.desktop", icons(), recording), expected());
    // The cache's own temporary must have a name that is recognised as one, or a leftover of it
    // could not be told from other files.
    EXPECT_TRUE(is_temporary_file_name(rendered_to)) << rendered_to;
    EXPECT_FALSE(fs::exists(crashed));
    EXPECT_TRUE(fs::exists(kept));
}

TEST_F(IconCache, TwoCallsForOnePathRenderOnce)
{
    // Keeps the first render going long enough for the second call to arrive during it.
    delay_ms = 200;
    auto first
        = std::async(std::launch::async, [&] { return launcher_icon_extract("/apps/two.desktop", icons(), render); });
    auto second
        = std::async(std::launch::async, [&] { return launcher_icon_extract("/apps/two.desktop", icons(), render); });
    // Both callers get the whole icon, whichever of them did the rendering.
    EXPECT_EQ(first.get(), expected());
    EXPECT_EQ(second.get(), expected());
    EXPECT_EQ(renders.load(), 1);
}

TEST_F(IconCache, AFailedRenameRendersOnceMoreAndStillAnswers)
{
    // The cache file's name is taken by a folder that cannot be removed, so both renames fail.
    fs::create_directories(png_of("/apps/three.desktop") / "occupied");
    // Started before the call, because the message about the failed rename is written while the
    // call runs.
    StderrCapture capture;
    capture.start();
    auto answer = launcher_icon_extract("/apps/three.desktop", icons(), render);
    auto logged = capture.stop();
    // The icon was rendered properly and only storing it failed, so the caller gets it all the
    // same. The count of two is the first attempt plus a single retry.
    EXPECT_EQ(answer, expected());
    EXPECT_EQ(renders.load(), 2);
    EXPECT_NE(logged.find("[launcher] rename 失败（"), std::string::npos) << logged;
    EXPECT_NE(
        logged.find(fmt::format("）且缓存文件不可用，删掉后重试一次：{}", png_of("/apps/three.desktop").string())),
        std::string::npos)
        << logged;
    // Neither attempt may leave its temporary behind, although both renames failed.
    for (auto const& each : fs::directory_iterator(icons()))
        EXPECT_NE(each.path().extension(), ".tmp") << each.path();
}

TEST_F(IconCache, AnUncreatableIconsFolderGivesNull)
{
    // A plain file stands where the parent folder should be, so the icons folder cannot be
    // created. The count of zero shows that this is found out before any rendering.
    write_text(home.home() / "blocker", "");
    EXPECT_EQ(launcher_icon_extract("/apps/x.desktop", home.home() / "blocker" / "icons", render), std::nullopt);
    EXPECT_EQ(renders.load(), 0);
}

} // namespace

namespace {

// The checks before anything is opened, and what reaches the opener when they pass.
TEST(LauncherOpen, ChecksTheTargetForItsKindBeforeOpening)
{
    TempDir dir;
    write_text(dir / "file.txt", "x");
    struct Case {
        std::string kind;
        std::string target;
        std::string error;
    };
    // Kinds are matched exactly, so "App" is unknown. A path of nothing but white space counts as
    // empty, and "-n" is looked up as a file name, not taken as an option.
    Case const refused[] = {
        { "url", "ftp://files.example/x", "只允许 http/https，收到：ftp" },
        { "url", "javascript:alert(1)", "只允许 http/https，收到：javascript" },
        { "url", "file:///etc/passwd", "只允许 http/https，收到：file" },
        { "url", "/relative/path", "URL 无效：" },
        { "url", "", "URL 无效：" },
        { "App", (dir / "file.txt").string(), "未知的快捷方式类型：App" },
        { "", "x", "未知的快捷方式类型：" },
        { "file", "  \t ", "路径为空" },
        { "app", "", "路径为空" },
        { "file", (dir / "missing").string(), fmt::format("路径不存在：{}", (dir / "missing").string()) },
        { "file", "-n", "路径不存在：-n" },
    };
    for (auto const& each : refused) {
        // A fresh opener for each row, so a recorded call can only come from that row.
        Platform::RecordingOpener opener;
        auto result = sites_open_url_in_browser(opener, each.kind, each.target);
        ASSERT_FALSE(result) << each.kind << " " << each.target;
        // Only the beginning is compared, since the message for an invalid URL may go on with
        // details.
        EXPECT_TRUE(result.error().starts_with(each.error)) << result.error();
        EXPECT_TRUE(opener.calls().empty()) << each.kind << " " << each.target;
    }

    Platform::RecordingOpener opener;
    // The opener gets the cleaned-up form of each target: scheme and host in lower case with a
    // slash added, and paths made canonical, which drops the "." in the middle.
    ASSERT_TRUE(sites_open_url_in_browser(opener, "url", "HTTPS://Example.ORG"));
    ASSERT_TRUE(sites_open_url_in_browser(opener, "file", (dir / "." / "file.txt").string()));
    ASSERT_TRUE(sites_open_url_in_browser(opener, "app", dir.path().string()));
    using Call = Platform::RecordingOpener::Call;
    // A target of kind "file" is recorded as "open", while "url" and "app" keep their names. The
    // expected paths are made canonical too, as the temporary folder may itself lie behind a link.
    EXPECT_EQ(opener.calls(),
        (std::vector<Call> { { "url", "https://example.org/" }, { "open", fs::canonical(dir / "file.txt").string() },
            { "app", fs::canonical(dir.path()).string() } }));

    // When the system cannot open the target, its own message is passed on after a fixed prefix.
    Platform::RecordingOpener failing("no handler");
    EXPECT_EQ(sites_open_url_in_browser(failing, "url", "https://e.org/").error(), "启动失败：no handler");
}

} // namespace

namespace {

// The desktop entries this system ships, read by us and by GIO: whatever both read as an application has the same
// name (the untranslated one, in the English interface).
TEST(DesktopEntrySamples, AgreeWithGio)
{
    set_ui_english(true);
    int listed = 0;
    for (auto const* root : { "/usr/share/applications", "/usr/share/xsessions", "/etc/xdg/autostart" }) {
        // With an error code the iterator does not throw for a folder that is missing; the loop
        // then has nothing to go through, so systems without one of these folders still pass.
        std::error_code error;
        for (auto const& each : fs::directory_iterator(root, error)) {
            if (each.path().extension() != ".desktop")
                continue;
            auto ours = read_desktop_entry(each.path());
            GDesktopAppInfo* theirs = g_desktop_app_info_new_from_filename(each.path().c_str());
            // GIO also drops entries whose TryExec program is missing; we list those too.
            if (ours && theirs) {
                ++listed;
                EXPECT_EQ(ours->name, g_app_info_get_name(G_APP_INFO(theirs))) << each.path();
            }
            if (theirs)
                g_object_unref(theirs);
        }
    }
    set_ui_english(false);
    // The test also passes when no entry could be compared, so the count is printed to show how
    // much it covered.
    std::printf("[samples] %d desktop entries listed\n", listed);
}

} // namespace
