// One table of hostile files against every reader of a file from outside: books (EPUB, plain text, Markdown), office
// files and pictures. Each file is small, or cheap to make, and shaped to make its reader work or build without end:
// quadratic scans, line and record floods, repeated reads, escaping expansion, lying and declared sizes, deep
// nesting, one huge line. Each is read in a child process that reports its own peak memory (its high-water mark,
// reset as it starts) and what it answered: every case is answered or refused, within 512 MB and a bounded answer.
// No case is timed; the time figures live in bench/.

#include "common/Zip.h"
#include "office/Office.h"
#include "reading/Epub.h"
#include "reading/TextBook.h"
#include "support/TestSupport.h"
#include "workbench/thumb/Thumbnail.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

using namespace Quill;
using namespace Quill::Testing;
namespace fs = std::filesystem;

namespace {

enum class Reader {
    Book,
    Docx,
    Pptx,
    Xlsx,
    Thumbnail,
};

struct Outcome {
    bool answered { false };
    // What the person receives: chapter titles and texts, the preview's JSON, the data URL.
    std::uint64_t answer_bytes { 0 };
    // The largest chapter of a book.
    std::uint64_t largest_chapter { 0 };
    std::uint64_t peak_kib { 0 };
    std::string refusal;
};

template<typename Read>
Result<JsonText> office_answer(Read read)
{
    OfficeOpenResult result;
    result.doc = TRY(read());
    return office_json_text(result);
}

Outcome read_here(Reader reader, fs::path const& path, fs::path const& cache)
{
    Outcome outcome;
    if (reader == Reader::Book) {
        auto book = import_book_file(path, path);
        if (!book) {
            outcome.refusal = book.error();
            return outcome;
        }
        outcome.answered = true;
        for (auto const& chapter : book->chapters) {
            outcome.answer_bytes += chapter.title.size() + chapter.text.size();
            outcome.largest_chapter = std::max<std::uint64_t>(outcome.largest_chapter, chapter.text.size());
        }
        return outcome;
    }
    if (reader == Reader::Thumbnail) {
        auto thumb = make_thumbnail(cache, path.string(), 320);
        if (!thumb) {
            outcome.refusal = thumb.error().to_string();
            return outcome;
        }
        outcome.answered = true;
        outcome.answer_bytes = thumb->data_url.size();
        return outcome;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    auto answer = reader == Reader::Docx ? office_answer([&] { return extract_docx_text(fd); })
        : reader == Reader::Pptx         ? office_answer([&] { return extract_pptx(fd); })
                                         : office_answer([&] { return extract_xlsx(fd); });
    if (!answer) {
        outcome.refusal = answer.error();
        return outcome;
    }
    outcome.answered = true;
    outcome.answer_bytes = answer->text.size();
    return outcome;
}

// Reads in a child; a child that dies (an exception, the kernel's OOM killer) reports nothing and fails the case.
std::optional<Outcome> read_in_child(Reader reader, fs::path const& path, fs::path const& cache, std::string& failure)
{
    int ends[2];
    if (::pipe(ends) != 0) {
        failure = "pipe failed";
        return std::nullopt;
    }
    pid_t child = ::fork();
    if (child < 0) {
        failure = "fork failed";
        return std::nullopt;
    }
    if (child == 0) {
        ::close(ends[0]);
        // The high-water mark restarts from what the child holds now: the parent's past does not count.
        {
            std::ofstream clear("/proc/self/clear_refs");
            clear << "5";
        }
        auto outcome = read_here(reader, path, cache);
        auto report = fmt::format("{} {} {} {}\n{}", outcome.answered ? 1 : 0, outcome.answer_bytes,
            outcome.largest_chapter, process_status_kib("VmHWM"), outcome.refusal.substr(0, 600));
        std::size_t written = 0;
        while (written < report.size()) {
            auto wrote = ::write(ends[1], report.data() + written, report.size() - written);
            if (wrote <= 0)
                break;
            written += static_cast<std::size_t>(wrote);
        }
        ::_exit(0);
    }
    ::close(ends[1]);
    std::string report;
    char buffer[4096];
    while (true) {
        auto got = ::read(ends[0], buffer, sizeof buffer);
        if (got <= 0)
            break;
        report.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || report.empty()) {
        failure = fmt::format("the child ended without a report (status {:#x})", status);
        return std::nullopt;
    }
    Outcome outcome;
    auto newline = report.find('\n');
    int answered = 0;
    unsigned long long answer_bytes = 0, largest = 0, peak = 0;
    std::sscanf(report.substr(0, newline).c_str(), "%d %llu %llu %llu", &answered, &answer_bytes, &largest, &peak);
    outcome.answered = answered != 0;
    outcome.answer_bytes = answer_bytes;
    outcome.largest_chapter = largest;
    outcome.peak_kib = peak;
    outcome.refusal = newline == std::string::npos ? std::string() : report.substr(newline + 1);
    return outcome;
}

// --- files ---

using Parts = std::vector<std::pair<std::string, std::string>>;

std::string zip_of(Parts const& parts, ZipMethod method = ZipMethod::Deflate)
{
    ZipWriter writer(0);
    for (auto const& [name, data] : parts)
        EXPECT_TRUE(writer.add(name, data, method)) << name;
    return *writer.finish();
}

// An EPUB whose manifest lists `pages` (the id is the entry's name) and whose spine names `spine` in order; `extra`
// goes at the end of the package document.
std::string epub(Parts pages, std::vector<std::string> const& spine, std::string const& extra = {})
{
    std::string manifest;
    std::string references;
    for (auto const& [name, page] : pages)
        manifest += fmt::format(R"(<item id="{0}" href="{0}" media-type="application/xhtml+xml"/>)", name);
    for (auto const& id : spine)
        references += fmt::format(R"(<itemref idref="{}"/>)", id);
    pages.emplace_back("META-INF/container.xml",
        R"(<container><rootfiles><rootfile full-path="content.opf"/></rootfiles></container>)");
    pages.emplace_back("content.opf",
        "<package><metadata><dc:title>书</dc:title></metadata><manifest>" + manifest + "</manifest><spine>" + references
            + "</spine>" + extra + "</package>");
    return zip_of(pages);
}

std::string page(std::string const& body)
{
    return "<?xml version=\"1.0\"?><html><head><title>页</title></head><body>" + body + "</body></html>";
}

std::string word(std::string const& body)
{
    return zip_of({ { "word/document.xml",
        "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" + body
            + "</w:body></w:document>" } });
}

// The declared uncompressed size of one entry, in its central record and its local header.
std::string with_declared_size(std::string archive, std::string const& entry, std::uint32_t size)
{
    auto get = [&](std::size_t at, int bytes) {
        std::uint32_t value = 0;
        for (int index = bytes - 1; index >= 0; --index)
            value = (value << 8) | static_cast<unsigned char>(archive[at + index]);
        return value;
    };
    auto put = [&](std::size_t at, std::uint32_t value) {
        for (int index = 0; index < 4; ++index)
            archive[at + index] = static_cast<char>((value >> (8 * index)) & 0xff);
    };
    for (auto at = archive.find("PK\x01\x02"); at != std::string::npos; at = archive.find("PK\x01\x02", at + 4)) {
        if (archive.compare(at + 46, get(at + 28, 2), entry) != 0)
            continue;
        put(at + 24, size);
        put(get(at + 42, 4) + 22, size);
    }
    return archive;
}

// A progressive JPEG of a gradient whose last scan is written `repeats` more times: each repeat makes a decoder pass
// over the whole picture again, and the file grows by one small scan.
std::string progressive_jpeg(int side, std::size_t repeats)
{
    std::vector<unsigned char> pixels;
    pixels.reserve(std::size_t(side) * side * 3);
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            for (int channel = 0; channel < 3; ++channel)
                pixels.push_back(static_cast<unsigned char>((x / 8 + y / 8 + channel * 40) & 0xff));
        }
    }
    tjhandle encoder = tjInitCompress();
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    int done = tjCompress2(
        encoder, pixels.data(), side, 0, side, TJPF_RGB, &buffer, &size, TJSAMP_420, 85, TJFLAG_PROGRESSIVE);
    std::string bytes = done == 0 ? std::string(reinterpret_cast<char const*>(buffer), size) : std::string();
    tjFree(buffer);
    tjDestroy(encoder);
    // The last scan: from the last start-of-scan marker to the end-of-image marker.
    auto last = bytes.rfind("\xFF\xDA");
    auto end = bytes.size() - 2;
    EXPECT_TRUE(last != std::string::npos && bytes.substr(end) == "\xFF\xD9");
    std::string scan = bytes.substr(last, end - last);
    std::string bomb = bytes.substr(0, end);
    for (std::size_t index = 0; index < repeats; ++index)
        bomb += scan;
    return bomb + "\xFF\xD9";
}

// A GIF of a side × side canvas drawn as `frames` frames of one pixel each.
std::string gif_of_frames(std::uint16_t side, std::size_t frames)
{
    auto sixteen = [](std::uint16_t value) { return std::string { char(value & 0xff), char(value >> 8) }; };
    std::string gif = "GIF89a" + sixteen(side) + sixteen(side) + std::string("\xF0\0\0\0\0\0\xFF\xFF\xFF", 9);
    for (std::size_t index = 0; index < frames; ++index) {
        gif += std::string("\x21\xF9\x04\x04\0\0\0\0", 8);
        gif += "\x2C" + sixteen(std::uint16_t(index % side)) + sixteen(std::uint16_t(index / side % side)) + sixteen(1)
            + sixteen(1) + std::string(1, '\0');
        gif += std::string("\x02\x02\x44\x01\0", 5);
    }
    return gif + "\x3B";
}

// An animated WebP of a side × side canvas drawn as `frames` frames of one lossless pixel each: a loader that
// composes every frame on its own canvas holds frames × side² × 4 bytes for a file of a few hundred bytes.
std::string webp_of_frames(std::uint32_t side, std::size_t frames)
{
    auto bytes = [](std::uint32_t value, int count) {
        std::string out;
        for (int index = 0; index < count; ++index)
            out.push_back(char((value >> (8 * index)) & 0xff));
        return out;
    };
    auto chunk = [&](std::string_view type, std::string data) {
        auto size = std::uint32_t(data.size());
        if (data.size() % 2)
            data.push_back('\0');
        return std::string(type) + bytes(size, 4) + data;
    };
    // A 1 × 1 lossless picture.
    std::string const pixel("\x2f\0\0\0\x10\x07\x10\x11\x11\x88\x88\xfe\x07", 13);
    std::string body = chunk("VP8X", "\x12" + bytes(0, 3) + bytes(side - 1, 3) + bytes(side - 1, 3))
        + chunk("ANIM", bytes(0, 4) + bytes(0, 2));
    for (std::size_t index = 0; index < frames; ++index)
        body += chunk(
            "ANMF", bytes(0, 3) + bytes(0, 3) + bytes(0, 3) + bytes(0, 3) + bytes(1, 3) + '\0' + chunk("VP8L", pixel));
    return "RIFF" + bytes(std::uint32_t(body.size() + 4), 4) + "WEBP" + body;
}

struct Case {
    char const* file;
    Reader reader;
    std::function<std::string()> content;
    // Empty: the case must be answered. Otherwise a piece of the refusal it must get.
    std::string refusal;
    // The most the answer may hold, in bytes.
    std::uint64_t answer_limit { 80ull << 20 };
};

constexpr std::uint64_t PEAK_LIMIT_KIB = 512 * 1024;
// Past this a chapter is cut; in bytes, at most four per code point.
constexpr std::uint64_t CHAPTER_LIMIT = LONG_CHAPTER_CHARS * 4;

} // namespace

TEST(HostileReaders, EveryShapeIsAnsweredOrRefusedWithinItsBounds)
{
    TempDir dir;
    auto const megabytes = [](std::size_t count) { return std::size_t(count) << 20; };
    Case const cases[] = {
        // Quadratic scans: every "<" of a page or package without one closed tag.
        { "open-tags-page.epub", Reader::Book,
            [] {
                return epub({ { "a.xhtml", repeated("<a", 100'000) } }, { "a.xhtml" });
            },
            "reading.empty" },
        { "open-tags-package.epub", Reader::Book,
            [] {
                return epub({ { "a.xhtml", page("<p>正文</p>") } }, { "a.xhtml" }, repeated("<a", 100'000));
            },
            {} },
        { "open-tags-body.epub", Reader::Book,
            [] {
                return epub({ { "a.xhtml", "<body><p>正文</p>" + repeated("</a", 100'000) } }, { "a.xhtml" });
            },
            {} },
        // Line floods: tens of millions of empty lines.
        { "newlines.txt", Reader::Book, [&] { return std::string(megabytes(60), '\n'); }, {} },
        { "newlines.epub", Reader::Book,
            [&] {
                return epub(
                    { { "a.xhtml", page("<p>" + std::string(megabytes(60), '\n') + "正文</p>") } }, { "a.xhtml" });
            },
            {} },
        { "crlf.md", Reader::Book, [] { return repeated("a\r\n", 10'000'000); }, {} },
        // One huge line: cut into parts, never one chapter of tens of megabytes.
        { "one-line.txt", Reader::Book, [&] { return std::string(megabytes(60), 'x'); }, {} },
        { "one-line-in-a-chapter.txt", Reader::Book,
            [&] { return "第一章\n" + repeated("字", megabytes(10)) + "\n第二章\n短\n"; }, {} },
        { "headings-only.md", Reader::Book, [] { return repeated("# 第\n", 10'000'000); }, {} },
        // Line ends the line walk does not split at: one line of tens of megabytes each.
        { "cr-only.txt", Reader::Book, [] { return repeated("a\r", 30'000'000); }, {} },
        { "line-separators.txt", Reader::Book, [] { return repeated("a\u2028", 15'000'000); }, {} },
        // Character references, each a four-byte character once decoded.
        { "references.epub", Reader::Book,
            [] {
                return epub({ { "a.xhtml", page("<p>" + repeated("&#x1F600;", 5'000'000) + "</p>") } }, { "a.xhtml" });
            },
            {} },
        { "cdata.epub", Reader::Book,
            [] {
                return epub({ { "a.xhtml", page(repeated("<![CDATA[<a]]>", 3'000'000)) } }, { "a.xhtml" });
            },
            "reading.empty" },
        // Record floods.
        { "chapter-flood.txt", Reader::Book, [] { return repeated("第1章\nx\n", 5'000'000); }, {} },
        { "spine-flood.epub", Reader::Book,
            [] {
                return epub({ { "a.xhtml", page("<p>一页</p>") } }, std::vector<std::string>(1'100'000, "a.xhtml"));
            },
            "条目超过 1000000 个" },
        { "paragraph-flood.docx", Reader::Docx, [] { return word(repeated("<w:p/>", 2'000'000)); },
            "条目超过 1000000 个" },
        { "text-flood.pptx", Reader::Pptx,
            [] {
                return zip_of({ { "ppt/slides/slide1.xml", "<p:sld>" + repeated("<a:t/>", 1'100'000) + "</p:sld>" } });
            },
            "条目超过 1000000 个" },
        // Repeated reads: one page or slide named over and over.
        { "repeated-page.epub", Reader::Book,
            [&] {
                return epub({ { "a.xhtml", page(repeated("<p>同一页</p>", megabytes(1) / 14)) } },
                    std::vector<std::string>(600, "a.xhtml"));
            },
            "解压后总量超过 512 MiB" },
        { "long-href.epub", Reader::Book,
            [] {
                // One manifest item whose address is a megabyte long, named by the spine 500 times: each naming
                // is a page to read, so the address would be held a thousand times over.
                auto package = "<package><manifest><item id=\"a\" href=\"" + std::string(1u << 20, 'x')
                    + "\" media-type=\"application/xhtml+xml\"/></manifest><spine>"
                    + repeated("<itemref idref=\"a\"/>", 500) + "</spine></package>";
                return zip_of(
                    { { "META-INF/container.xml",
                          R"(<container><rootfiles><rootfile full-path="content.opf"/></rootfiles></container>)" },
                        { "content.opf", package } });
            },
            "正文超过 64 MiB" },
        { "repeated-slide.pptx", Reader::Pptx,
            [] {
                ZipWriter writer(0);
                for (int index = 0; index < 65'534; ++index)
                    (void)writer.add("ppt/slides/slide1.xml", "<p:sld><a:t>同一张</a:t></p:sld>", ZipMethod::Stored);
                return *writer.finish();
            },
            {}, 1000 },
        { "scan-bomb.jpg", Reader::Thumbnail, [] { return progressive_jpeg(1024, 2000); }, "scans" },
        { "frames.gif", Reader::Thumbnail, [] { return gif_of_frames(2000, 100'000); }, "frames" },
        { "few-frames.gif", Reader::Thumbnail, [] { return gif_of_frames(2000, 1000); }, {} },
        { "frames.webp", Reader::Thumbnail, [] { return webp_of_frames(4000, 12); }, "frames" },
        { "few-frames.webp", Reader::Thumbnail, [] { return webp_of_frames(400, 20); }, {} },
        { "repeated-scans.jpg", Reader::Thumbnail, [] { return progressive_jpeg(1024, 60); }, "解不开这张图" },
        // Escaping: a control character takes six bytes in the answer.
        { "control-characters.docx", Reader::Docx,
            [&] { return word("<w:p><w:r><w:t>" + std::string(megabytes(12), '\x01') + "</w:t></w:r></w:p>"); },
            "文字超过 64 MiB" },
        { "quotes.xlsx", Reader::Xlsx,
            [&] {
                return zip_of(
                    { { "xl/sharedStrings.xml", "<sst><si><t>" + std::string(megabytes(40), '"') + "</t></si></sst>" },
                        { "xl/worksheets/sheet1.xml",
                            "<worksheet><sheetData><row><c r=\"A1\" "
                            "t=\"s\"><v>0</v></c></row></sheetData></worksheet>" } });
            },
            "文字超过 64 MiB", {} },
        // Lying and declared sizes.
        { "declared-pages.epub", Reader::Book,
            [] {
                Parts pages;
                std::vector<std::string> spine;
                for (int index = 0; index < 9; ++index) {
                    spine.push_back(fmt::format("p{}.xhtml", index));
                    pages.emplace_back(spine.back(), page("<p>短</p>"));
                }
                auto archive = epub(pages, spine);
                for (auto const& name : spine)
                    archive = with_declared_size(std::move(archive), name, 60u << 20);
                return archive;
            },
            "解压后总量超过 512 MiB" },
        { "long-page.epub", Reader::Book,
            [&] {
                return epub({ { "a.xhtml", page("<p>" + std::string(megabytes(40), 'x') + "</p>") } }, { "a.xhtml" });
            },
            {} },
        { "long-pages.epub", Reader::Book,
            [&] {
                auto text = page("<p>" + std::string(megabytes(40), 'x') + "</p>");
                return epub({ { "a.xhtml", text }, { "b.xhtml", text } }, { "a.xhtml", "b.xhtml" });
            },
            "正文超过 64 MiB" },
        { "lying-size.docx", Reader::Docx,
            [] { return with_declared_size(word("<w:p><w:r><w:t>正文</w:t></w:r></w:p>"), "word/document.xml", 10); },
            "读不出这个 docx 里的 word/document.xml" },
        // Deep nesting.
        { "deep-page.epub", Reader::Book,
            [] {
                return epub(
                    { { "a.xhtml", page(repeated("<div>", 1'000'000) + "深" + repeated("</div>", 1'000'000)) } },
                    { "a.xhtml" });
            },
            {} },
        { "deep.docx", Reader::Docx, [] { return word(repeated("<w:x>", 10'000) + repeated("</w:x>", 10'000)); },
            "嵌套" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.file);
        auto path = dir / c.file;
        write_text(path, c.content());
        auto const size = fs::file_size(path);
        std::string failure;
        auto outcome = read_in_child(c.reader, path, dir / "thumbs", failure);
        fs::remove(path);
        ASSERT_TRUE(outcome) << failure;
        EXPECT_LT(outcome->peak_kib, PEAK_LIMIT_KIB);
        EXPECT_LE(outcome->answer_bytes, c.answer_limit);
        EXPECT_LE(outcome->largest_chapter, CHAPTER_LIMIT);
        if (c.refusal.empty())
            EXPECT_TRUE(outcome->answered) << outcome->refusal;
        else
            EXPECT_NE(outcome->refusal.find(c.refusal), std::string::npos) << outcome->refusal;
        std::printf("%-28s %10llu bytes, %s peak %llu MiB, answer %llu bytes\n", c.file,
            static_cast<unsigned long long>(size), outcome->answered ? "answered" : "refused ",
            static_cast<unsigned long long>(outcome->peak_kib >> 10),
            static_cast<unsigned long long>(outcome->answer_bytes));
    }
}

// A book made by a real producer (pandoc, from Markdown) reads as it always has: one chapter per page, titled by
// its heading, paragraphs apart; and a text book of the same chapters the same way.
TEST(HostileReaders, OrdinaryBooksReadAsBefore)
{
    TempDir dir;
    std::string markdown = "---\ntitle: 山中\nauthor: 某人\nlang: zh\n---\n\n";
    std::string text = "山中\n作者：某人\n\n";
    for (int chapter = 1; chapter <= 3; ++chapter) {
        markdown += fmt::format("# 第{}章\n\n", chapter);
        text += fmt::format("第{}章\n", chapter);
        for (int paragraph = 1; paragraph <= 4; ++paragraph) {
            auto line = fmt::format("其{}之{}：空山新雨后，天气晚来秋。", chapter, paragraph);
            markdown += line + "\n\n";
            text += line + "\n";
        }
    }
    write_text(dir / "book.md", markdown);
    auto command = fmt::format("pandoc '{}' -o '{}' 2>&1", (dir / "book.md").string(), (dir / "book.epub").string());
    ASSERT_EQ(std::system(command.c_str()), 0) << command << ": pandoc (scripts/deps) is needed";

    auto book = import_book_file(dir / "book.epub", dir / "book.epub");
    ASSERT_TRUE(book) << book.error();
    EXPECT_EQ(book->title, "山中");
    EXPECT_EQ(book->author, "某人");
    std::vector<ParsedChapter> chapters;
    for (auto const& chapter : book->chapters) {
        if (chapter.title.starts_with("第"))
            chapters.push_back(chapter);
    }
    ASSERT_EQ(chapters.size(), 3u);
    EXPECT_EQ(chapters[1].title, "第2章");
    EXPECT_EQ(chapters[1].text,
        "第2章\n\n其2之1：空山新雨后，天气晚来秋。\n\n其2之2：空山新雨后，天气晚来秋。\n\n"
        "其2之3：空山新雨后，天气晚来秋。\n\n其2之4：空山新雨后，天气晚来秋。");

    write_text(dir / "book.txt", text);
    auto plain = import_book_file(dir / "book.txt", dir / "book.txt");
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(plain->author, "某人");
    ASSERT_EQ(plain->chapters.size(), 4u);
    EXPECT_EQ(plain->chapters[0].text, "山中\n作者：某人");
    EXPECT_EQ(plain->chapters[2].title, "第2章");
    EXPECT_EQ(plain->chapters[2].text,
        "其2之1：空山新雨后，天气晚来秋。\n其2之2：空山新雨后，天气晚来秋。\n"
        "其2之3：空山新雨后，天气晚来秋。\n其2之4：空山新雨后，天气晚来秋。");
}
