// Files written by real producers read back: python-docx, openpyxl, LibreOffice converting a CSV to xlsx and a
// flat ODP to pptx, and the writing desk's own DOCX export.

#include "office/Office.h"
#include "support/TestSupport.h"
#include "writing/Docx.h"

#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

using namespace Quill;
using namespace Quill::Testing;
namespace fs = std::filesystem;

namespace {

// Runs a command with its output in a log; fails the test with the log when it does not succeed.
bool run(std::string const& command, fs::path const& log, std::string const& what)
{
    int status = std::system((command + " > '" + log.string() + "' 2>&1").c_str());
    bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    EXPECT_TRUE(ok) << what << " did not run: " << (fs::exists(log) ? read_text(log) : std::string());
    return ok;
}

int open_file(fs::path const& path)
{
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

// LibreOffice headless on a private profile, converting `input` in `dir` to `target`.
bool soffice(TempDir const& dir, fs::path const& input, std::string const& target, std::string const& options = "")
{
    return run(fmt::format("cd '{0}' && HOME='{0}' timeout 240 soffice --headless --norestore "
                           "-env:UserInstallation=file://{0}/lo {3} --convert-to '{1}' --outdir '{0}/out' '{2}'",
                   dir.path().string(), target, input.string(), options),
        dir / "soffice.log", "LibreOffice (soffice)");
}

std::string describe(std::vector<OfficeNode> const& nodes)
{
    std::string text;
    for (auto const& node : nodes) {
        if (auto const* block = std::get_if<OfficeBlock>(&node)) {
            text += fmt::format("{}:", static_cast<int>(block->kind));
            for (auto const& run : block->runs)
                text += fmt::format(
                    "[{}{}{}{}]", run.text, run.bold ? " b" : "", run.italic ? " i" : "", run.underline ? " u" : "");
        } else {
            text += "opaque(" + std::get<OfficeOpaque>(node).label + ")";
        }
        text += "\n";
    }
    return text;
}

} // namespace

TEST(Producers, PythonDocxHeadingsRunsTableAndHyperlink)
{
    TempDir dir;
    auto path = dir / "made.docx";
    auto script = fmt::format(R"(
import docx
from docx.oxml.shared import OxmlElement, qn
d = docx.Document()
d.add_heading('总标题', level=1)
d.add_heading('第二级', level=2)
d.add_heading('第三级', level=3)
p = d.add_paragraph('普通 ')
p.add_run('粗').bold = True
p.add_run('斜').italic = True
p.add_run('线').underline = True
t = d.add_table(rows=1, cols=2)
t.cell(0, 0).text = '格'
q = d.add_paragraph('前 ')
link = OxmlElement('w:hyperlink')
link.set(qn('r:id'), 'rId99')
r = OxmlElement('w:r')
text = OxmlElement('w:t')
text.text = '链接'
r.append(text)
link.append(r)
q._p.append(link)
d.save('{}')
)",
        path.string());
    write_text(dir / "make.py", script);
    ASSERT_TRUE(run("/usr/bin/python3 '" + (dir / "make.py").string() + "'", dir / "python.log", "python3-docx"));
    auto nodes = extract_docx_text(open_file(path));
    ASSERT_TRUE(nodes) << nodes.error();
    EXPECT_EQ(describe(*nodes),
        "1:[总标题]\n2:[第二级]\n3:[第三级]\n0:[普通 ][粗 b][斜 i][线 u]\nopaque(表格（保留原样，不能在这里编辑）)\n"
        "opaque(这一段含超链接、域或图片等结构，保留原样)\n");
}

TEST(Producers, OpenpyxlSharedStringsFormulaBooleansDates)
{
    TempDir dir;
    auto path = dir / "made.xlsx";
    auto script = fmt::format(R"(
import datetime, openpyxl
w = openpyxl.Workbook()
s = w.active
s.title = '账目'
s['A1'] = '名称'
s['B1'] = 3
s['C1'] = '=B1*2'
s['D1'] = True
s['E1'] = False
s['F1'] = datetime.datetime(2024, 1, 2)
s['A2'] = '名称'
w.create_sheet('第二页')['A1'] = 1.5
w.save('{}')
)",
        path.string());
    write_text(dir / "make.py", script);
    ASSERT_TRUE(run("/usr/bin/python3 '" + (dir / "make.py").string() + "'", dir / "python.log", "python3-openpyxl"));
    auto sheets = extract_xlsx(open_file(path));
    ASSERT_TRUE(sheets) << sheets.error();
    ASSERT_EQ(sheets->size(), 2u);
    EXPECT_EQ((*sheets)[0].name, "账目");
    EXPECT_EQ((*sheets)[1].name, "第二页");
    std::vector<std::string> cells;
    for (auto const& cell : (*sheets)[0].cells)
        cells.push_back(fmt::format("{}={}{}", cell.r, cell.text, cell.editable ? "" : "(f)"));
    // openpyxl stores no cached value for a formula, booleans as 1/0 and the date as its serial number.
    EXPECT_EQ(cells, (std::vector<std::string> { "A1=名称", "B1=3", "C1=(f)", "D1=1", "E1=0", "F1=45293", "A2=名称" }));
    EXPECT_EQ((*sheets)[1].cells.at(0).text, "1.5");
}

TEST(Producers, LibreOfficeSpreadsheetAndPresentation)
{
    TempDir dir;
    write_text(dir / "table.csv", "甲,1\n\"乙,丙\",=1+1\n");
    // Comma-separated, double quotes, UTF-8 (76), from the first line.
    ASSERT_TRUE(soffice(dir, dir / "table.csv", "xlsx", "--infilter=CSV:44,34,76,1"));
    auto sheets = extract_xlsx(open_file(dir / "out" / "table.xlsx"));
    ASSERT_TRUE(sheets) << sheets.error();
    std::vector<std::string> cells;
    for (auto const& cell : sheets->at(0).cells)
        cells.push_back(fmt::format("{}={}{}", cell.r, cell.text, cell.editable ? "" : "(f)"));
    EXPECT_EQ(cells, (std::vector<std::string> { "A1=甲", "B1=1", "A2=乙,丙", "B2=2(f)" }));

    write_text(dir / "deck.fodp", R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0"
 xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"
 office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.presentation">
 <office:body><office:presentation>
  <draw:page draw:name="一"><draw:frame svg:x="1cm" svg:y="1cm" svg:width="10cm" svg:height="2cm">
   <draw:text-box><text:p>第一页</text:p></draw:text-box></draw:frame></draw:page>
  <draw:page draw:name="二"><draw:frame svg:x="1cm" svg:y="1cm" svg:width="10cm" svg:height="2cm">
   <draw:text-box><text:p>第二页 &amp; 更多</text:p></draw:text-box></draw:frame></draw:page>
 </office:presentation></office:body></office:document>
)");
    ASSERT_TRUE(soffice(dir, dir / "deck.fodp", "pptx"));
    auto slides = extract_pptx(open_file(dir / "out" / "deck.pptx"));
    ASSERT_TRUE(slides) << slides.error();
    ASSERT_EQ(slides->size(), 2u);
    EXPECT_EQ((*slides)[0].name, "ppt/slides/slide1.xml");
    EXPECT_EQ((*slides)[0].texts, (std::vector<std::string> { "第一页" }));
    // LibreOffice writes one run per script; the reader keeps every text element apart.
    std::string second;
    for (auto const& text : (*slides)[1].texts)
        second += text;
    EXPECT_EQ(second, "第二页 & 更多");
    EXPECT_GE((*slides)[1].texts.size(), 1u);
}

TEST(Producers, TheWritingDesksExportReadsBack)
{
    auto package = build_docx_package("书名", "# 卷\n## 章\n### 节\n正文 **粗**\n\n> 引\n- 项\n");
    ASSERT_TRUE(package);
    TempDir dir;
    write_text(dir / "book.docx", *package);
    auto nodes = extract_docx_text(open_file(dir / "book.docx"));
    ASSERT_TRUE(nodes) << nodes.error();
    EXPECT_EQ(describe(*nodes), "0:[书名]\n1:[卷]\n2:[章]\n3:[节]\n0:[正文 粗]\n0:[引]\n0:[· 项]\n");
    auto const& heading = std::get<OfficeBlock>(nodes->at(1));
    EXPECT_EQ(heading.style, "Heading1");
    EXPECT_EQ(heading.ppr, "<w:pPr><w:pStyle w:val=\"Heading1\"/></w:pPr>");
}
