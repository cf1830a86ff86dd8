// writing_book_export through the command bridge with a scripted save dialog: the files written, the names and
// folders offered, and every way the export can end without a file.

#include "common/UiLanguage.h"
#include "data_scope/DataScope.h"
#include "platform/FileDialog.h"
#include "support/CommandFixture.h"
#include "writing/Commands.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

using namespace Quill;
using namespace Quill::Testing;
namespace fs = std::filesystem;

namespace {

// The application keeps the first dialog it is given; this one hands each question to the latest script.
class RelayDialog final : public Platform::FileDialog {
public:
    void use(std::shared_ptr<Platform::ScriptedFileDialog> script)
    {
        std::lock_guard lock(m_lock);
        m_script = std::move(script);
    }
    Result<std::optional<fs::path>> choose_file(Platform::OpenFileOptions const& options) override
    {
        return current()->choose_file(options);
    }
    Result<std::optional<fs::path>> choose_folder(std::string const& prompt) override
    {
        return current()->choose_folder(prompt);
    }
    Result<std::optional<fs::path>> choose_save_path(Platform::SaveFileOptions const& options) override
    {
        return current()->choose_save_path(options);
    }

private:
    std::shared_ptr<Platform::ScriptedFileDialog> current()
    {
        std::lock_guard lock(m_lock);
        return m_script;
    }
    std::mutex m_lock;
    std::shared_ptr<Platform::ScriptedFileDialog> m_script;
};

void register_writing(CommandRegistry& registry)
{
    register_writing_commands(registry);
}

// The book of the export examples: a title, headings, paragraphs with marks, a quote, a list and a separator.
constexpr char const* EXAMPLE_BODY = "# 第一卷\r\n"
                                     "\r\n"
                                     "## 第一章 起\r\n"
                                     "  他走进**雨**里，\r\n"
                                     "  看见一盏[灯](https://example.com)。\r\n"
                                     "\r\n"
                                     "> 引一句 *话*\r\n"
                                     "- 甲\r\n"
                                     "- 乙\r\n"
                                     "---\r\n"
                                     "![图](a.png) 之后\r\n"
                                     "\r\n\r\n";

class WritingExport : public CommandFixture {
protected:
    WritingExport()
        : CommandFixture({ register_writing })
    {
    }
    void SetUp() override
    {
        CommandFixture::SetUp();
        set_active_account_id("acct1");
        set_ui_english(false);
        app.manage<Platform::FileDialog>(relay);
    }
    void TearDown() override
    {
        set_active_account_id(std::nullopt);
        set_ui_english(false);
    }

    std::int64_t book(std::string const& title, std::string const& body)
    {
        return call(
            "writing_book_save", { { "title", title }, { "body", body }, { "outline", "" }, { "chars", 0 } })["id"]
            .get<std::int64_t>();
    }
    std::shared_ptr<Platform::ScriptedFileDialog> answer_with(Platform::ScriptedFileDialog dialog)
    {
        auto shared = std::make_shared<Platform::ScriptedFileDialog>(dialog);
        relay->use(shared);
        return shared;
    }
    Json export_as(std::int64_t id, std::string const& format)
    {
        return call("writing_book_export", { { "id", id }, { "format", format } });
    }

    ScopedHome home;
    std::shared_ptr<RelayDialog> relay = std::make_shared<RelayDialog>();
};

} // namespace

TEST_F(WritingExport, TextAndMarkdownAreByteExact)
{
    auto id = book("  长夜 ", EXAMPLE_BODY);
    struct Case {
        std::string format;
        std::string name;
        std::string content;
    };
    Case const cases[] = {
        { "txt", "a.txt",
            "长夜\n\n第一卷\n\n第一章 起\n\n\u3000\u3000他走进雨里，\n  看见一盏灯。\n\n引一句 话\n\n甲\n乙\n"
            "\u3000\u3000[图片：图] 之后\n" },
        { " MarkDown ", "b.md",
            std::string("# 长夜\n\n")
                + "# 第一卷\r\n\r\n## 第一章 起\r\n  他走进**雨**里，\r\n  "
                  "看见一盏[灯](https://example.com)。\r\n\r\n> 引一句 *话*\r\n- 甲\r\n- 乙\r\n---\r\n![图](a.png) "
                  "之后\n" },
        { "md", "c.md",
            std::string("# 长夜\n\n")
                + "# 第一卷\r\n\r\n## 第一章 起\r\n  他走进**雨**里，\r\n  "
                  "看见一盏[灯](https://example.com)。\r\n\r\n> 引一句 *话*\r\n- 甲\r\n- 乙\r\n---\r\n![图](a.png) "
                  "之后\n" },
    };
    for (auto const& c : cases) {
        auto target = home.home() / c.name;
        answer_with(Platform::ScriptedFileDialog::answering(target));
        EXPECT_EQ(export_as(id, c.format), target.string()) << c.format;
        EXPECT_EQ(read_text(target), c.content) << c.format;
    }

    // An empty book is one line feed in either form, not an error; the Markdown form drops no title line it lacks.
    auto empty = book("", "");
    for (auto format : { "txt", "md" }) {
        auto target = home.home() / fmt::format("empty.{}", format);
        answer_with(Platform::ScriptedFileDialog::answering(target));
        EXPECT_EQ(export_as(empty, format), target.string());
        EXPECT_EQ(read_text(target), "\n");
    }
    auto untitled = book(" ", "正文\n\n\n");
    auto target = home.home() / "untitled.md";
    auto dialog = answer_with(Platform::ScriptedFileDialog::answering(target));
    export_as(untitled, "md");
    EXPECT_EQ(read_text(target), "正文\n");
    EXPECT_EQ(dialog->save_asked().at(0).default_name, "未命名书.md");
}

TEST_F(WritingExport, TheChosenPathGetsTheExtensionOnlyWhenItHasNone)
{
    auto id = book("书", "正文");
    struct Case {
        std::string chosen;
        std::string format;
        std::string written;
    };
    Case const cases[] = {
        { "bare", "txt", "bare.txt" },
        { "bare2", " DOCX ", "bare2.docx" },
        { "other.doc", "docx", "other.doc" },
        { "notes.markdown", "md", "notes.markdown" },
        { ".hidden", "md", ".hidden.md" },
        { "v1.2", "txt", "v1.2" },
    };
    for (auto const& c : cases) {
        answer_with(Platform::ScriptedFileDialog::answering(home.home() / c.chosen));
        EXPECT_EQ(export_as(id, c.format), (home.home() / c.written).string()) << c.chosen;
        EXPECT_TRUE(fs::is_regular_file(home.home() / c.written)) << c.written;
    }
    EXPECT_FALSE(fs::exists(home.home() / "bare"));
}

TEST_F(WritingExport, EndingsWithoutAFile)
{
    auto id = book("书", "正文");
    auto before = std::distance(fs::directory_iterator(home.home()), fs::directory_iterator());

    answer_with(Platform::ScriptedFileDialog::cancelled());
    EXPECT_EQ(export_as(id, "txt"), Json(nullptr));
    StderrCapture said;
    said.start();
    answer_with(Platform::ScriptedFileDialog::failing("no display to show a file dialog on"));
    EXPECT_EQ(export_as(id, "docx"), Json(nullptr));
    EXPECT_EQ(said.stop(), "[writing] 保存对话框打不开：no display to show a file dialog on\n");
    answer_with(Platform::ScriptedFileDialog::answering(""));
    EXPECT_EQ(export_as(id, "md"), Json(nullptr));
    EXPECT_EQ(std::distance(fs::directory_iterator(home.home()), fs::directory_iterator()), before);

    write_text(home.home() / "plain-file", "x");
    fs::create_directories(home.home() / "folder.txt");
    struct Case {
        fs::path chosen;
        std::string error;
    };
    Case const cases[] = {
        { home.home() / "plain-file" / "book.txt", "Not a directory" },
        { home.home() / "folder.txt", "Is a directory" },
        { home.home() / "missing" / "book.txt", "No such file or directory" },
    };
    for (auto const& c : cases) {
        answer_with(Platform::ScriptedFileDialog::answering(c.chosen));
        EXPECT_EQ(refusal("writing_book_export", { { "id", id }, { "format", "txt" } }),
            fmt::format("\x01writing.export_write|{0}\x01写入失败：{0}", c.error))
            << c.chosen;
    }

    struct FormatCase {
        Json format;
        std::string error;
    };
    FormatCase const formats[] = {
        { "PDF", "\x01writing.export_format|PDF\x01不支持的导出格式：PDF" },
        { "", "\x01writing.export_format|\x01不支持的导出格式：" },
        { " doc|x ", "\x01writing.export_format| docx \x01不支持的导出格式： doc|x " },
    };
    for (auto const& c : formats)
        EXPECT_EQ(refusal("writing_book_export", { { "id", id }, { "format", c.format } }), c.error);
    EXPECT_EQ(refusal("writing_book_export", { { "id", 4242 }, { "format", "txt" } }),
        "\x01writing.book_missing\x01这本书已经不在书架上了。");
    EXPECT_EQ(refusal("writing_book_export", { { "id", id } }).rfind("invalid args `format`", 0), 0u);
    EXPECT_EQ(refusal("writing_book_export", { { "id", id }, { "format", 3 } }).rfind("invalid args `format`", 0), 0u);
}

TEST_F(WritingExport, TheDialogOffersNameFolderAndPromptInTheInterfaceLanguage)
{
    auto documents = home.home() / "Documents";
    auto cjk80 = std::string();
    for (int index = 0; index < 80; ++index)
        cjk80 += "字";
    struct Case {
        std::string title;
        std::string format;
        std::string name;
    };
    Case const cases[] = {
        { "/:*?\"<>|\\", "txt", "未命名书.txt" },
        { "  a/b:c \t\u3000 d  ", "md", "a b c d.md" },
        { cjk80, "docx", cjk80.substr(0, 60 * 3) + ".docx" },
        { "x", "markdown", "x.md" },
        { std::string(59, 'a') + " bc", "txt", std::string(59, 'a') + " .txt" },
    };
    for (auto const& c : cases) {
        auto id = book(c.title, "正文");
        auto dialog = answer_with(Platform::ScriptedFileDialog::cancelled());
        export_as(id, c.format);
        ASSERT_EQ(dialog->save_asked().size(), 1u);
        EXPECT_EQ(dialog->save_asked()[0].default_name, c.name) << c.title;
        EXPECT_EQ(dialog->save_asked()[0].default_folder, home.home()) << "no Documents folder yet";
        EXPECT_EQ(dialog->save_asked()[0].prompt, "导出这本书");
    }

    fs::create_directories(documents);
    set_ui_english(true);
    auto id = book("书", "正文");
    auto dialog = answer_with(Platform::ScriptedFileDialog::cancelled());
    export_as(id, "txt");
    EXPECT_EQ(dialog->save_asked().at(0).default_folder, documents);
    EXPECT_EQ(dialog->save_asked().at(0).prompt, "Export book");
}
