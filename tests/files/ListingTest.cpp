#include "workbench/files/Listing.h"
#include "common/UserPath.h"
#include "platform/Paths.h"
#include "support/TestSupport.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <future>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace Quill;
using namespace Quill::Testing;
namespace fs = std::filesystem;

namespace {

class Listing : public ::testing::Test {
protected:
    ScopedHome home;
    fs::path root() const { return home.home() / "list"; }
    void SetUp() override { fs::create_directories(root()); }
    void touch(fs::path const& path, std::string const& text = {})
    {
        fs::create_directories(path.parent_path());
        write_text(path, text);
    }
    DirListing list(std::string const& path, bool hidden = false)
    {
        auto listing = list_directory(path, hidden);
        EXPECT_TRUE(listing) << path << ": " << (listing ? "" : listing.error().to_string());
        return listing ? *listing : DirListing {};
    }
    static std::vector<std::string> names(DirListing const& listing)
    {
        std::vector<std::string> names;
        for (auto const& entry : listing.entries)
            names.push_back(entry.name);
        return names;
    }
};

std::string refusal(ErrorOr<DirListing> const& listing)
{
    EXPECT_FALSE(listing);
    return listing ? std::string() : listing.error().to_string();
}

} // namespace

TEST(FileTimes, MillisecondsTable)
{
    struct Case {
        std::int64_t seconds;
        std::uint32_t nanoseconds;
        std::optional<std::int64_t> answer;
    };
    Case const cases[] = {
        { 0, 0, 0 },
        { 1, 999'999'999, 1999 },
        { 1'700'000'000, 123'456'789, 1'700'000'000'123 },
        { -1, 0, std::nullopt },
        { 5, 1'000'000'000, std::nullopt },
        { INT64_MAX / 1000, 999'000'000, std::nullopt },
        { INT64_MAX, 0, std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(system_time_to_ms(c.seconds, c.nanoseconds), c.answer) << c.seconds << "." << c.nanoseconds;
}

TEST_F(Listing, CutAtFiveHundredAfterSorting)
{
    for (int index = 0; index < 501; ++index)
        touch(root() / "many" / fmt::format("f{:04}", 500 - index));
    auto listing = list((root() / "many").string());
    EXPECT_EQ(listing.entries.size(), 500u);
    EXPECT_TRUE(listing.truncated);
    EXPECT_EQ(listing.total, 501u);
    EXPECT_EQ(listing.entries.front().name, "f0000");
    EXPECT_EQ(listing.entries.back().name, "f0499");
    fs::remove(root() / "many" / "f0000");
    listing = list((root() / "many").string());
    EXPECT_EQ(listing.entries.size(), 500u);
    EXPECT_FALSE(listing.truncated);
}

TEST_F(Listing, HiddenEntriesCountInTotal)
{
    for (auto name : { "a", "b", "c", ".x", ".y" })
        touch(root() / "h" / name);
    auto shown = list((root() / "h").string());
    EXPECT_EQ(shown.entries.size(), 3u);
    EXPECT_EQ(shown.total, 5u);
    auto all = list((root() / "h").string(), true);
    EXPECT_EQ(all.entries.size(), 5u);
    EXPECT_EQ(all.total, 5u);
    EXPECT_EQ(names(all), (std::vector<std::string> { ".x", ".y", "a", "b", "c" }));
    EXPECT_TRUE(all.entries[0].hidden);
    EXPECT_FALSE(all.entries[2].hidden);
}

TEST_F(Listing, FoldersFirstThenFullLowerCase)
{
    auto folder = root() / "order";
    fs::create_directories(folder / "zeta");
    touch(folder / "b.txt");
    touch(folder / "A.txt");
    // "ΣΑΣ" lower-cases to "σας" (final sigma), which sorts between "σαρ" and "σασ".
    touch(folder / "σασ");
    touch(folder / "ΣΑΣ");
    touch(folder / "σαρ");
    touch(folder / "bad\xff.txt");
    auto listing = list(folder.string());
    EXPECT_EQ(
        names(listing), (std::vector<std::string> { "zeta", "A.txt", "b.txt", "bad\uFFFD.txt", "σαρ", "ΣΑΣ", "σασ" }));
    EXPECT_TRUE(listing.entries[0].is_dir);
    EXPECT_EQ(listing.entries[3].path, path_text(fs::canonical(folder)) + "/bad\uFFFD.txt");
}

TEST_F(Listing, RootHomeAndUserForms)
{
    auto root_listing = list("/");
    EXPECT_EQ(root_listing.path, "/");
    EXPECT_EQ(root_listing.parent, std::nullopt);
    EXPECT_EQ(list("/usr").parent, "/");

    fs::create_directories(home.home() / "Documents");
    auto home_text = path_text(fs::canonical(home.home()));
    for (auto text : { "", "~", "  ~ " })
        EXPECT_EQ(list(text).path, home_text) << text;
    for (auto text : { "~/Documents", "Documents", " Documents/ " })
        EXPECT_EQ(list(text).path, home_text + "/Documents") << text;
}

TEST_F(Listing, LinksFilesAndMissingPaths)
{
    auto folder = root() / "links";
    fs::create_directories(folder / "target");
    touch(folder / "target" / "inside.txt", "12345");
    fs::create_symlink(folder / "target", folder / "to-target");
    fs::create_symlink("nowhere-at-all", folder / "dangling");
    auto through = list((folder / "to-target").string());
    EXPECT_EQ(through.path, path_text(fs::canonical(folder / "target")));
    EXPECT_EQ(names(through), std::vector<std::string> { "inside.txt" });
    EXPECT_EQ(through.entries[0].size, 5u);

    auto listing = list(folder.string());
    EXPECT_EQ(names(listing), (std::vector<std::string> { "target", "to-target", "dangling" }));
    auto const& link = listing.entries[1];
    EXPECT_TRUE(link.is_dir);
    EXPECT_EQ(link.size, listing.entries[0].size);
    EXPECT_EQ(link.modified, listing.entries[0].modified);
    auto const& dangling = listing.entries[2];
    EXPECT_FALSE(dangling.is_dir);
    EXPECT_EQ(dangling.size, std::string("nowhere-at-all").size());
    EXPECT_TRUE(dangling.modified.has_value());

    auto file = folder / "target" / "inside.txt";
    EXPECT_EQ(refusal(list_directory(file.string(), false)),
        fmt::format("{} 是一个文件，不是目录", path_text(fs::canonical(file))));
    EXPECT_EQ(refusal(list_directory("~/list/missing", false)),
        fmt::format("读不到这个目录：{}/list/missing（No such file or directory）", home.home().string()));
    fs::create_symlink("loop-b", folder / "loop-a");
    fs::create_symlink("loop-a", folder / "loop-b");
    EXPECT_EQ(refusal(list_directory((folder / "loop-a").string(), false)),
        fmt::format("读不到这个目录：{}（Too many levels of symbolic links）", (folder / "loop-a").string()));
}

TEST_F(Listing, TimesBefore1970AndFarAhead)
{
    auto folder = root() / "times";
    touch(folder / "old");
    touch(folder / "future");
    timespec old_times[2] = { { -86400, 0 }, { -86400, 0 } };
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "old").c_str(), old_times, 0), 0);
    timespec future_times[2] = { { 16'000'000'000, 5'000'000 }, { 16'000'000'000, 5'000'000 } };
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "future").c_str(), future_times, 0), 0);
    auto listing = list(folder.string());
    ASSERT_EQ(names(listing), (std::vector<std::string> { "future", "old" }));
    EXPECT_EQ(listing.entries[1].modified, std::nullopt);
    auto future = fs::path(folder / "future");
    struct stat info { };
    ::stat(future.c_str(), &info);
    // Some file systems clamp far times; the answer follows what the file system kept.
    EXPECT_EQ(listing.entries[0].modified, system_time_to_ms(info.st_mtim.tv_sec, info.st_mtim.tv_nsec));
}

TEST_F(Listing, UserPlacesPreferXdgFoldersThenFallbacks)
{
    auto h = home.home();
    fs::create_directories(h / ".config");
    write_text(h / ".config" / "user-dirs.dirs",
        "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/桌面\"\nXDG_MUSIC_DIR=\"$HOME/gone\"\n");
    fs::create_directories(h / "桌面");
    fs::create_directories(h / "Desktop");
    fs::create_directories(h / "Music");
    fs::create_directories(h / "Videos");
    fs::create_directories(h / "OneDrive" / "Pictures");
    auto places = user_places();
    std::vector<PlaceEntry> expected {
        { "desktop", path_text(h / "桌面"), "" },
        { "pictures", path_text(h / "OneDrive" / "Pictures"), "" },
        { "music", path_text(h / "Music"), "" },
        { "movies", path_text(h / "Videos"), "" },
    };
    EXPECT_EQ(places, expected);

    fs::remove(h / "Videos");
    fs::create_directories(h / "OneDrive" / "Movies");
    places = user_places();
    EXPECT_EQ(places.back(), (PlaceEntry { "movies", path_text(h / "OneDrive" / "Movies"), "" }));
}

// user-dirs.dirs is another program's file, read by synchronous commands on the main thread: a pipe there is never
// waited on, and a file over the bound reads as absent; either way the folders fall back, and the pipe stays.
TEST_F(Listing, AUserDirsFileThatIsAPipeOrHugeGivesTheFallbacksWithoutWaiting)
{
    auto h = home.home();
    fs::create_directories(h / ".config");
    fs::create_directories(h / "Desktop");
    auto file = h / ".config" / "user-dirs.dirs";
    auto const huge_line = "XDG_DESKTOP_DIR=\"$HOME/" + std::string(Platform::USER_DIRS_MAX_BYTES, 'd') + "\"\n";
    write_text(file, huge_line);
    auto const desktop = Platform::xdg_user_dir("XDG_DESKTOP_DIR", "Desktop").value_or("");
    EXPECT_TRUE(desktop == h / "Desktop") << desktop.native().substr(0, 100);

    fs::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    auto answer = std::async(std::launch::async, [] { return Platform::xdg_user_dir("XDG_DESKTOP_DIR", "Desktop"); });
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        // Lets the waiting open go on, so that the test can end.
        int writer = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0)
            ::close(writer);
        ADD_FAILURE() << "the pipe was waited on";
    }
    EXPECT_EQ(answer.get().value_or(""), h / "Desktop");
    EXPECT_EQ(user_places().front(), (PlaceEntry { "desktop", path_text(h / "Desktop"), "" }));
    EXPECT_TRUE(fs::is_fifo(file));
}

TEST_F(Listing, VolumesFilteredSortedAndDeduplicated)
{
    auto volumes = root() / "media";
    for (auto name : { ".timemachine", "Recovery", "DMG.Installer", "com.apple.TimeMachine.localsnapshots",
             "Recovery HD", "dmg", "Backup", "archive" })
        fs::create_directories(volumes / name);
    touch(volumes / "a-file");
    fs::create_symlink(volumes / "Backup", volumes / "zz-same-as-backup");
    fs::create_symlink("/", volumes / "Startup");
    auto other = root() / "mnt";
    fs::create_directories(other / "Data");
    VolumeRoots roots { { volumes, other, root() / "missing-root" } };

    auto found = mounted_volumes(roots);
    std::vector<std::string> names;
    for (auto const& place : found) {
        EXPECT_EQ(place.id, "volume");
        names.push_back(place.name);
    }
    EXPECT_EQ(names, (std::vector<std::string> { "archive", "Backup", "Data", "dmg", "Recovery HD", "Startup" }));
    EXPECT_EQ(found[1].path, path_text(volumes / "Backup"));

    auto h = home.home();
    fs::create_directories(h / "Documents");
    fs::create_directories(h / "Videos");
    Platform::XdgPathResolver resolver;
    auto places = files_places(resolver, roots);
    std::vector<std::string> ids;
    for (auto const& place : places)
        ids.push_back(place.id == "volume" ? place.name : place.id);
    // The volume linked to "/" is behind "root"; the link to Backup is Backup again.
    EXPECT_EQ(ids,
        (std::vector<std::string> {
            "home", "documents", "movies", "root", "archive", "Backup", "Data", "dmg", "Recovery HD" }));
    EXPECT_EQ(places[0].path, path_text(h));
    EXPECT_EQ(places[2].path, path_text(h / "Videos"));
}

TEST(Places, DedupRules)
{
    std::vector<PlaceEntry> const input {
        { "home", "/", "" },
        { "home", "/usr", "" },
        { "root", "/", "" },
        { "root", "/usr", "" },
        { "volume", "", "empty" },
        { "volume", "/usr", "a" },
        { "volume", "/usr/", "b" },
        { "volume", "/nonexistent-place", "c" },
        { "volume", "/nonexistent-place", "d" },
    };
    std::vector<PlaceEntry> const expected {
        { "home", "/", "" },
        { "volume", "/usr", "a" },
        { "volume", "/nonexistent-place", "c" },
    };
    EXPECT_EQ(dedup_places(input), expected);
}
