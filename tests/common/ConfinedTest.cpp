// The confined operations against links planted where they act: the last component, a folder in the middle, the
// application's own root folder. Whatever is planted, nothing outside changes; the trusted folder itself may be a
// link.

#include "common/Confined.h"
#include "common/Files.h"
#include "support/TestSupport.h"

#include <fcntl.h>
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
        // The outcome with nothing planted, a link as the last component, a folder in the middle, the root.
        std::array<char const*, 4> expected;
    };
    Case const cases[] = {
        { "create folders", [](Ground& g) { return outcome(confined_create_folders(g.at("mid/leaf/deeper"))); },
            { "NotFolder", "Link", "Link", "Link" } },
        { "replace", [](Ground& g) { return outcome(confined_replace_file(g.at("mid/leaf"), "new")); },
            { "ok", "ok", "Link", "Link" } },
        { "replace creating folders",
            [](Ground& g) {
                return outcome(confined_replace_file(g.at("mid/sub/leaf"), "new", { .create_parents = true }));
            },
            { "ok", "ok", "Link", "Link" } },
        { "create new", [](Ground& g) { return outcome(confined_create_new_file(g.at("mid/leaf"), "new")); },
            { "Exists", "Exists", "Link", "Link" } },
        { "open new",
            [](Ground& g) {
                auto fd = confined_open_new_file(g.at("mid/fresh"));
                return closed_outcome(fd);
            },
            { "ok", "ok", "Link", "Link" } },
        { "numbered",
            [](Ground& g) {
                auto made = confined_create_numbered_file(g.at("mid"), "leaf", "png", "new");
                return made ? std::string("ok") : std::string("refused");
            },
            { "ok", "ok", "refused", "refused" } },
        { "append", [](Ground& g) { return outcome(confined_append_file(g.at("mid/leaf"), "more")); },
            { "ok", "Link", "Link", "Link" } },
        { "copy in", [](Ground& g) { return outcome(confined_copy_new_file(g.temp / "source.txt", g.at("mid/leaf"))); },
            { "Exists", "Exists", "Link", "Link" } },
        { "move in", [](Ground& g) { return outcome(confined_move_in(g.temp / "source.txt", g.at("mid/moved"))); },
            { "ok", "ok", "Link", "Link" } },
        { "read", [](Ground& g) { return outcome(confined_read_file(g.at("mid/leaf"), 1 << 20)); },
            { "ok", "Link", "Link", "Link" } },
        { "remove file", [](Ground& g) { return outcome(confined_remove_file(g.at("mid/leaf"))); },
            { "true", "true", "Link", "Link" } },
        // A link named for removal goes itself; what it leads to stays.
        { "remove tree", [](Ground& g) { return outcome(confined_remove_tree(g.at("mid"))); },
            { "true", "true", "true", "Link" } },
        { "remove empty folder", [](Ground& g) { return outcome(confined_remove_empty_folder(g.at("mid/leaf"))); },
            { "NotFolder", "Link", "Link", "Link" } },
        { "rename from", [](Ground& g) { return outcome(confined_rename(g.at("mid/leaf"), g.at("renamed"))); },
            { "ok", "ok", "Link", "Link" } },
        { "rename to",
            [](Ground& g) {
                (void)confined_create_new_file(g.at("mine"), "mine");
                return outcome(confined_rename(g.at("mine"), g.at("mid/target")));
            },
            { "ok", "ok", "Link", "Link" } },
        { "rename over",
            [](Ground& g) {
                (void)confined_create_new_file(g.at("mine"), "mine");
                return outcome(confined_rename(g.at("mine"), g.at("mid/leaf"), true));
            },
            { "ok", "ok", "Link", "Link" } },
        { "open folder",
            [](Ground& g) {
                auto fd = confined_open_folder(g.at("mid"));
                return closed_outcome(fd);
            },
            { "ok", "ok", "Link", "Link" } },
        { "exists", [](Ground& g) { return outcome(confined_exists(g.at("mid/leaf"))); },
            { "true", "true", "Link", "Link" } },
    };
    for (auto const& c : cases) {
        for (auto plant : { Plant::None, Plant::Last, Plant::Middle, Plant::Root }) {
            Ground ground(plant);
            auto before = tree_snapshot(ground.outside);
            auto got = c.run(ground);
            EXPECT_EQ(got, c.expected[static_cast<std::size_t>(plant)]) << c.name << " / " << plant_name(plant);
            EXPECT_EQ(tree_snapshot(ground.outside), before) << c.name << " / " << plant_name(plant);
        }
    }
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
