// The confined operations against links planted where they act: the last component, a folder in the middle, the
// application's own root folder. Whatever is planted, nothing outside changes; the trusted folder itself may be a
// link.

#include "common/Confined.h"
#include "common/Files.h"
#include "support/TestSupport.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <unistd.h>

namespace Quill {
namespace {

namespace fs = std::filesystem;

using Testing::read_text;
using Testing::write_text;

using Testing::Plant;
using Testing::plant_name;

using Testing::tree_snapshot;

// <temp>/trusted (the user's folder) / app (ours) / mid / leaf, and <temp>/outside with the same names inside.
struct Ground {
    Testing::TempDir temp;
    fs::path trusted { temp / "trusted" };
    fs::path root { trusted / "app" };
    fs::path outside { temp / "outside" };

    explicit Ground(Plant plant)
    {
        fs::create_directories(outside / "mid");
        write_text(outside / "leaf", "precious");
        write_text(outside / "mid" / "leaf", "precious too");
        write_text(temp / "source.txt", "incoming");
        fs::create_directories(trusted);
        switch (plant) {
        case Plant::None:
            fs::create_directories(root / "mid");
            write_text(root / "mid" / "leaf", "ours");
            break;
        case Plant::Last:
            fs::create_directories(root / "mid");
            fs::create_symlink(outside / "leaf", root / "mid" / "leaf");
            break;
        case Plant::Middle:
            fs::create_directories(root);
            fs::create_directory_symlink(outside, root / "mid");
            break;
        case Plant::Root:
            fs::create_directory_symlink(outside, root);
            break;
        case Plant::HardLink:
        case Plant::Fifo:
        case Plant::Socket:
            fs::create_directories(root / "mid");
            Testing::plant_at_name(plant, root / "mid" / "leaf", outside / "leaf");
            break;
        }
        write_text(temp / "other.txt", "x");
    }

    ConfinedPath at(fs::path const& relative) const { return *ConfinedPath::in_root(root, relative); }
};

// What an operation answered: "ok", "ok:<detail>" or the error's kind.
std::string kind_text(ConfinedErrorKind kind)
{
    switch (kind) {
    case ConfinedErrorKind::Link:
        return "Link";
    case ConfinedErrorKind::NotFolder:
        return "NotFolder";
    case ConfinedErrorKind::Outside:
        return "Outside";
    case ConfinedErrorKind::Exists:
        return "Exists";
    case ConfinedErrorKind::Missing:
        return "Missing";
    case ConfinedErrorKind::System:
        return "System";
    }
    return "?";
}

template<typename T>
std::string outcome(Confined<T> const& result)
{
    if (!result)
        return kind_text(result.error().kind);
    if constexpr (std::is_same_v<T, bool>)
        return *result ? "true" : "false";
    else
        return "ok";
}

// A descriptor's outcome, the descriptor closed.
std::string closed_outcome(Confined<int> const& fd)
{
    if (!fd)
        return kind_text(fd.error().kind);
    ::close(*fd);
    return "ok";
}

TEST(Confined, EveryOperationRefusesALinkBelowTheTrustedFolderAndNothingOutsideChanges)
{
    struct Case {
        char const* name;
        std::function<std::string(Ground&)> run;
        // The outcome with nothing planted, a link as the last component, a folder in the middle, the root; then
        // with a hard link to a file outside, a FIFO and a socket at the last component.
        std::array<char const*, 7> expected;
    };
    Case const cases[] = {
        { "create folders", [](Ground& g) { return outcome(confined_create_folders(g.at("mid/leaf/deeper"))); },
            { "NotFolder", "Link", "Link", "Link", "NotFolder", "NotFolder", "NotFolder" } },
        { "replace", [](Ground& g) { return outcome(confined_replace_file(g.at("mid/leaf"), "new")); },
            { "ok", "ok", "Link", "Link", "ok", "ok", "ok" } },
        { "replace creating folders",
            [](Ground& g) {
                return outcome(confined_replace_file(g.at("mid/sub/leaf"), "new", { .create_parents = true }));
            },
            { "ok", "ok", "Link", "Link", "ok", "ok", "ok" } },
        { "create new", [](Ground& g) { return outcome(confined_create_new_file(g.at("mid/leaf"), "new")); },
            { "Exists", "Exists", "Link", "Link", "Exists", "Exists", "Exists" } },
        { "open new",
            [](Ground& g) {
                auto fd = confined_open_new_file(g.at("mid/fresh"));
                return closed_outcome(fd);
            },
            { "ok", "ok", "Link", "Link", "ok", "ok", "ok" } },
        { "numbered",
            [](Ground& g) {
                auto made = confined_create_numbered_file(g.at("mid"), "leaf", "png", "new");
                return made ? std::string("ok") : std::string("refused");
            },
            { "ok", "ok", "refused", "refused", "ok", "ok", "ok" } },
        { "append", [](Ground& g) { return outcome(confined_append_file(g.at("mid/leaf"), "more")); },
            { "ok", "Link", "Link", "Link", "Link", "NotFolder", "NotFolder" } },
        { "copy in", [](Ground& g) { return outcome(confined_copy_new_file(g.temp / "source.txt", g.at("mid/leaf"))); },
            { "Exists", "Exists", "Link", "Link", "Exists", "Exists", "Exists" } },
        { "move in", [](Ground& g) { return outcome(confined_move_in(g.temp / "source.txt", g.at("mid/moved"))); },
            { "ok", "ok", "Link", "Link", "ok", "ok", "ok" } },
        { "read", [](Ground& g) { return outcome(confined_read_file(g.at("mid/leaf"), 1 << 20)); },
            { "ok", "Link", "Link", "Link", "ok", "NotFolder", "NotFolder" } },
        { "remove file", [](Ground& g) { return outcome(confined_remove_file(g.at("mid/leaf"))); },
            { "true", "true", "Link", "Link", "true", "true", "true" } },
        // A link named for removal goes itself; what it leads to stays.
        { "remove tree", [](Ground& g) { return outcome(confined_remove_tree(g.at("mid"))); },
            { "true", "true", "true", "Link", "true", "true", "true" } },
        { "remove empty folder", [](Ground& g) { return outcome(confined_remove_empty_folder(g.at("mid/leaf"))); },
            { "NotFolder", "Link", "Link", "Link", "NotFolder", "NotFolder", "NotFolder" } },
        { "rename from", [](Ground& g) { return outcome(confined_rename(g.at("mid/leaf"), g.at("renamed"))); },
            { "ok", "ok", "Link", "Link", "ok", "ok", "ok" } },
        { "rename to",
            [](Ground& g) {
                (void)confined_create_new_file(g.at("mine"), "mine");
                return outcome(confined_rename(g.at("mine"), g.at("mid/target")));
            },
            { "ok", "ok", "Link", "Link", "ok", "ok", "ok" } },
        { "rename over",
            [](Ground& g) {
                (void)confined_create_new_file(g.at("mine"), "mine");
                return outcome(confined_rename(g.at("mine"), g.at("mid/leaf"), true));
            },
            { "ok", "ok", "Link", "Link", "ok", "ok", "ok" } },
        { "open folder",
            [](Ground& g) {
                auto fd = confined_open_folder(g.at("mid"));
                return closed_outcome(fd);
            },
            { "ok", "ok", "Link", "Link", "ok", "ok", "ok" } },
        { "exists", [](Ground& g) { return outcome(confined_exists(g.at("mid/leaf"))); },
            { "true", "true", "Link", "Link", "true", "true", "true" } },
        { "read tail", [](Ground& g) { return outcome(confined_read_tail(g.at("mid/leaf"), 3)); },
            { "ok", "Link", "Link", "Link", "ok", "NotFolder", "NotFolder" } },
        { "open for reading", [](Ground& g) { return closed_outcome(confined_open_file(g.at("mid/leaf"))); },
            { "ok", "Link", "Link", "Link", "ok", "NotFolder", "NotFolder" } },
        { "open for writing",
            [](Ground& g) { return closed_outcome(confined_open_file(g.at("mid/leaf"), { .write = true })); },
            { "ok", "Link", "Link", "Link", "Link", "NotFolder", "NotFolder" } },
        { "open creating",
            [](Ground& g) {
                return closed_outcome(confined_open_file(g.at("mid/leaf"), { .write = true, .create = true }));
            },
            { "ok", "Link", "Link", "Link", "Link", "NotFolder", "NotFolder" } },
        { "set mode", [](Ground& g) { return outcome(confined_set_mode(g.at("mid/leaf"), 0600)); },
            { "ok", "Link", "Link", "Link", "Link", "NotFolder", "NotFolder" } },
        { "set a folder's mode", [](Ground& g) { return outcome(confined_set_mode(g.at("mid"), 0700)); },
            { "ok", "ok", "Link", "Link", "ok", "ok", "ok" } },
        { "side file", [](Ground& g) { return outcome(confined_check_side_file(g.at("mid/leaf"))); },
            { "ok", "Link", "Link", "Link", "Link", "NotFolder", "NotFolder" } },
    };
    for (auto const& c : cases) {
        for (auto plant : Testing::ALL_PLANTINGS) {
            Ground ground(plant);
            auto before = tree_snapshot(ground.outside);
            auto modes_before = Testing::mode_snapshot(ground.outside);
            std::string got;
            // Nothing waits on what is planted: a FIFO with nobody at its other end is refused at once.
            Testing::within_ceiling(fmt::format("{} / {}", c.name, plant_name(plant)), [&] { got = c.run(ground); });
            EXPECT_EQ(got, c.expected[static_cast<std::size_t>(plant)]) << c.name << " / " << plant_name(plant);
            EXPECT_EQ(tree_snapshot(ground.outside), before) << c.name << " / " << plant_name(plant);
            EXPECT_EQ(Testing::mode_snapshot(ground.outside), modes_before) << c.name << " / " << plant_name(plant);
        }
    }
}

TEST(Confined, ATailHoldsOnlyTheLastBytesOfAFileHoweverLarge)
{
    Ground ground(Plant::None);
    auto log = ground.at("mid/log");
    ASSERT_TRUE(confined_replace_file(log, "abcdef"));
    EXPECT_EQ(confined_read_tail(log, 3).value_or("?"), "def");
    EXPECT_EQ(confined_read_tail(log, 100).value_or("?"), "abcdef");
    // A sparse file of 4 GiB: only the last bytes are read.
    int fd = ::open(log.full().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, (off_t(4) << 30) - 3), 0);
    ASSERT_EQ(::pwrite(fd, "end", 3, (off_t(4) << 30) - 3), 3);
    ::close(fd);
    auto tail = confined_read_tail(log, 5);
    ASSERT_TRUE(tail);
    EXPECT_EQ(*tail, std::string("\0\0end", 5));
    EXPECT_EQ(confined_read_file(log, 1 << 20).error().code, EFBIG);
}

TEST(Confined, TheTrustedFolderMayBeALinkAndIsCreatedWhenMissing)
{
    Testing::TempDir temp;
    fs::create_directories(temp / "real");
    fs::create_directory_symlink(temp / "real", temp / "Documents");
    auto target = ConfinedPath::in_root(temp / "Documents" / "app", "a/b.md");
    ASSERT_TRUE(target);
    EXPECT_EQ(target->trusted(), temp / "Documents");
    EXPECT_EQ(target->relative(), fs::path("app/a/b.md"));
    ASSERT_TRUE(confined_replace_file(*target, "body", { .create_parents = true }));
    EXPECT_EQ(read_text(temp / "real" / "app" / "a" / "b.md"), "body");
    // A missing trusted folder is made as spelt.
    auto fresh = ConfinedPath::in_root(temp / "new" / "Documents" / "app", "x.md");
    ASSERT_TRUE(confined_replace_file(*fresh, "x", { .create_parents = true }));
    EXPECT_EQ(read_text(temp / "new" / "Documents" / "app" / "x.md"), "x");
    // Exact folder modes whatever the umask.
    auto private_folder = ConfinedPath::in_root(temp / "real" / "private", "inner");
    ASSERT_TRUE(confined_create_folders(*private_folder, { .folder_mode = 0700, .exact_folder_mode = true }));
    EXPECT_EQ(fs::status(temp / "real" / "private" / "inner").permissions(), fs::perms::owner_all);
}

TEST(Confined, PathsOutsideTheRootAreRefusedBeforeAnythingIsTouched)
{
    struct Case {
        fs::path root;
        fs::path relative;
        bool accepted;
        fs::path expected_relative {};
    };
    Case const cases[] = {
        { "/t/Documents/app", "a/b.md", true, "app/a/b.md" },
        { "/t/Documents/app/", "a//./b.md", true, "app/a/b.md" },
        { "/t/Documents/app", "/t/Documents/app/a", true, "app/a" },
        { "/t/Documents/app", "", true, "app" },
        { "/t/Documents/app", "../b.md", false },
        { "/t/Documents/app", "a/../../b.md", false },
        { "/t/Documents/app", "/t/Documents/apple/a", false },
        { "/t/Documents/app", "/t/Documents/other", false },
        { "/", "a", false },
        { "relative/app", "a", false },
    };
    for (auto const& c : cases) {
        auto made = ConfinedPath::in_root(c.root, c.relative);
        EXPECT_EQ(made.has_value(), c.accepted) << c.root << " + " << c.relative;
        if (made)
            EXPECT_EQ(made->relative(), c.expected_relative) << c.root << " + " << c.relative;
        else
            EXPECT_EQ(made.error().kind, ConfinedErrorKind::Outside) << c.root << " + " << c.relative;
    }
    auto base = ConfinedPath::in_root("/t/app", "a");
    for (auto name : { "", ".", "..", "a/b" })
        EXPECT_FALSE(base->child(name)) << name;
    EXPECT_EQ(base->child("c")->full(), fs::path("/t/app/a/c"));
    // Failures keep their errno, and a text for those who show one.
    Testing::TempDir temp;
    auto missing = confined_remove_empty_folder(*ConfinedPath::in_root(temp / "app", "gone/x"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ConfinedErrorKind::Missing);
    EXPECT_EQ(missing.error().code, ENOENT);
    EXPECT_EQ(confined_to_error(missing.error()).code(), ENOENT);
    EXPECT_EQ(static_cast<std::string>(missing.error()), missing.error().text);
}

} // namespace
} // namespace Quill
