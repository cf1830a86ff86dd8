/*
 * Checks the EPUB reader and its markup helpers, mainly on archives the tests build themselves.
 * Small builders produce the container, package document and pages as text; write_epub zips them
 * into a temporary folder, and read_epub_book turns the file into a title, an author and chapters
 * in spine order. Where a checksum has to be wrong, build_raw_zip takes the place of write_epub,
 * since its entries can be altered first. The Epub tests cover whole books, limits and refusal
 * strings, the EpubMarkup tests feed tables to the text and tag helpers, and the EpubShapes tests
 * send book layouts through check_shapes.
 */
#include "reading/Epub.h"
#include "ZipFixtures.h"
#include "common/Zip.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace Quill;
using namespace Quill::Testing;

namespace {

struct File {
    std::string name;
    std::string data;
    ZipMethod method { ZipMethod::Deflate };
};

// The path goes in unescaped, so it must not hold a quote, an ampersand or an angle bracket.
std::string container(std::string_view package_path)
{
    return R"(<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">)"
           R"(<rootfiles><rootfile full-path=")"
        + std::string(package_path) + R"(" media-type="application/oebps-package+xml"/></rootfiles></container>)";
}

struct Item {
    std::string id;
    std::string href;
    std::string media_type { "application/xhtml+xml" }; // empty: written without a media type
};

// Items and spine are written in the given order and without checks, so a test can repeat an id,
// put an unknown one in the spine or leave the spine empty. Attribute values are not escaped. The
// toc attribute names an id that no manifest here defines, so reading must not depend on it.
std::string package(std::string_view metadata, std::vector<Item> const& items, std::vector<std::string> const& spine)
{
    std::string out = R"(<?xml version="1.0" encoding="utf-8"?><package xmlns="http://www.idpf.org/2007/opf">)"
                      R"(<metadata xmlns:dc="http://purl.org/dc/elements/1.1/">)";
    out += metadata;
    out += "</metadata>\n<manifest>\n";
    for (auto const& item : items)
        out += R"(  <item id=")" + item.id + R"(" href=")" + item.href + "\""
            + (item.media_type.empty() ? std::string() : R"( media-type=")" + item.media_type + "\"") + "/>\n";
    out += "</manifest>\n<spine toc=\"ncx\">\n";
    for (auto const& idref : spine)
        out += R"(  <itemref idref=")" + idref + R"("/>)" + "\n";
    out += "</spine></package>";
    return out;
}

// The head holds a style rule, so text leaking out of the head would show up in the expected
// chapters.
std::string page(std::string_view body)
{
    return R"(<?xml version="1.0" encoding="utf-8"?><html xmlns="http://www.w3.org/1999/xhtml"><head>)"
           R"(<style>p { margin: 0 }</style></head><body>)"
        + std::string(body) + "</body></html>";
}

std::string utf16le_with_mark(std::u16string_view text)
{
    // The byte order mark comes first, then each unit with its low byte first: 第, U+7B2C, becomes
    // 2C 7B.
    std::string out = "\xFF\xFE";
    for (char16_t unit : text) {
        out.push_back(static_cast<char>(unit & 0xFF));
        out.push_back(static_cast<char>(unit >> 8));
    }
    return out;
}

std::filesystem::path write_epub(TempDir const& dir, std::string const& name, std::vector<File> const& files)
{
    ZipWriter writer;
    // EXPECT is needed here: a fatal ASSERT returns without a value and does not compile in a
    // function that returns a path.
    for (auto const& file : files)
        EXPECT_TRUE(writer.add(file.name, file.data, file.method));
    auto path = dir / name;
    write_text(path, *writer.finish());
    return path;
}

std::vector<File> base_files(std::string const& package_path, std::string const& package_text)
{
    // The EPUB container format wants mimetype first and uncompressed, so tests append their pages
    // after these entries.
    return {
        { "mimetype", "application/epub+zip", ZipMethod::Stored },
        { "META-INF/container.xml", container(package_path) },
        { package_path, package_text },
    };
}

using Chapters = std::vector<std::pair<std::string, std::string>>;

// Reduces the book to pairs, so one check compares titles, texts, number and order of chapters
// together.
Chapters titles_and_texts(ParsedBook const& book)
{
    Chapters out;
    for (auto const& chapter : book.chapters)
        out.emplace_back(chapter.title, chapter.text);
    return out;
}

// Shared by the cases in which the archive and package can be read but no page yields text.
std::string const EMPTY_ERROR = "\x01reading.empty\x01这本 EPUB 里没有可读的正文（可能是纯图片书或已加密）。";

} // namespace

TEST(Epub, ReadsABookUnderAnOebpsBase)
{
    TempDir dir;
    // Eight spine entries give four chapters. The cover holds just an image, whose alt text does
    // not count; nosuchid is not in the manifest; gone has no entry in the archive; and lit asks
    // for Chapter%2D1.xhtml, where %2D stays undecoded although Chapter-1.xhtml exists. The %20 in
    // c2 does become a space.
    auto files = base_files("OEBPS/content.opf",
        package(R"(<dc:title>  雪 &amp; 山 </dc:title><dc:creator opf:role="aut">佚名</dc:creator>)",
            {
                { "c1", "Text/ch1.xhtml" },
                { "c2", "Text/Chapter%201.xhtml" },
                { "c3", "Text/utf16.xhtml" },
                { "cover", "Images/cover.xhtml" },
                { "gone", "Text/missing.xhtml" },
                { "lit", "Text/Chapter%2D1.xhtml" },
                { "z", "Text/zstd.xhtml" },
            },
            { "cover", "c1", "nosuchid", "gone", "c2", "lit", "c3", "z" }));
    files.push_back({ "OEBPS/Text/ch1.xhtml",
        page("<h1>第一章</h1><p>春天&nbsp;来了。</p><p>春天&nbsp;来了。</p><p>花开了。</p><script>var x = 1;</script>"),
        ZipMethod::Stored });
    files.push_back({ "OEBPS/Text/Chapter 1.xhtml", page("<h2>第二章 <i>夏</i></h2><div>蝉鸣</div>") });
    files.push_back({ "OEBPS/Text/Chapter-1.xhtml", page("<p>不该读到</p>") });
    files.push_back(
        { "OEBPS/Text/utf16.xhtml", utf16le_with_mark(u"<html><body><p>第三章</p><p>秋</p></body></html>") });
    files.push_back({ "OEBPS/Images/cover.xhtml", page(R"(<div><img src="../Images/cover.jpg" alt="封面"/></div>)") });
    files.push_back({ "OEBPS/Text/zstd.xhtml", page("<h3>尾声</h3><p>冬</p>"), ZipMethod::Zstd });
    auto path = write_epub(dir, "book.epub", files);

    // The second path supplies the fallback title. It need not exist, and here dc:title wins over
    // it.
    auto book = read_epub_book(path, dir / "别名.epub");
    ASSERT_TRUE(book) << book.error();
    EXPECT_EQ(book->title, "雪 & 山");
    EXPECT_EQ(book->author, "佚名");
    // The repeated paragraph appears once, the script is gone, and c3 has an empty title because
    // it has no heading. The extra parentheses keep the commas inside the braces from splitting
    // the macro's arguments.
    EXPECT_EQ(titles_and_texts(*book),
        (Chapters {
            { "第一章", "第一章\n\n春天 来了。\n\n花开了。" },
            { "第二章 夏", "第二章 夏\n\n蝉鸣" },
            { "", "第三章\n\n秋" },
            { "尾声", "尾声\n\n冬" },
        }));

    // import_book_file routes by extension to the same reader.
    auto imported = import_book_file(path, path);
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ(imported->chapters.size(), 4u);
}

TEST(Epub, PackageAtTheRootUsesHrefsUnchanged)
{
    TempDir dir;
    // The id dup stands twice in the manifest, and the later href, b.html, is the one read. With
    // the package at the root there is no folder to prepend, so the a.html under OEBPS must stay
    // out.
    auto files = base_files("content.opf",
        package(R"(<title>没有前缀</title>)", { { "a", "a.html" }, { "dup", "x.html" }, { "dup", "b.html" } },
            { "a", "dup" }));
    files.push_back({ "a.html", "<P>Alpha</P><BR/>beta" });
    // The last four bytes are 中文 in a GB encoding and are not valid UTF-8, so the reader has to
    // recognise the encoding from the bytes alone.
    files.push_back({ "b.html", "<p>GB</p>\xD6\xD0\xCE\xC4" });
    files.push_back({ "OEBPS/a.html", "<p>wrong folder</p>" });
    auto path = write_epub(dir, "root.epub", files);
    EXPECT_EQ(unzip_test_failure(path), "");

    auto book = read_epub_book(path, dir / "Stem Name.epub");
    ASSERT_TRUE(book) << book.error();
    EXPECT_EQ(book->title, "Stem Name") << "a title without the dc: prefix is no dc:title";
    EXPECT_EQ(book->author, "");
    EXPECT_EQ(titles_and_texts(*book), (Chapters { { "", "Alpha\n\nbeta" }, { "", "GB\n\n中文" } }));
}

TEST(Epub, GeneratedFixturesPassUnzip)
{
    TempDir dir;
    auto files = base_files("OEBPS/content.opf", package("<dc:title>T</dc:title>", { { "a", "a.xhtml" } }, { "a" }));
    files.push_back({ "OEBPS/a.xhtml", page(std::string(50'000, 'x')) });
    // An entry with no data and a space in its name is an edge case for the writer, next to a page
    // of 50,000 equal letters that compresses heavily.
    files.push_back({ "OEBPS/b c.xhtml", "", ZipMethod::Stored });
    auto path = write_epub(dir, "check.epub", files);
    EXPECT_EQ(unzip_test_failure(path), "");
    ASSERT_TRUE(read_epub_book(path, path));
}

TEST(Epub, Errors)
{
    TempDir dir;
    std::string const good_package = package("", { { "a", "a.xhtml" } }, { "a" });
    std::string const good_page = page("<p>正文</p>");
    // Adds a good page, so that a refusal can be put down to the container or package and not to
    // missing text.
    auto with_page = [&](std::vector<File> files) {
        files.push_back({ "a.xhtml", good_page });
        return files;
    };

    write_text(dir / "text.epub", "PK but not really a zip file");
    // Flipping the low 16 bits of the stored checksum makes it wrong for data that is itself
    // intact. The 8 is the ZIP method number for deflate; 0, used further down, means stored.
    auto bad_crc_package = build_raw_zip({
        raw_entry("META-INF/container.xml", container("content.opf"), 8),
        [&] {
            auto entry = raw_entry("content.opf", good_package, 8);
            entry.crc32 ^= 0xFFFF;
            return entry;
        }(),
        raw_entry("a.xhtml", good_page, 8),
    });
    write_text(dir / "bad-crc.epub", bad_crc_package);
    write_epub(dir, "no-container.epub", { { "content.opf", good_package }, { "a.xhtml", good_page } });
    // The path stands in single quotes, which the attribute lookup does not accept, so the
    // container counts as having no path.
    write_epub(dir, "no-full-path.epub",
        with_page({ { "META-INF/container.xml", R"(<rootfile full-path='content.opf'/>)" },
            { "content.opf", good_package } }));
    write_epub(dir, "no-package.epub", with_page({ { "META-INF/container.xml", container("OEBPS/content.opf") } }));
    write_epub(dir, "images-only.epub", [&] {
        auto files = base_files("content.opf", package("", { { "i", "i.xhtml" } }, { "i", "i" }));
        files.push_back({ "i.xhtml", page(R"(<div><img src="p.png"/></div>)") });
        return files;
    }());
    write_epub(dir, "empty-spine.epub", base_files("content.opf", package("", { { "a", "a.xhtml" } }, {})));

    struct Case {
        char const* file;
        std::string error;
    };
    // The system's text for a missing file. The refusal carries it twice, once as an argument and
    // once in the readable sentence.
    std::string const missing_text = "No such file or directory";
    auto const missing = dir / "missing.epub";
    Case const cases[] = {
        { "missing.epub",
            "\x01reading.not_found|" + missing.string() + "|" + missing_text + "\x01读不到这个文件：" + missing.string()
                + "（" + missing_text + "）" },
        { "text.epub",
            "\x01reading.not_epub|不是 ZIP 文件（找不到中央目录结尾）\x01这个文件不是有效的 EPUB（不是 ZIP "
            "文件（找不到中央目录结尾））。若是加密书或 PDF，请先转换格式。" },
        { "no-container.epub",
            "\x01reading.missing_part|META-INF/container.xml|没有这个条目\x01这个 EPUB 里找不到 "
            "META-INF/container.xml（没有这个条目）。" },
        { "no-full-path.epub",
            "\x01reading.broken_container\x01这个 EPUB 缺少 container.xml 里的 OPF 路径，可能已损坏。" },
        { "no-package.epub",
            "\x01reading.missing_part|OEBPS/content.opf|没有这个条目\x01这个 EPUB 里找不到 "
            "OEBPS/content.opf（没有这个条目）。" },
        { "bad-crc.epub",
            "\x01reading.read_failed|content.opf|CRC-32 校验不符\x01读取 content.opf 失败（CRC-32 校验不符）。" },
        { "images-only.epub", EMPTY_ERROR },
        { "empty-spine.epub", EMPTY_ERROR },
    };
    for (auto const& c : cases) {
        auto result = read_epub_book(dir / c.file, dir / c.file);
        ASSERT_FALSE(result) << c.file;
        EXPECT_EQ(result.error(), c.error) << c.file;
    }
}

TEST(Epub, DamagedPageIsPassedOver)
{
    TempDir dir;
    std::string const opf = package("", { { "a", "a.xhtml" }, { "b", "b.xhtml" } }, { "a", "b" });
    auto bad = raw_entry("b.xhtml", page("<p>坏</p>"), 8);
    // One flipped bit is enough to fail the checksum. For a page this costs the page and not the
    // book, whereas the same damage in the package document refuses the whole book, as
    // bad-crc.epub shows.
    bad.crc32 ^= 1;
    write_text(dir / "b.epub",
        build_raw_zip({ raw_entry("META-INF/container.xml", container("content.opf"), 0),
            raw_entry("content.opf", opf, 8), raw_entry("a.xhtml", page("<p>好</p>"), 8), bad }));
    auto book = read_epub_book(dir / "b.epub", dir / "b.epub");
    ASSERT_TRUE(book) << book.error();
    EXPECT_EQ(titles_and_texts(*book), (Chapters { { "", "好" } }));
}

TEST(Epub, EntriesOverTheLimitsAreRefused)
{
    TempDir dir;
    // 65 MiB of one repeated paragraph deflates to well under a megabyte and declares its true size.
    std::string const paragraph = "<p>重复</p>";
    std::string huge;
    // The loop stops at 65 MiB, 68,157,440 bytes or slightly more, just above the 64 MiB limit of
    // 67,108,864.
    huge.reserve(65u << 20);
    while (huge.size() < (65u << 20))
        huge += paragraph;
    auto files = base_files(
        "OEBPS/content.opf", package("", { { "a", "a.xhtml" }, { "huge", "huge.xhtml" } }, { "a", "huge" }));
    files.push_back({ "OEBPS/a.xhtml", page("<p>正常</p>") });
    files.push_back({ "OEBPS/huge.xhtml", huge });
    // The entry list holds its own copy by now, so this one is released before the archive is
    // built.
    huge = {};
    auto path = write_epub(dir, "bomb.epub", files);
    // Unlike a damaged page, an oversized one refuses the whole book, even though page a is
    // readable.
    auto result = read_epub_book(path, path);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
        "\x01reading.read_failed|OEBPS/huge.xhtml|解压后超过单个条目 64 MiB 的上限\x01读取 OEBPS/huge.xhtml "
        "失败（解压后超过单个条目 64 MiB 的上限）。");

    // The archive-wide limit: each page alone fits, together they do not.
    std::string const block = page(std::string(3000, 'x'));
    auto many = base_files(
        "content.opf", package("", { { "a", "a.xhtml" }, { "b", "b.xhtml" }, { "c", "c.xhtml" } }, { "a", "b", "c" }));
    for (auto name : { "a.xhtml", "b.xhtml", "c.xhtml" })
        many.push_back({ name, block });
    auto many_path = write_epub(dir, "many.epub", many);
    // A page is a little over 3,000 bytes, below the 4,096 for one entry, but three come to more
    // than 9,000 against a total of 8,000. The refusal names content.opf and not a page. Under the
    // default limits the same file reads.
    ZipLimits const small { .max_entry_size = 4096, .max_total_size = 8000 };
    auto capped = read_epub_book(many_path, many_path, small);
    ASSERT_FALSE(capped);
    EXPECT_TRUE(capped.error().starts_with("\x01reading.read_failed|content.opf|解压后总量超过 8000 字节的上限\x01"))
        << capped.error();
    EXPECT_TRUE(read_epub_book(many_path, many_path));

    // The same limit applies to the package document.
    auto package_capped = read_epub_book(many_path, many_path, { .max_entry_size = 100, .max_total_size = 1000 });
    ASSERT_FALSE(package_capped);
    EXPECT_TRUE(package_capped.error().starts_with("\x01reading.read_failed|META-INF/container.xml|"))
        << package_capped.error();
}

// A package of a few hundred kilobytes compressed that lists over a million spine entries, all of one page: refused
// on what it would build, before any page is read a million times over.
TEST(Epub, ASpineOfMillionsIsRefusedOnWhatItWouldBuild)
{
    TempDir dir;
    // One itemref line takes 23 bytes, so 1,100,000 of them make about 25 MB. That stays under the
    // 64 MiB limit for an entry, which leaves the limit of 1,000,000 entries as the one to be hit.
    std::vector<std::string> spine(1'100'000, "a");
    auto files = base_files("content.opf", package("", { { "a", "a.xhtml" } }, spine));
    files.push_back({ "a.xhtml", page("<p>同一页</p>") });
    auto path = write_epub(dir, "spine.epub", files);
    auto result = read_epub_book(path, path);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
        "\x01reading.read_failed|content.opf|条目超过 1000000 个的上限\x01读取 content.opf 失败（条目超过 1000000 "
        "个的上限）。");
    // Within the budget the same book reads, one chapter per entry.
    spine.resize(1000);
    files = base_files("content.opf", package("", { { "a", "a.xhtml" } }, spine));
    files.push_back({ "a.xhtml", page("<p>同一页</p>") });
    path = write_epub(dir, "spine-small.epub", files);
    EXPECT_EQ(read_epub_book(path, path).value().chapters.size(), 1000u);
}

TEST(EpubMarkup, DecodesEntities)
{
    struct Case {
        char const* in;
        char const* out;
    };
    // Decoding is a single pass, so &amp;lt; ends as &lt; and is not decoded again. Numbers may
    // carry a plus sign, but surrogates, values above 10FFFF and overflowing ones stay as written:
    // 4294967361 is 2^32 + 65 and would become A if it wrapped at 32 bits. Names are
    // case-sensitive, with AMP known as a name of its own. A missing semicolon is accepted at the
    // very end of the input but not before other text, as in "&copy 2024".
    Case const cases[] = {
        { "a &amp;lt; b", "a &lt; b" },
        { "AT&T", "AT&T" },
        { "&#x4E2D;&#20013;&#X4e2d;", "中中中" },
        { "&#+65;&#x+41;", "AA" },
        { "&#xD800;", "&#xD800;" },
        { "&#x110000;", "&#x110000;" },
        { "&#4294967361;", "&#4294967361;" },
        { "&#;&#x;&#+;", "&#;&#x;&#+;" },
        { "&NBSP;", "&NBSP;" },
        { "&lt;&gt;&quot;&apos;&nbsp;", "<>\"' " },
        { "end &amp", "end &" },
        { "&unknown;", "&unknown;" },
        { "&abcdefghijk;", "&abcdefghijk;" },
        { "&abcdefghijkl&amp;", "&abcdefghijkl&" }, // the name stops after 11 bytes
        { "&", "&" },
        { "&;", "&;" },
        { "中&#x6587;", "中文" },
        // HTML's named references, which EPUB 2 pages use through the XHTML 1.1 document type.
        { "&mdash;&rsquo;&hellip;&eacute;&laquo;&raquo;&copy;&trade;&middot;&ldquo;&rdquo;", "—’…é«»©™·“”" },
        { "&AMP;&emsp;&thinsp;|", "&  |" },
        { "&Eacute;cole &amp; &eacute;t&eacute", "École & été" },
        { "&copy 2024", "&copy 2024" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(epub_decode_entities(c.in), c.out) << c.in;
}

TEST(EpubMarkup, HtmlToText)
{
    struct Case {
        char const* in;
        char const* out;
    };
    // A paragraph equal to the one just before it is dropped, so a, a, b, a keeps its last a. Tags
    // such as p, br and li part paragraphs, while td, span and b do not, hence "cd". Script and
    // style go with their content in any letter case, and an unclosed one takes the rest of the
    // input. An unclosed tag ends at the next angle bracket, so "a<b<p>c" loses just the b.
    Case const cases[] = {
        { "<p>a</p><p>a</p><p>b</p><p>a</p>", "a\n\nb\n\na" },
        { "<p>5 > 3</p>", "5 > 3" },
        { "<p>a &amp;lt; b</p>", "a &lt; b" },
        { "<p>x</p><SCRIPT type=\"t\">p()</Script><p>y</p>", "x\n\ny" },
        { "<p>keep</p><style>p{}", "keep" },
        { "<script>a</script>x<style>b</style>y<SCRIPT>c</SCRIPT>z", "xyz" },
        { "<script>s = '<style>';</script>t<style>u</style>v", "tv" },
        { "<style>a</script>still style</style>w", "w" },
        { "<p>keep</p><style type=\"x\">p{} no end", "keep" },
        { "<p>keep</p><script", "keep" },
        { "<p>one<br/>two<br />three</p>", "one\n\ntwo\n\nthree" },
        { "<span>in</span><b>line</b>", "inline" },
        { "<li>a</li><li>b</li><tr><td>c</td><td>d</td></tr>", "a\n\nb\n\ncd" },
        { "a\u00A0b&#160;c", "a b c" },
        { "  <p>\u3000全角空格\u3000</p>  ", "全角空格" },
        { "<p>unclosed <tag", "unclosed" },
        { "a<b<p>c", "a\n\nc" },
        { "<//p/>x<H1>y</H1>", "x\n\ny" },
        { "<div\nclass=\"c\">z</div>", "z" },
        // A comment ends only at "-->": markup inside it neither ends it nor starts a script or style.
        { "<p>a</p><!-- <p>old</p> --><p>b</p>", "a\n\nb" },
        { "<p>a</p><!--\n<div class=\"x\">old</div>\n--><p>b</p>", "a\n\nb" },
        { "x<!-- <script> -->y<!-- <style> -->z", "xyz" },
        { "a<!-->b<!--->c<!-- -- > -->d", "abcd" },
        { "<p>a</p><!-- <p>never closed</p>", "a" },
        { "<script><!-- </script> --></script>s", "-->s" },
        // Only the body is text; without a body, what follows the head.
        { "<html><head><title>书名</title></head><body class=\"b\"><p>正文</p></body></html>", "正文" },
        { "<HTML><HEAD><TITLE>T</TITLE></HEAD><BODY>b</BODY><p>after</p></HTML>", "b" },
        { "<head><!-- <body> --><title>T</title></head><body>x</body>", "x" },
        { "<head><title>T</title></head><p>no body</p>", "no body" },
        { "<header>页眉</header><p>x</p>", "页眉\n\nx" },
        { "<body><header>页眉</header><p>x</p></body>", "页眉\n\nx" },
        { "<body><p>unclosed body", "unclosed body" },
        { "<head><title>never closed head</title>", "never closed head" },
        { "", "" },
    };
    // Two results in the table are easy to break. A script ends at the first closing script tag,
    // even inside a comment, which leaves --> as text. A head that is never closed is read like
    // body text, so such a page keeps its words.
    for (auto const& c : cases)
        EXPECT_EQ(epub_html_to_text(c.in), c.out) << c.in;
}

TEST(EpubMarkup, HeadingTitle)
{
    struct Case {
        char const* in;
        std::optional<std::string> title;
    };
    // The level decides and not the position, so an h2 after an h3 wins. For a given level the
    // first heading counts: in the first case the empty h1 leads on to the h2, and the second h1,
    // "later", is passed by. A heading without its closing tag gives no title.
    Case const cases[] = {
        { "<h1></h1><h1>later</h1><h2>第一章</h2>", "第一章" },
        { "<p>no headings</p>", std::nullopt },
        { "<H1 class=\"t\">Big</h1>", "Big" },
        { "<h3>三</h3><h2>二</h2>", "二" },
        { "<h1>一<br/>二</h1>", "一\n\n二" },
        { "<h1>open only", std::nullopt },
        { "<!-- <h1>旧</h1> --><p>x</p><!-- y --><h1>新</h1>", "新" },
        { "<!-- <h1>旧</h1>\n<h2>旧二</h2> --><h2>二</h2>", "二" },
        { "<!-- <h1>never closed</h1>", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(epub_heading_title(c.in), c.title) << c.in;
}

TEST(EpubMarkup, SubstringXmlFunctions)
{
    // An attribute is found by its name followed directly by an equals sign and a double quote.
    // Single quotes, spaces around the sign and another letter case therefore find nothing, while
    // data-id matches a search for id because it ends in the same text. An empty value is returned
    // as such and differs from nullopt.
    EXPECT_EQ(xml_attr_value(R"(<a href="x&amp;y.html" id="i">)", "href"), "x&y.html");
    EXPECT_EQ(xml_attr_value(R"(<a id="">)", "id"), "");
    EXPECT_EQ(xml_attr_value(R"(<a id='single'>)", "id"), std::nullopt);
    EXPECT_EQ(xml_attr_value(R"(<a id = "spaced">)", "id"), std::nullopt);
    EXPECT_EQ(xml_attr_value(R"(<a id="open)", "id"), std::nullopt);
    EXPECT_EQ(xml_attr_value(R"(<a ID="upper">)", "id"), std::nullopt);
    EXPECT_EQ(xml_attr_value(R"(<itemref idref="x"/>)", "id"), std::nullopt) << "idref=\" is not id=\"";
    EXPECT_EQ(xml_attr_value(R"(<a data-id="first" id="second">)", "id"), "first") << "matched anywhere";

    // A line break inside the element becomes a paragraph break, and inner tags are dropped. Blank
    // content counts as absent, as does a self-closed element, and the closing tag must match in
    // prefix and letter case.
    EXPECT_EQ(xml_element_text("<dc:title>第一行\n第二行</dc:title>", "dc:title"), "第一行\n\n第二行");
    EXPECT_EQ(xml_element_text("<dc:title id=\"t\"> <b>粗</b> </dc:title>", "dc:title"), "粗");
    EXPECT_EQ(xml_element_text("<dc:title>   </dc:title>", "dc:title"), std::nullopt);
    EXPECT_EQ(xml_element_text("<title>x</title>", "dc:title"), std::nullopt);
    EXPECT_EQ(xml_element_text("<dc:title>x</DC:TITLE>", "dc:title"), std::nullopt);
    EXPECT_EQ(xml_element_text("<dc:title/>", "dc:title"), std::nullopt);

    // The whole tag name must match, so itemref is not taken for item, and a tag that is never
    // closed is left out.
    EXPECT_EQ(xml_find_tags(R"(<item id="a"/><itemref idref="a"/><item id="b" )", "item"),
        (std::vector<std::string> { R"(<item id="a"/>)" }));
    // A prefix is ignored up to its last colon, even x:y: or an empty one, but letter case counts
    // and closing tags are not returned.
    EXPECT_EQ(xml_find_tags(R"(<opf:item id="a"/><x:y:item id="b"></opf:item><opf:items/><Item/><item>)", "item"),
        (std::vector<std::string> { R"(<opf:item id="a"/>)", R"(<x:y:item id="b">)", "<item>" }));
    EXPECT_EQ(xml_find_tags("<itemref\nidref=\"a\"/><:itemref/>", "itemref"),
        (std::vector<std::string> { "<itemref\nidref=\"a\"/>", "<:itemref/>" }));
    EXPECT_EQ(xml_find_tags("no tags", "item"), std::vector<std::string> {});
    EXPECT_EQ(xml_find_tags("<item", "item"), std::vector<std::string> {});
}

namespace {

// One book shape met in published EPUBs: its archive, and the chapters (title, text) it must read as, or the error.
struct ShapeCase {
    char const* what;
    std::vector<File> files;
    Chapters chapters;
    std::string error {};
};

// An empty error means that the book must read. The cases reuse one file name, so each archive
// replaces the one before. A failed ASSERT leaves this helper and skips the rest of its table, but
// the calling test carries on.
void check_shapes(std::vector<ShapeCase> const& cases)
{
    TempDir dir;
    for (auto const& c : cases) {
        auto path = write_epub(dir, "shape.epub", c.files);
        auto book = read_epub_book(path, path);
        if (!c.error.empty()) {
            ASSERT_FALSE(book) << c.what;
            EXPECT_EQ(book.error(), c.error) << c.what;
            continue;
        }
        ASSERT_TRUE(book) << c.what << ": " << book.error();
        EXPECT_EQ(titles_and_texts(*book), c.chapters) << c.what;
    }
}

// The first list is taken by value, so the caller's own list stays unchanged, and the extra
// entries land after the package.
std::vector<File> with_files(std::vector<File> files, std::vector<File> const& more)
{
    files.insert(files.end(), more.begin(), more.end());
    return files;
}

// A package document written the way some authoring tools write it: every element with the "opf:" prefix.
std::string prefixed_package(std::string_view manifest, std::string_view spine)
{
    return R"(<?xml version="1.0"?><opf:package xmlns:opf="http://www.idpf.org/2007/opf" version="2.0">)"
           R"(<opf:metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:title>前缀</dc:title></opf:metadata>)"
           "<opf:manifest>"
        + std::string(manifest) + "</opf:manifest><opf:spine toc=\"ncx\">" + std::string(spine)
        + "</opf:spine></opf:package>";
}

} // namespace

TEST(EpubShapes, PrefixedPackageElements)
{
    std::string const prefixed_container
        = R"(<?xml version="1.0"?><ocf:container xmlns:ocf="urn:oasis:names:tc:opendocument:xmlns:container">)"
          R"(<ocf:rootfiles><ocf:rootfile full-path="OPS/book.opf" media-type="application/oebps-package+xml"/>)"
          "</ocf:rootfiles></ocf:container>";
    // The first spine lists c2 before c1, the reverse of the manifest, and the chapters must
    // follow the spine. The second case puts href before id and uses closing tags instead of
    // self-closed ones; its page is looked up under OPS, the package's folder.
    check_shapes({
        { "opf: prefix on package, item and itemref",
            with_files(base_files("content.opf",
                           prefixed_package(R"(<opf:item id="c1" href="c1.xhtml" media-type="application/xhtml+xml"/>)"
                                            R"(<opf:item id="c2" href="c2.xhtml" media-type="application/xhtml+xml"/>)",
                               R"(<opf:itemref idref="c2"/><opf:itemref idref="c1" linear="yes"/>)")),
                { { "c1.xhtml", page("<h1>一</h1><p>甲</p>") }, { "c2.xhtml", page("<p>乙</p>") } }),
            { { "", "乙" }, { "一", "一\n\n甲" } } },
        { "prefixed container and package",
            { { "mimetype", "application/epub+zip", ZipMethod::Stored },
                { "META-INF/container.xml", prefixed_container },
                { "OPS/book.opf",
                    prefixed_package(
                        R"(<opf:item href="t.xhtml" id="t" media-type="application/xhtml+xml"></opf:item>)",
                        R"(<opf:itemref idref="t"></opf:itemref>)") },
                { "OPS/t.xhtml", page("<p>正文</p>") } },
            { { "", "正文" } } },
    });
}

TEST(EpubShapes, HrefsWithDotSegments)
{
    // Hrefs are resolved against OEBPS: ../title.html is title.html, and
    // ./Text/../../notes/n%201.xhtml climbs to the root and ends at notes/n 1.xhtml. The last two
    // climb above the root and are passed over. Entries with their names do exist at the root, so
    // a resolver that merely stopped at the top would add two chapters and fail here.
    check_shapes({
        { "pages beside and above the package's folder",
            with_files(base_files("OEBPS/content.opf",
                           package("",
                               {
                                   { "title", "../title.html" },
                                   { "c1", "Text/../Text/./c1.xhtml" },
                                   { "note", "./Text/../../notes/n%201.xhtml" },
                                   { "out", "../../outside.xhtml" },
                                   { "deep", "Text/../../../x.xhtml" },
                               },
                               { "title", "c1", "note", "out", "deep" })),
                {
                    { "title.html", page("<h1>书名</h1><p>版权所有</p>") },
                    { "OEBPS/Text/c1.xhtml", page("<p>正文</p>") },
                    { "notes/n 1.xhtml", page("<p>注释</p>") },
                    { "outside.xhtml", page("<p>越界</p>") },
                    { "x.xhtml", page("<p>越界</p>") },
                }),
            { { "书名", "书名\n\n版权所有" }, { "", "正文" }, { "", "注释" } } },
    });
}

TEST(EpubShapes, OnlyMarkupInTheReadingOrderIsRead)
{
    std::string jpeg = "\xFF\xD8\xFF\xE0";
    // 7919 is odd, so the low byte of its multiples runs through all 256 values, 16 times over
    // these 4,096 bytes. Angle brackets and NUL are among them, so reading an image as markup
    // would disturb the result.
    for (int i = 0; i < 4096; ++i)
        jpeg.push_back(static_cast<char>((i * 7919) & 0xFF));
    std::string const svg = R"(<svg xmlns="http://www.w3.org/2000/svg"><text>图</text></svg>)";
    // The media type decides: JPEG, PNG and CSS items are skipped although the archive holds them,
    // while SVG, text/html, XHTML in capitals and an item without a type are read. If the spine
    // has nothing but images, the book is refused as empty.
    check_shapes({
        { "image spine items between pages",
            with_files(base_files("content.opf",
                           package("",
                               {
                                   { "cover", "cover.jpg", "image/jpeg" },
                                   { "c1", "c1.xhtml" },
                                   { "plate", "plate.png", "image/png" },
                                   { "map", "map.svg", "image/svg+xml" },
                                   { "c2", "c2.html", "text/html" },
                                   { "c3", "c3.xhtml", "APPLICATION/XHTML+XML" },
                                   { "c4", "c4.xhtml", "" },
                                   { "css", "s.css", "text/css" },
                               },
                               { "cover", "c1", "plate", "map", "c2", "c3", "c4", "css" })),
                {
                    { "cover.jpg", jpeg },
                    { "plate.png", "\x89PNG\r\n\x1A\n" + jpeg },
                    { "map.svg", svg },
                    { "s.css", "p { color: red }" },
                    { "c1.xhtml", page("<p>一</p>") },
                    { "c2.html", page("<p>二</p>") },
                    { "c3.xhtml", page("<p>三</p>") },
                    { "c4.xhtml", page("<p>四</p>") },
                }),
            { { "", "一" }, { "", "图" }, { "", "二" }, { "", "三" }, { "", "四" } } },
        { "a book of images only",
            with_files(base_files("content.opf",
                           package("", { { "p1", "p1.jpg", "image/jpeg" }, { "p2", "p2.jpg", "image/jpeg" } },
                               { "p1", "p2" })),
                { { "p1.jpg", jpeg }, { "p2.jpg", jpeg } }),
            {}, EMPTY_ERROR },
    });
}

// Books whose pages are SVG documents carry their prose in text elements; a picture-only SVG page is passed over
// like any image.
TEST(EpubShapes, SvgPagesAreReadForTheirText)
{
    // The bold tspan continues its line, while the one that moves down by dy begins a new
    // paragraph. The newline and spaces inside the first placed tspan must shrink to one space;
    // they stand in an ordinary literal because a raw one would not turn \n into a line break.
    // Title and desc are no part of the text, but the CDATA content is.
    std::string const first
        = R"(<?xml version="1.0" encoding="utf-8"?><svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 600 800">)"
          R"(<title>第一页的图</title><rect width="600" height="800"/>)"
          R"(<text x="10" y="20">第一章 <tspan font-weight="bold">风起</tspan></text>)"
          R"(<text x="10" y="40"><tspan x="10" y="40">河面上)"
          "\n    "
          R"(起了风，</tspan>)"
          R"(<tspan x="10" dy="20">渡船&amp;人&#x3002;</tspan></text>)"
          R"(<text><desc>说明</desc>尾<![CDATA[声]]></text></svg>)";
    std::string const second
        = R"(<svg xmlns="http://www.w3.org/2000/svg"><svg:text xmlns:svg="http://www.w3.org/2000/svg">)"
          R"(第二页</svg:text></svg>)";
    std::string const picture = R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink">)"
                                R"(<image xlink:href="p.png" width="600" height="800"/></svg>)";
    // The second page's type is in capitals and has a charset parameter, and its text element
    // carries a prefix; both must still be recognised. The first page gets an empty chapter title
    // although the SVG has a title element.
    check_shapes({
        { "svg pages",
            with_files(base_files("content.opf",
                           package("",
                               {
                                   { "p1", "p1.svg", "image/svg+xml" },
                                   { "p2", "p2.svg", "IMAGE/SVG+XML; charset=utf-8" },
                                   { "p3", "p3.svg", "image/svg+xml" },
                               },
                               { "p1", "p2", "p3" })),
                { { "p1.svg", first }, { "p2.svg", second }, { "p3.svg", picture } }),
            { { "", "第一章 风起\n\n河面上 起了风，\n\n渡船&人。\n\n尾声" }, { "", "第二页" } } },
        { "a book of picture-only svg pages",
            with_files(base_files("content.opf", package("", { { "p3", "p3.svg", "image/svg+xml" } }, { "p3" })),
                { { "p3.svg", picture } }),
            {}, EMPTY_ERROR },
    });
}

// A page as LibreOffice writes SVG (a PDF page opened in Draw and exported): embedded fonts whose glyphs carry
// characters in attributes, a document type declaration, and one text element a line, its words three tspans deep.
TEST(EpubShapes, AnSvgPageFromLibreOfficeReadsItsLines)
{
    // The sample is read from the source tree when the test runs, so the built program alone is
    // not enough.
    auto const svg
        = read_text(std::filesystem::path(QUILL_SOURCE_DIR) / "tests/reading/samples/journey-page.libreoffice.svg");
    // A text element becomes a paragraph of its own even where the sentence runs on, as it does
    // from the second line to the third.
    std::string const lines
        = "第一回　靈根孕育源流出　心性修持大道生\n\n"
          "詩曰：混沌未分天地亂，茫茫渺渺無人見。自從盤古破鴻濛，開闢從茲清濁辨。覆載群生仰至仁，發明萬物皆\n\n"
          "成善。欲知造化會元功，須看西遊釋厄傳。\n\n"
          "Rocks & rivers: <the> first \"chapter\".";
    // Converting the page directly first helps to place a failure: if just the case below fails,
    // the cause lies in reading the archive or choosing the converter.
    EXPECT_EQ(epub_svg_to_text(svg), lines);
    check_shapes({
        { "a LibreOffice svg page",
            with_files(base_files("content.opf", package("", { { "p1", "p1.svg", "image/svg+xml" } }, { "p1" })),
                { { "p1.svg", svg } }),
            { { "", lines } } },
    });
}

TEST(EpubShapes, TheHeadIsNoPartOfTheText)
{
    auto titled = [](std::string_view body) {
        return R"(<?xml version="1.0" encoding="utf-8"?><!DOCTYPE html><html xmlns="http://www.w3.org/1999/xhtml">)"
               "\n<head>\n  <title>山城夜雨</title>\n  <meta charset=\"utf-8\"/>\n"
               R"(  <link rel="stylesheet" type="text/css" href="../Styles/style.css"/>)"
               "\n</head>\n<body class=\"calibre\">\n"
            + std::string(body) + "\n</body>\n</html>\n";
    };
    // If the head were read, the chapters would begin with 山城夜雨, the cover would turn into a
    // chapter holding just that title, and the image-only book would pass for a readable one.
    // Chapter titles come from the h2 elements.
    check_shapes({
        { "every page carries the book's title in its head",
            with_files(base_files("OEBPS/content.opf",
                           package("<dc:title>山城夜雨</dc:title>",
                               { { "cover", "cover.xhtml" }, { "c1", "c1.xhtml" }, { "c2", "c2.xhtml" } },
                               { "cover", "c1", "c2" })),
                {
                    { "OEBPS/cover.xhtml", titled(R"(<div class="cover"><img src="cover.jpg" alt=""/></div>)") },
                    { "OEBPS/c1.xhtml", titled("<h2>第一章 夜雨</h2>\n<p>那年秋天，雨下得特别久。</p>") },
                    { "OEBPS/c2.xhtml", titled("<h2>第二章 客人</h2>\n<p>一个披着蓑衣的人影。</p>") },
                }),
            { { "第一章 夜雨", "第一章 夜雨\n\n那年秋天，雨下得特别久。" },
                { "第二章 客人", "第二章 客人\n\n一个披着蓑衣的人影。" } } },
        { "an image-only book whose pages are titled",
            with_files(
                base_files("content.opf", package("", { { "p1", "p1.xhtml" }, { "p2", "p2.xhtml" } }, { "p1", "p2" })),
                {
                    { "p1.xhtml", titled(R"(<svg><image xlink:href="p1.jpg"/></svg>)") },
                    { "p2.xhtml", titled(R"(<div><img src="p2.jpg"/></div>)") },
                }),
            {}, EMPTY_ERROR },
    });
}

TEST(EpubShapes, EntityHeavyXhtml)
{
    std::string const xhtml11
        = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.1//EN\" "
          "\"http://www.w3.org/TR/xhtml11/DTD/xhtml11.dtd\">\n<html xmlns=\"http://www.w3.org/1999/xhtml\"><head>"
          "<title>The Winter at Saint-&Eacute;loi</title></head><body>\n"
          "<h1 class=\"chapter\">Chapter&nbsp;I</h1>\n"
          "<p>Madame Lef&egrave;vre kept the caf&eacute; &mdash; &ldquo;the only one,&rdquo; she&rsquo;d "
          "say&hellip;</p>\n"
          "<p>&laquo;&#160;Encore&#xA0;?&nbsp;&raquo; &copy;&#8201;1921 &amp; &lt;not a tag&gt;</p>\n"
          "</body></html>";
    check_shapes({
        { "an EPUB 2 page full of HTML entities",
            with_files(base_files("OEBPS/content.opf", package("", { { "c1", "c1.xhtml" } }, { "c1" })),
                { { "OEBPS/c1.xhtml", xhtml11 } }),
            { { "Chapter I",
                "Chapter I\n\nMadame Lefèvre kept the café — “the only one,” she’d say…\n\n« Encore ? » ©\u20091921 "
                "& "
                "<not a tag>" } } },
    });
}

TEST(EpubShapes, CommentsHoldingMarkup)
{
    // The first comment holds an h1 of its own, which must not become the title. The second spans
    // two paragraphs and a line break, and the third touches its neighbours without blanks. A
    // comment that ended too early would let old text in, and one that ended too late would
    // swallow 新稿 or 完.
    check_shapes({
        { "an editor's commented-out paragraphs",
            with_files(base_files("content.opf", package("", { { "c1", "c1.xhtml" } }, { "c1" })),
                { { "c1.xhtml",
                    page("<!-- <h1>旧标题</h1> -->\n<h1>第一章</h1>\n<!-- <p>旧稿：删去的一段。</p>\n<p>又删一段</p> "
                         "-->\n<p>新稿。</p>"
                         "<!--<p>又一段</p>--><p>完。</p>") } }),
            { { "第一章", "第一章\n\n新稿。\n\n完。" } } },
    });
}
