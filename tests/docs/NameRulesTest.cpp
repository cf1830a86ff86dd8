#include "common/Unicode.h"
#include "docs/Images.h"
#include "docs/Mirror.h"
#include "docs/Store.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace Quill;
using namespace Quill::Testing;
namespace fs = std::filesystem;

namespace {

DocumentRecord document(std::string title, std::string body, std::string folder, std::string uid)
{
    DocumentRecord record;
    record.title = std::move(title);
    record.body = std::move(body);
    record.folder = std::move(folder);
    record.uid = std::move(uid);
    return record;
}

} // namespace

TEST(DocumentNames, DisplayTitle)
{
    struct Case {
        std::string title;
        std::string body;
        std::string expected;
    };
    Case const cases[] = {
        { "  Plan  ", "body", "Plan" },
        { "", "\n\n# 第一章 开始\n正文", "第一章 开始" },
        { "", std::string(100, 'x') + "\nrest", std::string(80, 'x') },
        { "", repeated("字", 100), repeated("字", 80) },
        { "", "---\n***", "无标题文档" },
        { " \u3000", "", "无标题文档" },
        { "", "#\r\n> Quote\r\n", "Quote" },
        { "  ", "- [ ] task", "[ ] task" },
        // Ill-formed bytes of a synced row come out as U+FFFD.
        { "a\xc3", "", "a\uFFFD" },
        { "", "# b\xff", "b\uFFFD" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(title_or_first_line(c.title, c.body), c.expected) << c.title << " / " << c.body;
}

TEST(DocumentNames, CleanFileName)
{
    struct Case {
        std::string text;
        std::string expected;
    };
    Case const cases[] = {
        { "周报: 3/15", "周报- 3-15" },
        { " ... ", "无标题文档" },
        // Dots go only at the start after the second trim; the blank behind them stays, as in ". x".
        { ". .", " ." },
        { "...", "无标题文档" },
        { ". x", " x" },
        { "end.", "end." },
        { "..hidden", "hidden" },
        { "a\"b*c/d:e<f>g?h\\i|j", "a-b-c-d-e-f-g-h-i-j" },
        { std::string("a\0b", 3) + "\x1f\x7f" + "\u0085\u009f" + "c", "a-b----c" },
        { "/", "-" },
        // Bidirectional controls would make the copy's name read otherwise than it is stored.
        { "invoice\u202Efdp.exe", "invoice-fdp.exe" },
        { "\u2067a\u2069\u200E\u200F\u061C", "-a----" },
        { "..", "无标题文档" },
        { "../../etc/passwd", "-..-etc-passwd" },
        { std::string(100, 'x'), std::string(80, 'x') },
        { std::string(80, 'x'), std::string(80, 'x') },
        // 80 three-byte characters are exactly 240 bytes and stay whole.
        { repeated("档", 90), repeated("档", 80) },
        // Four-byte characters stop at 240 bytes (60 of them), never inside a character.
        { repeated("😀", 80), repeated("😀", 60) },
        { "a" + repeated("😀", 80), "a" + repeated("😀", 59) },
        { "", "无标题文档" },
        { "\u3000名字\u3000", "名字" },
        // A cut that ends in white space is trimmed after the cut.
        { std::string(79, 'x') + " y", std::string(79, 'x') },
        { "bad\xff", "bad\uFFFD" },
    };
    for (auto const& c : cases) {
        auto cleaned = clean_file_name(c.text);
        EXPECT_EQ(cleaned, c.expected) << c.text;
        EXPECT_TRUE(is_valid_utf8(cleaned));
        EXPECT_LE(cleaned.size(), FILE_NAME_MAX_BYTES);
    }
}

TEST(DocumentNames, MirrorRelativePath)
{
    auto const uid = std::string("doc:1f2e3d4c-5b6a-4789-8abc-def012345678");
    struct Case {
        DocumentRecord document;
        std::string expected;
    };
    Case const cases[] = {
        { document("周报: 3/15", "", "", uid), "未分区/周报- 3-15-1f2e3d4c.md" },
        { document("", "# Hello\nmore", "", uid), "未分区/Hello-1f2e3d4c.md" },
        { document("T", "", "   ", uid), "未分区/T-1f2e3d4c.md" },
        { document("T", "", "a/b", uid), "a-b/T-1f2e3d4c.md" },
        { document("T", "", "...", uid), "无标题文档/T-1f2e3d4c.md" },
        { document("T", "", "..", uid), "无标题文档/T-1f2e3d4c.md" },
        { document("T", "", " 工作 ", uid), "工作/T-1f2e3d4c.md" },
        { document("T", "", "", "doc:"), "未分区/T-doc.md" },
        { document("T", "", "", "doc:----"), "未分区/T-doc.md" },
        { document("T", "", "", "abc-DEF-ghi-jkl"), "未分区/T-abcDEFgh.md" },
        { document("T", "", "", "doc:../../你好/x"), "未分区/T-x.md" },
        { document("T", "", "", "doc:é1"), "未分区/T-1.md" },
        { document("..", "", "/", "doc:1"), "-/无标题文档-1.md" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(mirror_relative_path(c.document).native(), c.expected) << c.document.title;

    // The longest possible name still fits a Linux file name.
    auto longest = mirror_relative_path(document(repeated("😀", 80), "", repeated("😀", 80), uid));
    for (auto const& component : longest)
        EXPECT_LE(component.native().size(), 255u) << component;
    EXPECT_EQ(longest.filename().native(), repeated("😀", 60) + "-1f2e3d4c.md");
}

TEST(DocumentNames, RemoveMirrorFileStaysInsideTheRoot)
{
    TempDir dir;
    auto root = dir / "root";
    fs::create_directories(root / "a");
    write_text(dir / "outside.md", "keep");
    write_text(root / "a" / "inside.md", "gone");

    std::string const refusal = "拒绝删除镜像目录之外的路径：";
    fs::path const refused[] = {
        dir / "outside.md",
        root / "a" / ".." / ".." / "outside.md",
        root / ".." / "root" / "a" / "inside.md",
        root,
        fs::path(root.native() + "x") / "a.md",
        "a/inside.md",
    };
    for (auto const& path : refused) {
        auto removed = remove_mirror_file(root, path);
        ASSERT_FALSE(removed) << path;
        EXPECT_EQ(removed.error().to_string(), refusal + path.native());
    }
    EXPECT_EQ(read_text(dir / "outside.md"), "keep");
    EXPECT_TRUE(fs::exists(root / "a" / "inside.md"));

    EXPECT_EQ(remove_mirror_file(root, root / "a" / "missing.md"), false);
    EXPECT_EQ(remove_mirror_file(root, root / "a" / "inside.md"), true);
    EXPECT_FALSE(fs::exists(root / "a" / "inside.md"));
    EXPECT_EQ(remove_mirror_file(root, root / "." / "a" / "inside.md"), false);
}

TEST(DocumentNames, ImageExtension)
{
    std::pair<char const*, char const*> const cases[] = {
        { "Shot.JPEG", "jpeg" },
        { "a.jpg", "jpg" },
        { "b.WebP", "webp" },
        { "a.gif", "png" },
        { "noext", "png" },
        { ".jpg", "png" },
        { "x.png/../../y", "png" },
        { "dir.jpg/", "png" },
        { "photo.tar.jpg", "jpg" },
        { "", "png" },
    };
    for (auto [name, expected] : cases)
        EXPECT_EQ(image_extension_of(name), expected) << name;
}

TEST(DocumentNames, DocumentsRoot)
{
    ScopedHome home;
    EXPECT_EQ(user_docs_root(), home.home() / "Documents" / "velmorune");
    fs::create_directories(home.home() / ".config");
    write_text(home.home() / ".config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/文稿\"\n");
    EXPECT_EQ(user_docs_root(), home.home() / "文稿" / "velmorune");

    EXPECT_EQ(legacy_docs_mirror_dir(DbHandle("/data/acct/quillstrand.db")), fs::path("/data/acct/docs"));
    EXPECT_EQ(legacy_docs_mirror_dir(DbHandle("quillstrand.db")), std::nullopt);
}
