// The three readers on hand-written parts: Word paragraphs and body elements, slide texts and order, cells.

#include "office/Office.h"
#include "office/OfficeFixtures.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

using namespace Quill;
using namespace Quill::Testing;

namespace {

Json json_of(OfficeNode const& node)
{
    Json json;
    to_json(json, node);
    return json;
}

std::string paragraph_json(std::string const& xml)
{
    return json_of(parse_paragraph(xml)).dump();
}

constexpr char const* LINK_LABEL = "这一段含超链接、域或图片等结构，保留原样";

} // namespace

TEST(WordParagraphs, BlocksOpaquesKindsAndRunFlags)
{
    struct Case {
        std::string xml;
        std::string json;
    };
    auto block = [](std::string kind, std::string runs, std::string style = "null", std::string align = "null",
                     std::string ppr = "null") {
        return fmt::format(
            R"({{"t":"block","kind":"{}","runs":[{}],"style":{},"align":{},"ppr":{}}})", kind, runs, style, align, ppr);
    };
    auto run
        = [](std::string text, bool bold = false, bool italic = false, bool underline = false, std::string rpr = "") {
              auto json = fmt::format(
                  R"({{"text":{},"bold":{},"italic":{},"underline":{})", Json(text).dump(), bold, italic, underline);
              if (!rpr.empty())
                  json += fmt::format(R"(,"rpr":{})", Json(rpr).dump());
              return json + "}";
          };
    auto opaque = [](std::string xml) { return Json { { "t", "opaque" }, { "label", "" }, { "xml", xml } }.dump(); };
    auto styled = [](std::string style) {
        return fmt::format(R"(<w:p><w:pPr><w:pStyle w:val="{}"/></w:pPr><w:r><w:t>x</w:t></w:r></w:p>)", style);
    };
    auto ppr_of
        = [](std::string style) { return Json(fmt::format(R"(<w:pPr><w:pStyle w:val="{}"/></w:pPr>)", style)).dump(); };
    auto bold = [](std::string value) {
        return fmt::format(R"(<w:p><w:r><w:rPr><w:b{}/></w:rPr><w:t>x</w:t></w:r></w:p>)", value);
    };
    auto rpr_bold = [](std::string value) { return fmt::format(R"(<w:rPr><w:b{}/></w:rPr>)", value); };
    Case const cases[] = {
        { "<w:p/>", opaque("<w:p/>") }, // an empty paragraph at body level is handled by the body reader
        { "<w:p></w:p>", block("normal", "") },
        { "<w:p><w:r><w:t xml:space=\"preserve\">  两端空白  </w:t></w:r></w:p>",
            block("normal", run("  两端空白  ")) },
        { "<w:p><w:r><w:t>a&amp;b&#x4E2D;&e;</w:t></w:r></w:p>", block("normal", run("a&b中&e;")) },
        { "<w:p><w:r><w:t>一</w:t><w:br/><w:t>二</w:t><w:tab/><w:t>三</w:t></w:r></w:p>",
            block("normal", run("一\n二\t三")) },
        { "<w:p><w:r><w:t>a\r\nb\rc</w:t></w:r></w:p>", block("normal", run("a\nb\nc")) },
        { "<w:p><w:proofErr w:type=\"spellStart\"/><w:bookmarkStart w:id=\"0\"/><w:r><w:t>x</w:t></w:r>"
          "<w:bookmarkEnd w:id=\"0\"/></w:p>",
            block("normal", run("x")) },
        { styled("Heading1"), block("heading1", run("x"), "\"Heading1\"", "null", ppr_of("Heading1")) },
        { styled("Heading1Char"), block("heading1", run("x"), "\"Heading1Char\"", "null", ppr_of("Heading1Char")) },
        { styled("heading10"), block("heading1", run("x"), "\"heading10\"", "null", ppr_of("heading10")) },
        { styled("Heading 1"), block("normal", run("x"), "\"Heading 1\"", "null", ppr_of("Heading 1")) },
        { styled("标题2"), block("heading2", run("x"), "\"标题2\"", "null", ppr_of("标题2")) },
        { styled("HEADING3"), block("heading3", run("x"), "\"HEADING3\"", "null", ppr_of("HEADING3")) },
        { "<w:p><w:pPr><w:pStyle w:val=\"Body\"/><w:outlineLvl w:val=\"0\"/><w:jc w:val=\"center\"/></w:pPr></w:p>",
            block("heading1", "", "\"Body\"", "\"center\"",
                Json("<w:pPr><w:pStyle w:val=\"Body\"/><w:outlineLvl w:val=\"0\"/><w:jc w:val=\"center\"/></w:pPr>")
                    .dump()) },
        { "<w:p><w:pPr><w:pStyle w:val=\"Heading2\"/><w:outlineLvl w:val=\"5\"/></w:pPr></w:p>",
            block("heading2", "", "\"Heading2\"", "null",
                Json("<w:pPr><w:pStyle w:val=\"Heading2\"/><w:outlineLvl w:val=\"5\"/></w:pPr>").dump()) },
        { "<w:p><w:pPr><w:outlineLvl w:val=\"+1\"/></w:pPr><w:pPr><w:jc w:val=\"left\"/></w:pPr></w:p>",
            block("normal", "", "null", "\"left\"", Json("<w:pPr><w:jc w:val=\"left\"/></w:pPr>").dump()) },
        { bold(""), block("normal", run("x", true, false, false, rpr_bold(""))) },
        { bold(" w:val=\"0\""), block("normal", run("x", false, false, false, rpr_bold(" w:val=\"0\""))) },
        { bold(" w:val=\"false\""), block("normal", run("x", false, false, false, rpr_bold(" w:val=\"false\""))) },
        { bold(" w:val=\"off\""), block("normal", run("x", false, false, false, rpr_bold(" w:val=\"off\""))) },
        { bold(" w:val=\"False\""), block("normal", run("x", true, false, false, rpr_bold(" w:val=\"False\""))) },
        { bold(" w:val=\"OFF\""), block("normal", run("x", true, false, false, rpr_bold(" w:val=\"OFF\""))) },
        { "<w:p><w:r><w:rPr><w:i/><w:u/></w:rPr><w:t>x</w:t></w:r><w:r><w:rPr><w:u w:val=\"none\"/></w:rPr><w:t>y</w:t>"
          "</w:r><w:r><w:rPr><w:u w:val=\"double\"/><w:i w:val=\"0\"/></w:rPr><w:t>z</w:t></w:r></w:p>",
            block("normal",
                run("x", false, true, true, "<w:rPr><w:i/><w:u/></w:rPr>") + ","
                    + run("y", false, false, false, "<w:rPr><w:u w:val=\"none\"/></w:rPr>") + ","
                    + run("z", false, false, true, "<w:rPr><w:u w:val=\"double\"/><w:i w:val=\"0\"/></w:rPr>")) },
        { "<w:p><w:hyperlink><w:r><w:t>x</w:t></w:r></w:hyperlink></w:p>",
            opaque("<w:p><w:hyperlink><w:r><w:t>x</w:t></w:r></w:hyperlink></w:p>") },
        { "<w:p><w:r><w:rPr/><w:t>x</w:t></w:r></w:p>", opaque("<w:p><w:r><w:rPr/><w:t>x</w:t></w:r></w:p>") },
        { "<w:p><w:pPr/></w:p>", opaque("<w:p><w:pPr/></w:p>") },
        { "<w:p><w:r><w:fldChar w:fldCharType=\"begin\"/></w:r></w:p>",
            opaque("<w:p><w:r><w:fldChar w:fldCharType=\"begin\"/></w:r></w:p>") },
        { "<w:p><w:commentRangeStart w:id=\"1\"/></w:p>", opaque("<w:p><w:commentRangeStart w:id=\"1\"/></w:p>") },
        { "<w:p><w:r><w:t><![CDATA[x]]></w:t></w:r></w:p>", opaque("<w:p><w:r><w:t><![CDATA[x]]></w:t></w:r></w:p>") },
        { "<w:p><w:r><w:t>x</w:r></w:p>", opaque("<w:p><w:r><w:t>x</w:r></w:p>") },
        { "<w:tbl></w:tbl>", opaque("<w:tbl></w:tbl>") },
    };
    for (auto const& c : cases)
        EXPECT_EQ(paragraph_json(c.xml), c.json) << c.xml;
}

TEST(WordBody, ChildrenSlicedExactlyWithLabels)
{
    auto document = word_document("\n  <w:p><w:r><w:t>段</w:t></w:r></w:p>\n<w:p/>"
                                  "<w:p><w:hyperlink r:id=\"rId1\"><w:r><w:t>链</w:t></w:r></w:hyperlink></w:p>"
                                  "<w:tbl><w:tr><w:tc><w:p/></w:tc></w:tr></w:tbl><w:sdt><w:sdtContent/></w:sdt>"
                                  "<w:bookmarkStart w:id=\"0\" w:name=\"a\"/><w:bookmarkEnd w:id=\"0\"/><foo>bar</foo>"
                                  "<w:sectPr><w:pgSz/></w:sectPr>");
    auto nodes = docx_nodes(document);
    ASSERT_TRUE(nodes) << nodes.error();
    std::vector<std::string> got;
    for (auto const& node : *nodes)
        got.push_back(json_of(node).dump());
    auto opaque = [](std::string label, std::string xml) {
        return Json { { "t", "opaque" }, { "label", label }, { "xml", xml } }.dump();
    };
    EXPECT_EQ(got,
        (std::vector<std::string> {
            R"({"t":"block","kind":"normal","runs":[{"text":"段","bold":false,"italic":false,"underline":false}],"style":null,"align":null,"ppr":null})",
            R"({"t":"block","kind":"normal","runs":[],"style":null,"align":null,"ppr":null})",
            opaque(LINK_LABEL, "<w:p><w:hyperlink r:id=\"rId1\"><w:r><w:t>链</w:t></w:r></w:hyperlink></w:p>"),
            opaque("表格（保留原样，不能在这里编辑）", "<w:tbl><w:tr><w:tc><w:p/></w:tc></w:tr></w:tbl>"),
            opaque("内容控件（保留原样，不能在这里编辑）", "<w:sdt><w:sdtContent/></w:sdt>"),
            opaque("书签（保留原样）", "<w:bookmarkStart w:id=\"0\" w:name=\"a\"/>"),
            opaque("bookmarkEnd 元素（保留原样，不能在这里编辑）", "<w:bookmarkEnd w:id=\"0\"/>"),
            opaque("foo 元素（保留原样，不能在这里编辑）", "<foo>bar</foo>"),
        }));

    struct Case {
        std::string xml;
        std::string error;
    };
    std::string deep;
    for (int index = 0; index < 100000; ++index)
        deep += "<a>";
    Case const errors[] = {
        { "<x><y/></x>", "这个 docx 里找不到正文（w:body），可能不是 Word 文档" },
        { "<w:document><w:body><w:p></w:x></w:body></w:document>", "文档结构损坏，无法解析：" },
        { "<w:document><w:body><w:p>", "文档结构损坏，无法解析：" },
        { "<w:document><w:body>" + deep, "文档结构损坏，无法解析：元素嵌套超过 512 层" },
    };
    for (auto const& c : errors) {
        auto answer = docx_nodes(c.xml);
        ASSERT_FALSE(answer) << c.xml.substr(0, 60);
        EXPECT_EQ(answer.error().rfind(c.error, 0), 0u) << answer.error();
    }
    EXPECT_TRUE(docx_nodes("<w:document><w:body/></w:document>")->empty());
    EXPECT_TRUE(docx_nodes(word_document(""))->empty());
    // Declared entities are never expanded.
    auto declared = docx_nodes("<!DOCTYPE d [<!ENTITY e \"boom\">]><w:document><w:body><w:p><w:r><w:t>&e;</w:t>"
                               "</w:r></w:p></w:body></w:document>");
    ASSERT_TRUE(declared);
    EXPECT_EQ(std::get<OfficeBlock>(declared->at(0)).runs.at(0).text, "&e;");
}

TEST(Slides, NumberedOrderEveryTextAndTheMessages)
{
    auto slide = [](std::string texts) { return "<p:sld><p:cSld><p:spTree>" + texts + "</p:spTree></p:cSld></p:sld>"; };
    auto package = office_package({
        { "ppt/slides/slide10.xml", slide("<a:t>十</a:t>") },
        { "ppt/slides/slide2.xml",
            slide("<a:t>二</a:t><a:t/><a:t></a:t><a:t>&lt;&#x4E2D;</a:t><a:t><![CDATA[x]]></a:t>") },
        { "ppt/slides/slide01.xml", slide("<a:tbl><a:t>表里</a:t></a:tbl>") },
        { "ppt/slides/slide1.xml", slide("<p:grpSp><a:t>组 1</a:t></p:grpSp>") },
        { "ppt/slides/slide0.xml", slide("") },
        { "ppt/slides/slide.xml", slide("<a:t>no</a:t>") },
        { "ppt/slides/slideA.xml", slide("<a:t>no</a:t>") },
        { "ppt/slides/_rels/slide1.xml.rels", "<Relationships/>" },
        { "ppt/notesSlides/notesSlide1.xml", slide("<a:t>no</a:t>") },
    });
    auto archive = ZipReader::from_bytes(package);
    ASSERT_TRUE(archive);
    auto slides = read_pptx(*archive);
    ASSERT_TRUE(slides) << slides.error();
    Json json = *slides;
    EXPECT_EQ(json.dump(),
        R"([{"name":"ppt/slides/slide0.xml","texts":[]},{"name":"ppt/slides/slide01.xml","texts":["表里"]},)"
        R"({"name":"ppt/slides/slide1.xml","texts":["组 1"]},{"name":"ppt/slides/slide2.xml","texts":["二","","","<中",""]},)"
        R"({"name":"ppt/slides/slide10.xml","texts":["十"]}])");

    struct Case {
        Parts parts;
        std::string error;
    };
    Case const cases[] = {
        { { { "ppt/presentation.xml", "<p/>" } }, "这个 pptx 里没有找到任何幻灯片（ppt/slides/slideN.xml）" },
        { { { "ppt/slides/slide1.xml", "<a><b></a>" } }, "幻灯片 XML 解析失败：" },
        { { { "ppt/slides/slide1.xml", "\xff\xfe<\0a\0>\0" } }, "读不到 ppt/slides/slide1.xml，这个 pptx 可能不完整" },
    };
    auto damaged = with_bad_crc(office_package({ { "ppt/slides/slide1.xml", "<p:sld/>" } }), "ppt/slides/slide1.xml");
    auto damaged_archive = ZipReader::from_bytes(damaged);
    EXPECT_EQ(read_pptx(*damaged_archive).error(), "读不到 ppt/slides/slide1.xml，这个 pptx 可能不完整");
    // A document that is there but cannot be read says so, with the reason; only a missing one is "没有".
    auto damaged_document
        = with_bad_crc(office_package({ { "word/document.xml", word_document("") } }), "word/document.xml");
    auto damaged_document_archive = ZipReader::from_bytes(damaged_document);
    EXPECT_EQ(
        read_docx(*damaged_document_archive).error(), "读不出这个 docx 里的 word/document.xml（CRC-32 校验不符）");
    auto lying_document = with_declared_size(
        office_package({ { "word/document.xml", word_document("<w:p/>") } }), "word/document.xml", 10);
    auto lying_archive = ZipReader::from_bytes(lying_document);
    EXPECT_EQ(read_docx(*lying_archive).error(), "读不出这个 docx 里的 word/document.xml（数据比声明的长）");
    auto missing_archive = ZipReader::from_bytes(office_package({ { "word/other.xml", "<x/>" } }));
    EXPECT_EQ(read_docx(*missing_archive).error(), "这个 docx 里没有 word/document.xml，可能不是 Word 文档");
    for (auto const& c : cases) {
        auto bad = ZipReader::from_bytes(office_package(c.parts));
        ASSERT_TRUE(bad);
        auto answer = read_pptx(*bad);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().rfind(c.error, 0), 0u) << answer.error();
    }
}

TEST(Sheets, CellsSharedStringsAndTheWorkbookMap)
{
    auto shared = "<sst><si><t>零</t></si><si><r><t>富</t></r><r><t>文本</t></r></si><si/><si><t>基</t><rPh><t>ji</t>"
                  "</rPh></si><si><t>&amp;四</t></si></sst>";
    auto rows
        = "<row><c r=\"A1\" t=\"s\"><v> 3 </v></c><c r=\"B1\" t=\"s\"><v>99</v></c><c r=\"C1\" t=\"s\"><v>x</v></c>"
          "<c r=\"D1\" t=\"inlineStr\"><is><r><t>行</t></r><r><t>内</t></r></is></c><c r=\"E1\" t=\"b\"><v>1</v></c>"
          "<c r=\"F1\" t=\"e\"><v>#DIV/0!</v></c><c r=\"G1\"><v>45000</v></c><c r=\"H1\"><f>SUM(A1)</f><v>7</v></c>"
          "<c r=\"I1\"><f t=\"shared\" si=\"0\"/><v>8</v></c><c r=\"J1\"/><c><v>1</v></c>"
          "<c r=\"K1\" t=\"str\"><f>\"a\"</f><v>a</v></c><c r=\"L1\" t=\"inlineStr\"/><c r=\"M1\" t=\"s\"><v>+1</v></c>"
          "</row>";
    Parts parts = {
        { "xl/workbook.xml",
            "<workbook><sheets><sheet name=\"数据\" sheetId=\"1\" r:id=\"rId2\"/><sheet name=\"图\" r:id=\"rId3\"/>"
            "<sheet name=\"丢\" r:id=\"rId4\"/><sheet name=\"无\" r:id=\"rId9\"/></sheets></workbook>" },
        { "xl/_rels/workbook.xml.rels",
            "<Relationships><Relationship Id=\"rId2\" Target=\"/xl/worksheets/sheet2.xml\"/>"
            "<Relationship Id=\"rId3\" Target=\"chartsheets/sheet1.xml\"/>"
            "<Relationship Id=\"rId4\" Target=\"../x.xml\"/></Relationships>" },
        { "xl/sharedStrings.xml", shared },
        { "xl/worksheets/sheet2.xml", worksheet(rows) },
        { "xl/chartsheets/sheet1.xml", "<chartsheet><drawing r:id=\"rId1\"/></chartsheet>" },
    };
    auto archive = ZipReader::from_bytes(office_package(parts));
    ASSERT_TRUE(archive);
    auto sheets = read_xlsx(*archive);
    ASSERT_TRUE(sheets) << sheets.error();
    ASSERT_EQ(sheets->size(), 2u);
    EXPECT_EQ((*sheets)[0].name, "数据");
    EXPECT_EQ((*sheets)[0].part, "xl/worksheets/sheet2.xml");
    EXPECT_EQ((*sheets)[1].name, "图");
    EXPECT_EQ((*sheets)[1].part, "xl/chartsheets/sheet1.xml");
    EXPECT_TRUE((*sheets)[1].cells.empty());
    std::vector<std::string> got;
    for (auto const& cell : (*sheets)[0].cells)
        got.push_back(fmt::format("{}={}{}", cell.r, cell.text, cell.editable ? "" : " (formula)"));
    EXPECT_EQ(got,
        (std::vector<std::string> { "A1=基ji", "B1=", "C1=", "D1=行内", "E1=1", "F1=#DIV/0!", "G1=45000",
            "H1=7 (formula)", "I1=8", "J1=", "=1", "K1=a (formula)", "L1=", "M1=富文本" }));
    Json json = (*sheets)[0];
    EXPECT_EQ(json["cells"][0].dump(), R"({"r":"A1","text":"基ji","editable":true})");
    EXPECT_EQ(json["readOnly"], false);
    EXPECT_EQ(json.begin().key(), "name");

    // Without a usable workbook map: the numbered parts, named by their numbers; no shared strings at all.
    auto fallback = ZipReader::from_bytes(office_package({
        { "xl/workbook.xml", "<workbook><sheets><sheet name=\"x\" r:id=\"rId7\"/></sheets></workbook>" },
        { "xl/worksheets/sheet10.xml", worksheet("<row><c r=\"A1\" t=\"s\"><v>0</v></c></row>") },
        { "xl/worksheets/sheet01.xml", worksheet("") },
        { "xl/worksheets/sheet2.xml", "<broken" },
    }));
    ASSERT_TRUE(fallback);
    auto broken = read_xlsx(*fallback);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().rfind("工作表 XML 解析失败：", 0), 0u) << broken.error();
    auto numbered = ZipReader::from_bytes(office_package({
        { "xl/worksheets/sheet10.xml", worksheet("<row><c r=\"A1\" t=\"s\"><v>0</v></c></row>") },
        { "xl/worksheets/sheet01.xml", worksheet("") },
    }));
    auto named = read_xlsx(*numbered);
    ASSERT_TRUE(named);
    ASSERT_EQ(named->size(), 2u);
    EXPECT_EQ((*named)[0].name, "Sheet1");
    EXPECT_EQ((*named)[1].name, "Sheet10");
    EXPECT_EQ((*named)[1].cells.at(0).text, "");
    auto none = ZipReader::from_bytes(office_package({ { "xl/workbook.xml", "<workbook/>" } }));
    EXPECT_EQ(read_xlsx(*none).error(), "这个 xlsx 里没有找到任何工作表（xl/worksheets/sheetN.xml）");
}

TEST(Sheets, FiveThousandCellsThenReadOnly)
{
    auto cells = [](int count) {
        std::string rows;
        for (int index = 0; index < count; ++index)
            rows += fmt::format("<c r=\"A{}\"><v>{}</v></c>", index + 1, index);
        return worksheet("<row>" + rows + "</row>");
    };
    struct Case {
        int count;
        std::size_t kept;
        bool read_only;
    };
    for (auto c : { Case { 5000, 5000, false }, Case { 5001, 5000, true }, Case { 1'000'000, 5000, true } }) {
        auto sheet = sheet_cells(cells(c.count), {});
        ASSERT_TRUE(sheet);
        EXPECT_EQ(sheet->cells.size(), c.kept) << c.count;
        EXPECT_EQ(sheet->read_only, c.read_only) << c.count;
        EXPECT_EQ(sheet->cells.back().text, std::to_string(c.kept - 1));
    }
    // A syntax error after the cut still fails the sheet; so does deep nesting.
    auto late_error = cells(6000);
    late_error.insert(late_error.size() - 20, "</x>");
    EXPECT_EQ(sheet_cells(late_error, {}).error().rfind("工作表 XML 解析失败：", 0), 0u);
    std::string deep = "<worksheet>";
    for (int index = 0; index < 100000; ++index)
        deep += "<c>";
    EXPECT_EQ(sheet_cells(deep, {}).error().rfind("工作表 XML 解析失败：元素嵌套超过 512 层", 0), 0u);
    std::string deep_slide = "<p:sld>";
    for (int index = 0; index < 100000; ++index)
        deep_slide += "<a:t>";
    EXPECT_EQ(slide_texts(deep_slide).error().rfind("幻灯片 XML 解析失败：元素嵌套超过 512 层", 0), 0u);
}

TEST(SharedRules, NamesNumbersAndAttributes)
{
    struct NumberCase {
        std::string name;
        std::optional<std::uint32_t> number;
    };
    NumberCase const numbers[] = {
        { "ppt/slides/slide1.xml", 1 },
        { "ppt/slides/slide007.xml", 7 },
        { "ppt/slides/slide4294967295.xml", 4294967295u },
        { "ppt/slides/slide4294967296.xml", std::nullopt },
        { "ppt/slides/slide.xml", std::nullopt },
        { "ppt/slides/slide+1.xml", std::nullopt },
        { "ppt/slides/slide1.xml.rels", std::nullopt },
        { "ppt/slides/Slide1.xml", std::nullopt },
    };
    for (auto const& c : numbers)
        EXPECT_EQ(part_number(c.name, "ppt/slides/slide"), c.number) << c.name;
    EXPECT_EQ(local_name("a:b:c"), "b:c");
    EXPECT_EQ(local_name("plain"), "plain");
    XmlReader reader("<e x:val=\"a&amp;b\" val=\"second\" bad=\"&nope;\"/>");
    ASSERT_TRUE(reader.next());
    EXPECT_EQ(attr_value(reader.attributes(), "val"), "a&b"); // the first with that local name
    EXPECT_EQ(attr_value(reader.attributes(), "bad"), std::nullopt);
    EXPECT_EQ(attr_value(reader.attributes(), "none"), std::nullopt);
}
