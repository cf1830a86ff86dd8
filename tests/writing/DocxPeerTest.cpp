// The Word export opened by a real consumer: LibreOffice, started headless on a private profile, converts the
// package to plain text and to HTML; unzip lists the archive.

#include "common/Xml.h"
#include "common/Zip.h"
#include "support/TestSupport.h"
#include "writing/Docx.h"

#include <cstdlib>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

using namespace Quill;
using namespace Quill::Testing;
namespace fs = std::filesystem;

namespace {

struct Run {
    int status { -1 };
    std::string output;
};

Run run(std::string const& command, fs::path const& log)
{
    int status = std::system((command + " > '" + log.string() + "' 2>&1").c_str());
    Run result;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (fs::exists(log))
        result.output = read_text(log);
    return result;
}

// Runs LibreOffice on the package; answers the converted file's text, or fails the test with LibreOffice's words.
std::string convert(TempDir const& dir, fs::path const& docx, std::string const& target, std::string const& extension)
{
    auto command = fmt::format("cd '{0}' && HOME='{0}' timeout 240 soffice --headless --norestore "
                               "-env:UserInstallation=file://{0}/lo --convert-to '{1}' --outdir '{0}/out' '{2}'",
        dir.path().string(), target, docx.string());
    auto result = run(command, dir / "soffice.log");
    auto converted = dir / "out" / ("book." + extension);
    EXPECT_EQ(result.status, 0) << "LibreOffice (soffice, from libreoffice-writer-nogui) did not run: "
                                << result.output;
    EXPECT_TRUE(fs::exists(converted)) << "LibreOffice wrote no " << extension << ": " << result.output;
    return fs::exists(converted) ? read_text(converted) : std::string();
}

// Each needle after the previous one.
void expect_in_order(std::string const& haystack, std::vector<std::string> const& needles)
{
    std::size_t at = 0;
    for (auto const& needle : needles) {
        auto found = haystack.find(needle, at);
        ASSERT_NE(found, std::string::npos) << "missing after offset " << at << ": " << needle << "\n" << haystack;
        at = found + needle.size();
    }
}

constexpr char const* BODY = "# 第一卷 风起\n"
                             "\n"
                             "## 第一章 <夜> & \"雨\" 'x'\n"
                             "\n"
                             "### 第一节\n"
                             "\n"
                             "他说：**快走**。\x0b然后\x01停下。\n"
                             "\n"
                             "> 旧话一句\n"
                             "- 甲项\n"
                             "- 乙项\n"
                             "---\n"
                             "![图](pic.png) 之后\n"
                             "\n"
                             "见 [链接](https://example.com) 一处\n";

} // namespace

TEST(DocxPeer, LibreOfficeReadsEveryParagraphAndTheHeadings)
{
    TempDir dir;
    auto package = build_docx_package("书名 <&>", BODY);
    ASSERT_TRUE(package) << package.error();
    auto docx = dir / "book.docx";
    write_text(docx, *package);

    auto listing = run(fmt::format("unzip -Z1 '{}'", docx.string()), dir / "unzip.log");
    EXPECT_EQ(listing.status, 0) << listing.output;
    EXPECT_EQ(listing.output,
        "[Content_Types].xml\n_rels/.rels\nword/_rels/document.xml.rels\nword/styles.xml\nword/document.xml\n");
    auto tested = run(fmt::format("unzip -tq '{}'", docx.string()), dir / "unzip-test.log");
    EXPECT_EQ(tested.status, 0) << tested.output;

    auto archive = ZipReader::from_bytes(*package);
    ASSERT_TRUE(archive);
    for (auto const& name : archive->entry_names()) {
        auto text = *archive->read(name);
        XmlReader reader(text);
        while (true) {
            auto event = reader.next();
            ASSERT_TRUE(event) << name << ": " << event.error().message;
            if (event->kind == XmlEventKind::EndOfInput)
                break;
        }
    }

    auto text = convert(dir, docx, "txt:Text", "txt");
    expect_in_order(text,
        { "书名 <&>", "第一卷 风起", "第一章 <夜> & \"雨\" 'x'", "第一节", "他说：快走。然后停下。", "旧话一句",
            "· 甲项", "· 乙项", "[图片：图] 之后", "见 链接 一处" });
    EXPECT_EQ(text.find("**"), std::string::npos);

    fs::remove_all(dir / "out");
    auto html = convert(dir, docx, "html", "html");
    // LibreOffice breaks lines and wraps runs of Chinese in font tags inside the headings.
    expect_in_order(html,
        { "<h1", "第一卷", "风起", "</h1>", "<h2", "第一章", "&lt;", "夜", "&gt;", "&amp;", "雨", "'x'", "</h2>", "<h3",
            "第一节", "</h3>" });
    EXPECT_EQ(html.find("<h4"), std::string::npos);
}
