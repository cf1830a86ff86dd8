// The body reader, the inline-mark cleaning (against the literal restarting form), and the Word paragraphs and
// package, without any peer.

#include "writing/Export.h"
#include "common/Xml.h"
#include "common/Zip.h"
#include "support/TestSupport.h"
#include "writing/Docx.h"
#include "writing/StripOracle.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <random>

using namespace Quill;
using namespace Quill::Testing;

namespace {

using Kind = ExportBlockKind;

ExportBlock heading(int level, std::string text)
{
    return { Kind::Heading, level, std::move(text) };
}
ExportBlock paragraph(std::string text)
{
    return { Kind::Paragraph, 0, std::move(text) };
}
ExportBlock quote(std::string text)
{
    return { Kind::Quote, 0, std::move(text) };
}
ExportBlock item(std::string text)
{
    return { Kind::ListItem, 0, std::move(text) };
}
ExportBlock blank()
{
    return { Kind::Blank, 0, {} };
}

std::string describe(std::vector<ExportBlock> const& blocks)
{
    std::string text;
    for (auto const& block : blocks)
        text += fmt::format("[{} {} {}] ", static_cast<int>(block.kind), block.level, block.text);
    return text;
}

} // namespace

TEST(MarkdownBlocks, ReadsTheBodyAsFlatBlocks)
{
    struct Case {
        std::string body;
        std::vector<ExportBlock> blocks;
    };
    Case const cases[] = {
        { "", {} },
        { "\n\n  \n", {} },
        { "甲\n乙\n\n丙", { paragraph("甲\n乙"), paragraph("丙") } },
        { "\u3000\u3000首行\n  次行", { paragraph("首行\n  次行") } },
        { "# 卷一 \n## 章\n### 节\n#### 四级\n#标签\n1. 编号\n# ",
            { heading(1, "卷一"), heading(2, "章"), heading(3, "节"), paragraph("#### 四级\n#标签\n1. 编号\n#") } },
        { "# **粗**", { heading(1, "**粗**") } },
        { " # 缩进\n> 引\n>紧贴", { paragraph("# 缩进"), quote("引"), paragraph(">紧贴") } },
        { "正文\n---\n  ***  \n-----\n* * *", { paragraph("正文"), blank(), blank(), paragraph("-----"), item("") } },
        { "> 一\n> **二**\n- 甲\n* 乙\n+ `丙`\n-丁",
            { quote("一"), quote("二"), item("甲"), item("乙"), item("丙"), paragraph("-丁") } },
        { "保留 **标记** 和 `代码`", { paragraph("保留 **标记** 和 `代码`") } },
        { "a\rb\n", { paragraph("a\rb") } },
    };
    for (auto const& c : cases)
        EXPECT_EQ(describe(markdown_blocks(c.body)), describe(c.blocks)) << c.body;

    std::string lf = "# 题\n\n段一\n段二\n\n> 引\n- 项\n---\n尾\n";
    std::string crlf;
    for (char character : lf)
        crlf += character == '\n' ? std::string("\r\n") : std::string(1, character);
    EXPECT_EQ(markdown_blocks(crlf), markdown_blocks(lf));
}

TEST(StripInlineMarks, CleansImagesLinksAndEmphasis)
{
    struct Case {
        std::string text;
        std::string cleaned;
    };
    Case const cases[] = {
        { "![ 一幅图 ](a.png)", "[图片：一幅图]" },
        { "前![](a.png)后![  ](b)", "前[图片]后[图片]" },
        { "看[ 这里 ](https://x.y/z)吧", "看这里吧" },
        { "![没有目标 只是文字", "![没有目标 只是文字" }, // no "](": the image pass ends, the link pass finds nothing
        { "![a] 然后 [b](c)", "[图片：a] 然后 [b]" }, // the first "](" closes the image
        { "[不是链接 然后 [链](x)", "不是链接 然后 [链" },
        { "snake_case_name 与 **粗** __下__ ~~删~~ `码` *斜*", "snakecasename 与 粗 下 删 码 斜" },
        { "!![a](b)", "![图片：a]" },
        { "!![a](b)(c)", "[图片：图片：a]" },
        { "!!![a](b)(c) x", "![图片：图片：a] x" }, // the second "!" was already passed when the first image went
        { "![x![y](z)", "[图片：x![y]" },
        { "  **  ", "" },
        { "**", "" },
        { "a)b](c[d", "a)b](c[d" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(strip_inline_marks(c.text), c.cleaned) << c.text;
        EXPECT_EQ(strip_inline_marks_by_restarting(c.text), c.cleaned) << c.text;
    }
}

TEST(StripInlineMarks, AgreesWithTheRestartingFormOnRandomText)
{
    std::mt19937 random(20261217);
    std::string const pieces[] = { "!", "[", "]", "(", ")", "](", "![", "*", "_", "~", "`", " ", "a", "字", "\u3000" };
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        auto length = random() % 24;
        for (unsigned index = 0; index < length; ++index)
            text += pieces[random() % std::size(pieces)];
        ASSERT_EQ(strip_inline_marks(text), strip_inline_marks_by_restarting(text)) << text;
    }
}

TEST(StripInlineMarks, TenThousandLinksInOneParagraph)
{
    std::string text;
    std::string expected;
    for (int index = 0; index < 10000; ++index) {
        text += fmt::format("第{}个[链接{}](https://example.com/{}) ", index, index, index);
        expected += fmt::format("第{}个链接{} ", index, index);
    }
    expected.pop_back();
    // That one pass does it (the restarting form needed seconds here) is measured in bench_writing (BM_StripScaling).
    EXPECT_EQ(strip_inline_marks(text), expected);
}

TEST(DocxParagraph, EscapesSpecialsAndDropsWhatXmlForbids)
{
    struct Case {
        std::string text;
        std::string written;
    };
    Case const cases[] = {
        { "<>&\"'", "&lt;&gt;&amp;&quot;&apos;" },
        { "行一\n行二\t制表\r", "行一\n行二\t制表\r" },
        { std::string("a\0"
                      "b\x01\x08\x0b\x0c\x0e\x1f",
              9) + "c",
            "abc" },
        { "\xEF\xBF\xBE\xEF\xBF\xBF\xEF\xBF\xBD", "\xEF\xBF\xBD" },
        { "", "" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(docx_paragraph("Normal", c.text),
            "<w:p><w:pPr><w:pStyle w:val=\"Normal\"/></w:pPr><w:r><w:t xml:space=\"preserve\">" + c.written
                + "</w:t></w:r></w:p>")
            << c.text;
}

namespace {

// The document part's paragraphs as (style, text) pairs, read with the shared XML reader to its end.
std::vector<std::pair<std::string, std::string>> document_paragraphs(std::string const& xml)
{
    std::vector<std::pair<std::string, std::string>> paragraphs;
    XmlReader reader(xml);
    bool in_text = false;
    while (true) {
        auto event = reader.next();
        EXPECT_TRUE(event) << (event ? "" : event.error().message);
        if (!event || event->kind == XmlEventKind::EndOfInput)
            break;
        if (event->kind == XmlEventKind::EmptyElement && event->name == "w:pStyle")
            paragraphs.emplace_back(std::string(reader.attributes()[0].raw_value), "");
        else if (event->kind == XmlEventKind::StartElement && event->name == "w:t")
            in_text = true;
        else if (event->kind == XmlEventKind::EndElement && event->name == "w:t")
            in_text = false;
        else if (in_text && event->kind == XmlEventKind::Text)
            paragraphs.back().second += event->text;
        else if (in_text && event->kind == XmlEventKind::EntityRef)
            paragraphs.back().second += resolve_xml_entity(event->name);
    }
    return paragraphs;
}

} // namespace

TEST(DocxPackage, FivePartsInOrderAndOneParagraphPerBlock)
{
    auto package
        = build_docx_package("书名", "# **卷**\n## 章\n### 节\n#### 四\n正文 *强调*\n\n**\n\n> 引\n- 项\n---\n");
    ASSERT_TRUE(package) << package.error();
    auto archive = ZipReader::from_bytes(*package);
    ASSERT_TRUE(archive) << archive.error();
    EXPECT_EQ(archive->entry_names(),
        (std::vector<std::string> { "[Content_Types].xml", "_rels/.rels", "word/_rels/document.xml.rels",
            "word/styles.xml", "word/document.xml" }));
    for (auto const& name : archive->entry_names()) {
        auto entry = archive->entry(name);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->method, static_cast<std::uint16_t>(ZipMethod::Deflate)) << name;
        auto text = archive->read(name);
        ASSERT_TRUE(text) << name;
        EXPECT_EQ(text->rfind("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n", 0), 0u) << name;
        EXPECT_NE(text->back(), '\n') << name;
        XmlReader reader(*text);
        while (true) {
            auto event = reader.next();
            ASSERT_TRUE(event) << name << ": " << event.error().message;
            if (event->kind == XmlEventKind::EndOfInput)
                break;
        }
        EXPECT_EQ(reader.depth(), 0u) << name;
    }
    auto document = *archive->read("word/document.xml");
    EXPECT_EQ(std::count(document.begin(), document.end(), '\n'), 2); // the declaration's and the paragraph's own
    EXPECT_NE(document.find("<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/>"), std::string::npos);
    using Pair = std::pair<std::string, std::string>;
    EXPECT_EQ(document_paragraphs(document),
        (std::vector<Pair> { { "Title", "书名" }, { "Heading1", "**卷**" }, { "Heading2", "章" }, { "Heading3", "节" },
            { "Normal", "#### 四\n正文 强调" }, { "Normal", "" }, { "Quote", "引" }, { "ListParagraph", "· 项" } }));

    auto empty = build_docx_package("", "");
    ASSERT_TRUE(empty);
    auto empty_document = *ZipReader::from_bytes(*empty)->read("word/document.xml");
    EXPECT_TRUE(document_paragraphs(empty_document).empty());
    EXPECT_NE(empty_document.find("<w:body><w:sectPr>"), std::string::npos);
}

TEST(DocxPackage, EntriesCarryTheWritersTimeStamp)
{
    // 2026-12-17 05:00:00 local time, in the DOS fields of each local header and central directory record.
    ScopedTimeZone zone("UTC");
    std::tm when {};
    when.tm_year = 126;
    when.tm_mon = 11;
    when.tm_mday = 17;
    when.tm_hour = 5;
    auto stamp = ::timegm(&when);
    auto package = build_docx_package("t", "b", stamp);
    ASSERT_TRUE(package);
    std::uint16_t dos_time = (5 << 11);
    std::uint16_t dos_date = ((2026 - 1980) << 9) | (12 << 5) | 17;
    std::string fields { static_cast<char>(dos_time & 0xff), static_cast<char>(dos_time >> 8),
        static_cast<char>(dos_date & 0xff), static_cast<char>(dos_date >> 8) };
    EXPECT_EQ(count_occurrences(*package, fields), 10u); // five local headers and five central records
}

TEST(ExportNames, DefaultNameFolderAndExtension)
{
    struct NameCase {
        std::string title;
        ExportFormat format;
        std::string name;
    };
    NameCase const names[] = {
        { "", ExportFormat::Text, "未命名书.txt" },
        { " \t\u3000", ExportFormat::Docx, "未命名书.docx" },
        { "上/下:篇", ExportFormat::Markdown, "上 下 篇.md" },
        { "a  \u3000 b", ExportFormat::Text, "a b.txt" },
    };
    for (auto const& c : names)
        EXPECT_EQ(default_export_name(c.title, c.format), c.name) << c.title;

    TempDir dir;
    ScopedEnv env("HOME", dir.path().string());
    EXPECT_EQ(default_export_folder(dir / "Documents"), dir.path()); // not there
    std::filesystem::create_directories(dir / "Documents");
    EXPECT_EQ(default_export_folder(dir / "Documents"), dir / "Documents");
    EXPECT_EQ(default_export_folder(fail("no documents folder")), dir.path());
    write_text(dir / "file", "x");
    EXPECT_EQ(default_export_folder(dir / "file"), dir.path()); // not a directory
    env.set("HOME", std::nullopt);
    EXPECT_EQ(default_export_folder(fail("no documents folder")), std::filesystem::path("/"));
    env.set("HOME", "");
    EXPECT_EQ(default_export_folder(fail("no documents folder")), std::filesystem::path("/"));

    struct ExtensionCase {
        std::string chosen;
        std::string result;
    };
    ExtensionCase const extensions[] = {
        { "/t/书", "/t/书.docx" },
        { "/t/书.doc", "/t/书.doc" },
        { "/t/.profile", "/t/.profile.docx" },
        { "/t.d/x", "/t.d/x.docx" },
        { "/t/a.", "/t/a." },
    };
    for (auto const& c : extensions)
        EXPECT_EQ(with_export_extension(c.chosen, ExportFormat::Docx).string(), c.result);
}

TEST(DocxPackage, TenMegabytesOfPastedText)
{
    // Windows line ends, control characters from pasting, images without targets and long paragraphs.
    std::string body;
    for (int index = 0; body.size() < 10'000'000; ++index)
        body += fmt::format("## 第 {} 节\r\n正文\x0b第 {} 段 ![没有目标 与 **粗** [链](u) \x0c\r\n\r\n- 项 {}\r\n",
            index, index, index);
    // How long this takes is measured in bench_writing (BM_PastedTextDocxVersusGzip), not here.
    auto package = build_docx_package("大书", body);
    auto text = plain_text_export("大书", body);
    ASSERT_TRUE(package);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_NE(text.find('\x0b'), std::string::npos); // a text file may hold it; only XML may not
    auto document = ZipReader::from_bytes(*package)->read("word/document.xml");
    ASSERT_TRUE(document);
    EXPECT_EQ(document->find('\x0b'), std::string::npos);
    EXPECT_EQ(document->find('\x0c'), std::string::npos);
    XmlReader reader(*document);
    std::size_t paragraphs = 0;
    while (true) {
        auto event = reader.next();
        ASSERT_TRUE(event) << event.error().message;
        if (event->kind == XmlEventKind::EndOfInput)
            break;
        paragraphs += event->kind == XmlEventKind::StartElement && event->name == "w:p";
    }
    EXPECT_GT(paragraphs, 200'000u);
}
