// office_open and office_bytes through the command bridge: paths, types, sizes, the base64 answer, the JSON of the
// model, and the files no preview should read.

#include "common/Crypto.h"
#include "lib/TestBridge.h"
#include "office/Commands.h"
#include "office/Office.h"
#include "office/OfficeFixtures.h"
#include "support/TestSupport.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Quill;
using namespace Quill::Testing;
namespace fs = std::filesystem;

namespace {

class Office : public ::testing::Test {
protected:
    Office() { register_office_commands(registry); }

    Result<Json> open(std::string const& path) { return bridge.call("office_open", { { "path", path } }); }
    Result<Json> bytes(std::string const& path) { return bridge.call("office_bytes", { { "path", path } }); }
    std::string refusal(std::string const& command, std::string const& path)
    {
        auto answer = bridge.call(command, { { "path", path } });
        EXPECT_FALSE(answer) << command << " " << path;
        return answer ? std::string() : answer.error();
    }
    fs::path file(std::string const& name, std::string const& content)
    {
        auto path = home.home() / name;
        write_text(path, content);
        return path;
    }

    ScopedHome home;
    App app;
    CommandRegistry registry;
    TestBridge bridge { app, registry };
};

constexpr std::string_view ENTRY_LIMIT_TEXT = "这个文件解压后超过 256 MiB 上限，不在应用内打开";
constexpr std::string_view TOTAL_LIMIT_TEXT = "这个文件解压后超过 512 MiB 上限，不在应用内打开";
constexpr std::string_view TEXT_BUDGET_TEXT = "这个文件的文字超过 64 MiB 预览上限，不在应用内打开";
constexpr std::string_view ITEMS_BUDGET_TEXT = "这个文件的段落、单元格等条目超过 1000000 个预览上限，不在应用内打开";

// A workbook whose sheets, in this order, name these parts.
std::string workbook(std::vector<std::string> const& parts, Parts more)
{
    std::string sheets = "<workbook><sheets>";
    std::string links = "<Relationships>";
    for (std::size_t index = 0; index < parts.size(); ++index) {
        sheets += fmt::format("<sheet name=\"S{}\" r:id=\"rId{}\"/>", index, index);
        links += fmt::format("<Relationship Id=\"rId{}\" Target=\"/{}\"/>", index, parts[index]);
    }
    more.emplace_back("xl/workbook.xml", sheets + "</sheets></workbook>");
    more.emplace_back("xl/_rels/workbook.xml.rels", links + "</Relationships>");
    return office_package(more);
}

std::string simple_docx()
{
    return office_package({ { "word/document.xml",
        word_document("<w:p><w:r><w:t>正文</w:t></w:r></w:p><w:p><w:pPr><w:pStyle w:val=\"Heading1\"/></w:pPr>"
                      "<w:r><w:rPr><w:b/></w:rPr><w:t>题</w:t></w:r></w:p>") } });
}

} // namespace

TEST_F(Office, PathsExtensionsAndTheModelsJson)
{
    auto docx = simple_docx();
    file("预览.docx", docx);
    auto by_tilde = open("~/预览.docx");
    ASSERT_TRUE(by_tilde) << by_tilde.error();
    auto relative = open("  预览.docx \t");
    ASSERT_TRUE(relative) << relative.error();
    EXPECT_EQ(*by_tilde, *relative);
    EXPECT_EQ(by_tilde->dump(),
        fmt::format(
            R"({{"doc":{{"kind":"docx","nodes":[)"
            R"({{"t":"block","kind":"normal","runs":[{{"text":"正文","bold":false,"italic":false,"underline":false}}],"style":null,"align":null,"ppr":null}},)"
            R"({{"t":"block","kind":"heading1","runs":[{{"text":"题","bold":true,"italic":false,"underline":false,"rpr":"<w:rPr><w:b/></w:rPr>"}}],"style":"Heading1","align":null,"ppr":"<w:pPr><w:pStyle w:val=\"Heading1\"/></w:pPr>"}}]}},"bytes":{}}})",
            docx.size()));

    file("UPPER.DOCX", docx);
    EXPECT_EQ((*open("UPPER.DOCX"))["doc"]["kind"], "docx");
    file("deck.PPTM", office_package({ { "ppt/slides/slide1.xml", "<p:sld><a:t>页</a:t></p:sld>" } }));
    EXPECT_EQ((*open("deck.PPTM"))["doc"].dump(),
        R"({"kind":"pptx","slides":[{"name":"ppt/slides/slide1.xml","texts":["页"]}]})");
    file("book.XLSM",
        office_package({ { "xl/worksheets/sheet1.xml", worksheet("<row><c r=\"A1\"><v>5</v></c></row>") } }));
    EXPECT_EQ((*open("book.XLSM"))["doc"]["sheets"][0].dump(),
        R"({"name":"Sheet1","part":"xl/worksheets/sheet1.xml","cells":[{"r":"A1","text":"5","editable":true}],"readOnly":false})");

    fs::create_directories(home.home() / "folder.docx");
    file("report.PDF", "%PDF");
    file("noext", "x");
    file(".docx", "x");
    file("empty.docx", "");
    file("text.docx", "just text");
    struct Case {
        std::string command;
        std::string path;
        std::string error;
    };
    Case const cases[] = {
        { "office_open", "report.PDF", "暂不支持在应用内预览 .pdf 文件" },
        { "office_open", "noext", "暂不支持在应用内预览 . 文件" },
        { "office_open", ".docx", "暂不支持在应用内预览 . 文件" },
        { "office_open", "folder.docx", "这是一个目录，不是文档" },
        { "office_open", "  ", "这是一个目录，不是文档" },
        { "office_bytes", "~", "这是一个目录，不是文档" },
        { "office_open", "missing.docx", "打不开这个文件：No such file or directory" },
        { "office_bytes", "missing.bin", "打不开这个文件：No such file or directory" },
        { "office_open", "empty.docx", "这个文件不是有效的 Office 文档：不是 ZIP 文件（太短）" },
        { "office_open", "/dev/zero", "这不是普通文件，不在应用内打开" },
        { "office_bytes", "/dev/zero", "这不是普通文件，不在应用内打开" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(refusal(c.command, c.path), c.error) << c.command << " " << c.path;
    EXPECT_EQ(refusal("office_open", "text.docx").rfind("这个文件不是有效的 Office 文档：", 0), 0u);
    EXPECT_EQ(refusal("office_open", "").rfind("这是一个目录", 0), 0u);
}

TEST_F(Office, SizeLimitFifoAndBase64)
{
    auto at_limit = home.home() / "at-limit.docx";
    auto over_limit = home.home() / "over.docx";
    auto large_pdf = home.home() / "big.pdf";
    for (auto const& [path, size] : { std::pair { at_limit, OFFICE_FILE_LIMIT },
             std::pair { over_limit, OFFICE_FILE_LIMIT + 1 }, std::pair { large_pdf, std::uint64_t(70'000'000) } }) {
        ASSERT_EQ(std::system(fmt::format("truncate -s {} '{}'", size, path.string()).c_str()), 0);
    }
    EXPECT_EQ(refusal("office_open", "at-limit.docx").rfind("这个文件不是有效的 Office 文档：", 0), 0u);
    EXPECT_EQ(refusal("office_open", "over.docx"), "这个文件有 67108865 字节，超过 67108864 字节上限，不在应用内打开");
    EXPECT_EQ(refusal("office_open", "big.pdf"), "这个文件有 70000000 字节，超过 67108864 字节上限，不在应用内打开");
    EXPECT_EQ(refusal("office_bytes", "big.pdf"), "这个文件有 70000000 字节，超过 67108864 字节上限，不在应用内预览");
    auto whole = bytes("at-limit.docx");
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(whole->get<std::string>().size(), OFFICE_FILE_LIMIT / 3 * 4 + 4);

    auto sample = file("sample.bin", std::string("\x00\xff\x10 binary\n", 11));
    TempDir out;
    ASSERT_EQ(std::system(fmt::format("base64 -w0 '{}' > '{}'", sample.string(), (out / "b64").string()).c_str()), 0);
    EXPECT_EQ(*bytes("sample.bin"), Json(read_text(out / "b64")));
    file("empty.bin", "");
    EXPECT_EQ(*bytes("empty.bin"), Json(""));

    auto fifo = home.home() / "pipe.docx";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Nothing writes to the FIFO: an open that waited for a writer would never answer (the bridge's limit).
    EXPECT_EQ(refusal("office_open", "pipe.docx"), "这不是普通文件，不在应用内打开");
    EXPECT_EQ(refusal("office_bytes", "pipe.docx"), "这不是普通文件，不在应用内打开");

    if (::geteuid() != 0) { // root reads anything
        auto locked = file("locked.docx", simple_docx());
        ::chmod(locked.c_str(), 0);
        EXPECT_EQ(refusal("office_open", "locked.docx"), "文件错误：Permission denied");
        EXPECT_EQ(refusal("office_bytes", "locked.docx"), "读文件失败：Permission denied");
    }
}

TEST_F(Office, UnpackingIsBoundedByTheDeclaredSizes)
{
    // Entries claiming about 4 GiB (the most a 32-bit size field holds; Deflate reaches about 1000:1): refused on
    // the declared size before anything is allocated or inflated, whichever part it is.
    struct Case {
        std::string file;
        Parts parts;
        std::string entry;
    };
    Case const cases[] = {
        { "bomb.docx", { { "word/document.xml", word_document("") } }, "word/document.xml" },
        { "bomb.xlsx", { { "xl/sharedStrings.xml", "<sst/>" }, { "xl/worksheets/sheet1.xml", worksheet("") } },
            "xl/sharedStrings.xml" },
        { "bomb.pptx", { { "ppt/slides/slide1.xml", "<p:sld/>" } }, "ppt/slides/slide1.xml" },
    };
    for (auto const& c : cases) {
        file(c.file, with_declared_size(office_package(c.parts), c.entry, 0xFFFFFFFEu));
        // The entry holds a few bytes: only a refusal on the declared size answers the limit's text.
        EXPECT_EQ(refusal("office_open", c.file), ENTRY_LIMIT_TEXT) << c.file;
    }
    // A real entry just over the limit: 257 MiB of zeros deflate to about 250 KB.
    file("zeros.docx", office_package({ { "word/document.xml", std::string(257u << 20, '\0') } }));
    EXPECT_EQ(refusal("office_open", "zeros.docx"), ENTRY_LIMIT_TEXT);

    // Peak memory of a child that previews the bomb stays far below what the entry claims.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = ::open((home.home() / "zeros.docx").c_str(), O_RDONLY | O_CLOEXEC);
        auto answer = extract_docx_text(fd);
        struct rusage usage { };
        ::getrusage(RUSAGE_SELF, &usage);
        bool refused = !answer && answer.error() == ENTRY_LIMIT_TEXT;
        ::_exit(refused && usage.ru_maxrss < (256 + 100) * 1024 + 50 * 1024 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child used too much memory or read the bomb";
}

// Small hostile files, made here, whose bytes are few but whose readers would build without end: each gets its
// answer or a refusal that names the limit reached.
TEST_F(Office, HostileFilesAreRefusedOrAnsweredWithinTheBudget)
{
    std::string long_string(1u << 20, 'a');
    auto cells = [](std::size_t count, std::string_view cell) {
        return worksheet("<row>" + repeated(cell, count) + "</row>");
    };
    // A 5,000-cell part that 20,000 sheets name.
    auto shared_part = cells(5000, "<c r=\"A1\"><v>1</v></c>");
    std::vector<std::string> twenty_thousand(20'000, "xl/worksheets/sheet1.xml");
    // Four sheets each declaring 200 MiB: under the entry limit, over the total.
    Parts four_large;
    std::vector<std::string> four_parts;
    for (int index = 1; index <= 4; ++index) {
        four_parts.push_back(fmt::format("xl/worksheets/sheet{}.xml", index));
        four_large.emplace_back(four_parts.back(), worksheet(""));
    }
    auto bomb = workbook(four_parts, four_large);
    for (auto const& part : four_parts)
        bomb = with_declared_size(std::move(bomb), part, 200u << 20);
    Parts slides;
    for (int index = 1; index <= 3; ++index)
        slides.emplace_back(fmt::format("ppt/slides/slide{}.xml", index), "<p:sld/>");
    auto deck = office_package(slides);
    for (auto const& [name, text] : slides)
        deck = with_declared_size(std::move(deck), name, 200u << 20);

    struct Case {
        std::string file;
        std::string content;
        std::string_view refusal;
    };
    Case const cases[] = {
        // One shared string of 1 MiB shown by 12,000 cells: 5,000 copies would be 5 GB of answer.
        { "long-string.xlsx",
            office_package({ { "xl/sharedStrings.xml", "<sst><si><t>" + long_string + "</t></si></sst>" },
                { "xl/worksheets/sheet1.xml", cells(12'000, "<c r=\"A1\" t=\"s\"><v>0</v></c>") } }),
            TEXT_BUDGET_TEXT },
        // 20,000 sheets re-reading one 5,000-cell part: refused on the declared sizes before any is read.
        { "many-sheets.xlsx", workbook(twenty_thousand, { { "xl/worksheets/sheet1.xml", shared_part } }),
            TOTAL_LIMIT_TEXT },
        // 300 sheets re-reading it stay within the unpack limits but not within the cells of one answer.
        { "hundreds-of-sheets.xlsx",
            workbook(std::vector<std::string>(300, "xl/worksheets/sheet1.xml"),
                { { "xl/worksheets/sheet1.xml", shared_part } }),
            ITEMS_BUDGET_TEXT },
        { "bomb.xlsx", bomb, TOTAL_LIMIT_TEXT },
        { "bomb.pptx", deck, TOTAL_LIMIT_TEXT },
        // Two million empty paragraphs, and as many unknown elements, in 10 MB of XML.
        { "empty-paragraphs.docx",
            office_package({ { "word/document.xml", word_document(repeated("<w:p/>", 2'000'000)) } }),
            ITEMS_BUDGET_TEXT },
        { "unknown-elements.docx",
            office_package({ { "word/document.xml", word_document(repeated("<w:x/>", 2'000'000)) } }),
            ITEMS_BUDGET_TEXT },
        // One paragraph of 65 MiB of text, under the unpack limits.
        { "long-paragraph.docx",
            office_package({ { "word/document.xml",
                word_document("<w:p><w:r><w:t>" + std::string(65u << 20, 'x') + "</w:t></w:r></w:p>") } }),
            TEXT_BUDGET_TEXT },
        { "empty-texts.pptx",
            office_package({ { "ppt/slides/slide1.xml", "<p:sld>" + repeated("<a:t/>", 1'100'000) + "</p:sld>" } }),
            ITEMS_BUDGET_TEXT },
    };
    for (auto const& c : cases) {
        file(c.file, c.content);
        EXPECT_EQ(refusal("office_open", c.file), c.refusal) << c.file;
    }

    // Fifty thousand empty shared strings before the two a sheet shows: only those two are kept, and right.
    file("empty-strings.xlsx",
        office_package({ { "xl/sharedStrings.xml",
                             "<sst>" + repeated("<si/>", 50'000) + "<si><t>甲</t></si><si><t>乙</t></si></sst>" },
            { "xl/worksheets/sheet1.xml",
                worksheet("<row><c r=\"A1\" t=\"s\"><v>50001</v></c><c r=\"B1\" t=\"s\"><v>50000</v></c>"
                          "<c r=\"C1\" t=\"s\"><v>7</v></c><c r=\"D1\" t=\"s\"><v>50002</v></c></row>") } }));
    auto answer = open("empty-strings.xlsx");
    ASSERT_TRUE(answer) << answer.error();
    auto const& shown = answer->at("doc").at("sheets").at(0).at("cells");
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(shown[0]["text"], "乙");
    EXPECT_EQ(shown[1]["text"], "甲");
    EXPECT_EQ(shown[2]["text"], "");
    EXPECT_EQ(shown[3]["text"], "");
}

// The refusal names the limit that tripped: one entry's, or all entries' together as they are unpacked.
TEST_F(Office, TheUnpackRefusalNamesTheLimitThatTripped)
{
    EXPECT_EQ(office_unpack_limit_text(OFFICE_ZIP_LIMITS.max_entry_size), ENTRY_LIMIT_TEXT);
    EXPECT_EQ(office_unpack_limit_text(OFFICE_ZIP_LIMITS.max_total_size), TOTAL_LIMIT_TEXT);
    EXPECT_EQ(office_unpack_limit_text(1500), "这个文件解压后超过 1500 字节上限，不在应用内打开");

    auto package = office_package({ { "ppt/slides/slide1.xml", "<p:sld>" + std::string(800, ' ') + "</p:sld>" },
        { "ppt/slides/slide2.xml", "<p:sld>" + std::string(800, ' ') + "</p:sld>" } });
    auto archive = ZipReader::from_bytes(package, { .max_entry_size = 1000, .max_total_size = 1500 });
    ASSERT_TRUE(archive);
    EXPECT_EQ(read_pptx(*archive).error(), "这个文件解压后超过 1500 字节上限，不在应用内打开");
    archive = ZipReader::from_bytes(package, { .max_entry_size = 500, .max_total_size = 1500 });
    EXPECT_EQ(read_pptx(*archive).error(), "这个文件解压后超过 500 字节上限，不在应用内打开");
    // Read one at a time, the total trips at the second entry.
    archive = ZipReader::from_bytes(package, { .max_entry_size = 1000, .max_total_size = 1500 });
    ASSERT_TRUE(read_zip_text(*archive, "ppt/slides/slide1.xml").value());
    EXPECT_EQ(
        read_zip_text(*archive, "ppt/slides/slide2.xml").error(), "这个文件解压后超过 1500 字节上限，不在应用内打开");
}
