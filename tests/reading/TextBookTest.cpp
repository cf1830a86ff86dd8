/*
 * Checks how a text book goes from raw bytes to titled chapters: choice of reader by extension,
 * decoding, title from the file name, author from the opening lines, and splitting at headings or
 * by length. Most tests run a table of inputs through one function and compare plain title and
 * text pairs; others write files to a temporary folder and import them whole. The later tests use
 * sample novels and poem books made with system tools, to check that the guess of an unmarked
 * encoding holds on longer text. Lengths are counted in code points, so repeated Chinese
 * characters are used to reach the limits exactly.
 */
#include "reading/TextBook.h"
#include "common/Charset.h"
#include "common/Unicode.h"
#include "support/TestSupport.h"

#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <regex>
#include <sstream>

using namespace Quill;
using namespace Quill::Testing;

namespace {

std::string repeat(std::string_view piece, std::size_t times)
{
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

// Turns chapters into plain pairs, so that expectations can be written as literal lists and
// compared with EXPECT_EQ.
std::vector<std::pair<std::string, std::string>> titles_and_texts(std::vector<ParsedChapter> const& chapters)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (auto const& chapter : chapters)
        out.emplace_back(chapter.title, chapter.text);
    return out;
}

using Chapters = std::vector<std::pair<std::string, std::string>>;

} // namespace

// The cases follow the order of decisions: a byte order mark settles the encoding, unmarked bytes
// are taken as UTF-8 if they are valid, and the rest falls to a legacy encoding. Bytes that do not
// decode become U+FFFD.
TEST(TextBook, DecodesBookBytes)
{
    struct Case {
        char const* what;
        std::string bytes;
        std::string text;
    };
    // Strings with zero bytes are given a length, since a plain literal would end at the first
    // zero. Some literals are split because a hex escape would otherwise swallow a following
    // letter such as "b". Bytes ED A0 81 40 are a surrogate in UTF-8 form, hence invalid there,
    // and are read as two double-byte characters instead.
    Case const cases[] = {
        { "plain UTF-8", "第一章 起", "第一章 起" },
        { "UTF-8 mark", "\xEF\xBB\xBF中文", "中文" },
        { "UTF-8 mark then U+FEFF run", "\xEF\xBB\xBF\xEF\xBB\xBF\xEF\xBB\xBFx", "x" },
        { "U+FEFF inside stays",
            "a\xEF\xBB\xBF"
            "b",
            "a\uFEFFb" },
        { "UTF-8 mark with bad bytes",
            "\xEF\xBB\xBF"
            "a\xFF",
            "a\uFFFD" },
        { "UTF-16LE mark", std::string("\xFF\xFE\x2D\x4E\x87\x65", 6), "中文" },
        { "UTF-16BE mark", std::string("\xFE\xFF\x4E\x2D\x65\x87", 6), "中文" },
        { "UTF-16LE mark then U+FEFF", std::string("\xFF\xFE\xFF\xFE\x41\x00", 6), "A" },
        { "UTF-16 odd last byte", std::string("\xFF\xFE\x41\x00\x42", 5), "A\uFFFD" },
        { "UTF-16 lone surrogate", std::string("\xFF\xFE\x00\xD8\x41\x00", 6), "\uFFFDA" },
        { "GBK text", "\xB5\xDA\xD2\xBB\xD5\xC2 \xB7\xE7\xC6\xF0", "第一章 风起" },
        { "invalid UTF-8 falls back to GB18030", "\xD6\xD0\xCE\xC4", "中文" },
        { "four-byte GB18030", "\x81\x30\x81\x30", "\u0080" },
        { "UTF-8 encoded surrogate is invalid UTF-8", "\xED\xA0\x81\x40", "頎丂" },
        { "GB18030 truncated at the end", "\xD6\xD0\xCE", "中\uFFFD" },
        { "empty", "", "" },
        { "mark only", "\xFF\xFE", "" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(decode_book_bytes(c.bytes), c.text) << c.what;
}

TEST(TextBook, ChoosesTheReaderByExtension)
{
    TempDir dir;
    // The files share one text, so the name alone decides the outcome.
    for (auto name : { "Notes.TXT", "a.md", "b.Markdown", "README", "notes.pdf", ".txt", "dots.tar.TXT", "x." })
        write_text(dir / name, "正文");
    EXPECT_TRUE(import_book_file(dir / "Notes.TXT", dir / "Notes.TXT"));
    EXPECT_TRUE(import_book_file(dir / "a.md", dir / "a.md"));
    EXPECT_TRUE(import_book_file(dir / "b.Markdown", dir / "b.Markdown"));
    EXPECT_TRUE(import_book_file(dir / "dots.tar.TXT", dir / "dots.tar.TXT"));

    auto pdf = import_book_file(dir / "notes.pdf", dir / "notes.pdf");
    ASSERT_FALSE(pdf);
    EXPECT_EQ(pdf.error(), "\x01reading.unsupported|pdf\x01暂不支持「.pdf」格式：目前能导入 EPUB、Markdown 与纯文本。");
    // A name without a dot, a name that is just a leading dot and a word, and a trailing dot all
    // count as an empty extension, which leaves nothing between the bar and the second mark.
    for (auto name : { "README", ".txt", "x." }) {
        auto result = import_book_file(dir / name, dir / name);
        ASSERT_FALSE(result) << name;
        EXPECT_TRUE(result.error().starts_with("\x01reading.unsupported|\x01暂不支持「.」格式")) << name;
    }
    // The extension is checked before the file is opened.
    auto missing_pdf = import_book_file(dir / "nothing.PDF", dir / "nothing.PDF");
    ASSERT_FALSE(missing_pdf);
    EXPECT_TRUE(missing_pdf.error().starts_with("\x01reading.unsupported|pdf\x01"));
}

TEST(TextBook, MissingFileIsNotFound)
{
    TempDir dir;
    auto path = dir / "gone.txt";
    auto result = import_book_file(path, path);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
        "\x01reading.not_found|" + path.string() + "|No such file or directory\x01读不到这个文件：" + path.string()
            + "（No such file or directory）");
}

TEST(TextBook, EmptyFile)
{
    TempDir dir;
    write_text(dir / "copy.txt", "");
    // The first path is the file to read, the second supplies the title. Just the last extension
    // is removed, so "我的书.final.txt" gives "我的书.final". An empty file still yields one empty,
    // untitled chapter.
    auto book = import_book_file(dir / "copy.txt", dir / "我的书.final.txt");
    ASSERT_TRUE(book) << book.error();
    EXPECT_EQ(book->title, "我的书.final");
    EXPECT_EQ(book->author, "");
    EXPECT_EQ(titles_and_texts(book->chapters), (Chapters { { "", "" } }));
}

TEST(TextBook, ReadsAGbkBookWithCrLf)
{
    TempDir dir;
    // "书名\r\n作者：李四\r\n\r\n第一章 开始\r\n正文一\r\n第二章 结束\r\n正文二\r\n" in GBK.
    std::string const bytes = "\xCA\xE9\xC3\xFB\r\n\xD7\xF7\xD5\xDF\xA3\xBA\xC0\xEE\xCB\xC4\r\n\r\n"
                              "\xB5\xDA\xD2\xBB\xD5\xC2 \xBF\xAA\xCA\xBC\r\n\xD5\xFD\xCE\xC4\xD2\xBB\r\n"
                              "\xB5\xDA\xB6\xFE\xD5\xC2 \xBD\xE1\xCA\xF8\r\n\xD5\xFD\xCE\xC4\xB6\xFE\r\n";
    write_text(dir / "b.txt", bytes);
    auto book = import_book_file(dir / "b.txt", dir / "小说.txt");
    ASSERT_TRUE(book) << book.error();
    // The title comes from the file name and not from the first line "书名". That line and the
    // author line stay as the text of an untitled opening chapter.
    EXPECT_EQ(book->title, "小说");
    EXPECT_EQ(book->author, "李四");
    EXPECT_EQ(titles_and_texts(book->chapters),
        (Chapters { { "", "书名\n作者：李四" }, { "第一章 开始", "正文一" }, { "第二章 结束", "正文二" } }));
}

TEST(TextBook, BytesAlreadyReadParseAsTheFileDoes)
{
    // Line ends are joined where the text lies: every mix of "\r", "\n" and "\r\n" at the ends, in runs and
    // between headings gives what a plain replacement of every "\r\n" gives.
    std::mt19937 random(3);
    std::vector<std::string_view> const pieces { "\r\n", "\r", "\n", "ab", "第1章", "\r\r\n", "正文", " " };
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    std::uniform_int_distribution<int> length(0, 40);
    TempDir dir;
    for (int round = 0; round < 400; ++round) {
        std::string bytes;
        for (int at = length(random); at > 0; --at)
            bytes += pieces[pick(random)];
        std::string joined;
        // Builds the expected text by dropping a "\r" that stands directly before "\n". The piece
        // "\r\r\n" becomes "\r\n" in a single pass: the first "\r" is kept, the second is skipped,
        // and the result is not joined again.
        for (std::size_t at = 0; at < bytes.size(); ++at) {
            if (bytes.compare(at, 2, "\r\n") == 0)
                ++at;
            joined += bytes[at];
        }
        SCOPED_TRACE(bytes);
        auto book = import_book_bytes(bytes, "/b/b.txt", "/b/书.txt");
        ASSERT_TRUE(book);
        EXPECT_EQ(titles_and_texts(book->chapters), titles_and_texts(split_text_chapters(joined)));
        EXPECT_EQ(book->title, "书");
        // The same bytes now take the path through a file and must give the same chapters.
        write_text(dir / "b.txt", bytes);
        auto from_file = import_book_file(dir / "b.txt", "/b/书.txt");
        ASSERT_TRUE(from_file);
        EXPECT_EQ(titles_and_texts(from_file->chapters), titles_and_texts(book->chapters));
    }
    // The extension still chooses the reader, and an EPUB comes from its file.
    TempDir other;
    // The bytes passed below would make a good text book, so the not_epub error shows that the
    // file's content was looked at instead.
    write_text(other / "x.epub", "not an archive");
    EXPECT_TRUE(
        import_book_bytes("第1章\n正文", other / "x.epub", "x.epub").error().starts_with("\x01reading.not_epub|"));
    EXPECT_TRUE(import_book_bytes("", other / "x.pdf", "x.pdf").error().starts_with("\x01reading.unsupported|pdf"));
}

TEST(TextBook, TitleFallsBackWhenTheNameHasNoStem)
{
    // Names without a usable stem get the fallback title: ".." has none, and the next one is not
    // valid UTF-8. The leading dot of ".hidden" belongs to the stem, so that name is kept whole.
    EXPECT_EQ(book_title_from_path("/books/.."), "未命名");
    EXPECT_EQ(book_title_from_path("/books/\xFF\xFE.txt"), "未命名");
    EXPECT_EQ(book_title_from_path("/books/.hidden"), ".hidden");
    EXPECT_EQ(book_title_from_path("/books/a.b.txt"), "a.b");
    EXPECT_EQ(book_file_extension("/books/Ä.TXT"), "txt");
    // Lower-casing goes beyond ASCII: C3 84 is "Ä" and comes back as "ä".
    EXPECT_EQ(book_file_extension("/books/a.\xC3\x84PUB"), "äpub");
}

TEST(TextBook, TooLargeFileIsRefusedUnread)
{
    TempDir dir;
    auto path = dir / "huge.txt";
    {
        // Creates the empty file; the inner block closes the stream before the file is resized.
        std::ofstream file(path);
    }
    std::filesystem::resize_file(path, MAX_TEXT_BOOK_BYTES + 1); // sparse: costs no disk
    auto result = import_book_file(path, path);
    ASSERT_FALSE(result);
    // A file over the limit is reported under the same code as a missing one, with the limit as
    // its reason.
    EXPECT_TRUE(result.error().starts_with("\x01reading.not_found|" + path.string() + "|文件超过 64 MiB 的上限\x01"))
        << result.error();
}

TEST(TextBook, Headings)
{
    struct Case {
        char const* line;
        std::optional<std::string> title;
    };
    // A title of nullopt means the line is body text. A numbered heading needs "第", a number and a
    // known unit at the start of the line, and full-width digits do not count as a number. A line
    // opening with "#" needs no such form, but something must remain once the leading marks are
    // gone; a closing "#" is kept.
    Case const cases[] = {
        { "第十二章 风起云涌", "第十二章 风起云涌" },
        { "第 12 章", "第 12 章" },
        { "第一百零八回", "第一百零八回" },
        { "第〇卷", "第〇卷" },
        { "第两千篇：尾", "第两千篇：尾" },
        { "第3\u3000集", "第3\u3000集" },
        { "序章：起源", "序章：起源" },
        { "后记", "后记" },
        { "## 第一部分", "第一部分" },
        { "#标题#", "标题#" },
        { "第三者插足", std::nullopt },
        { "第一百", std::nullopt },
        { "第1部", std::nullopt },
        { "第章", std::nullopt },
        { "####", std::nullopt },
        { "# ", std::nullopt },
        { "第１章", std::nullopt },
        { "正文 第一章", std::nullopt },
        { "", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(chapter_heading_title(c.line), c.title) << c.line;

    // Length is counted in code points after trimming: 40 is a heading, 41 is body text.
    std::string forty = "第一章" + repeat("字", 37);
    // Three characters and 37 more make exactly 40.
    EXPECT_EQ(chapter_heading_title(forty), forty);
    EXPECT_EQ(chapter_heading_title(forty + "字"), std::nullopt);
    // One mark and 39 characters make 40 and pass. With the space after the mark the line has 41,
    // though the title alone would still be 39.
    EXPECT_EQ(chapter_heading_title("#" + repeat("字", 39)), repeat("字", 39));
    EXPECT_EQ(chapter_heading_title("# " + repeat("字", 39)), std::nullopt) << "the marks count towards the 40";
}

TEST(TextBook, SplitsAtHeadings)
{
    struct Case {
        char const* what;
        std::string text;
        Chapters chapters;
    };
    // 3 + 38 = 41 code points, one more than a heading may have.
    std::string long_heading = "第一章" + repeat("长", 38);
    // A heading with nothing but blank text before the next heading gives no chapter. If that
    // leaves no chapter at all, the whole text becomes one untitled chapter, headings included.
    // Chapter text is trimmed at both ends, while blank lines inside it stay.
    Case const cases[] = {
        { "text before the first heading", "开篇之前\n\n第一章 甲\n  一行\n\n二行  \r\n第二章 乙\n乙文\n",
            { { "", "开篇之前" }, { "第一章 甲", "一行\n\n二行" }, { "第二章 乙", "乙文" } } },
        { "blank text before the first heading is dropped", "\n \n第一章\n文", { { "第一章", "文" } } },
        { "two headings in a row", "第一章\n\n\u3000\n第二章\n文", { { "第二章", "文" } } },
        { "only headings", "  第一章\n# 二\n", { { "", "第一章\n# 二" } } },
        { "a long first-chapter line is body text", long_heading + "\n正文", { { "", long_heading + "\n正文" } } },
        { "no heading at all", "\n  just text \n", { { "", "just text" } } },
        { "empty", "", { { "", "" } } },
        { "markdown headings keep body marks", "# 书\n**粗**\n## 节\n- 项", { { "书", "**粗**" }, { "节", "- 项" } } },
    };
    for (auto const& c : cases)
        EXPECT_EQ(titles_and_texts(split_text_chapters(c.text)), c.chapters) << c.what;
}

TEST(TextBook, SplitsOneLongChapterIntoParts)
{
    std::string const line = repeat("字", 99);
    std::string text;
    for (int i = 0; i < 450; ++i)
        text += line + "\n";
    // A line is 99 characters and its line end, 100 in all, so 200 lines fill a part of 20,000.
    // The 450 lines give parts of 200, 200 and 50 lines, and the last one loses its final line end
    // to trimming.
    auto parts = split_text_chapters("第一章 长\n" + text);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].text, repeat(line + "\n", 200));
    EXPECT_EQ(parts[1].text, repeat(line + "\n", 200));
    EXPECT_EQ(parts[2].text, repeat(line + "\n", 49) + line);
    EXPECT_EQ(scalar_count(parts[0].text), 20'000u);
    EXPECT_EQ(scalar_count(parts[1].text), 20'000u);
    for (auto const& part : parts)
        EXPECT_EQ(part.title, "");

    // One line of 30,000 code points cannot be cut.
    auto single = split_text_chapters(repeat("字", 30'000));
    // Cuts fall at line ends, and this text has none.
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(scalar_count(single[0].text), 30'000u);
    EXPECT_EQ(single[0].title, "");

    // 20,000 code points is not long yet; one more and the line end completes the first part.
    auto exact = split_text_chapters("# 标题\n" + repeat("字", 20'000));
    EXPECT_EQ(titles_and_texts(exact), (Chapters { { "标题", repeat("字", 20'000) } }));
    // 19,999 characters and the line end make 20,000, and "尾" takes the text over the limit. The
    // cut falls after the line end, which stays with the first part.
    auto tail = split_text_chapters(repeat("字", 19'999) + "\n" + "尾");
    EXPECT_EQ(titles_and_texts(tail), (Chapters { { "", repeat("字", 19'999) + "\n" }, { "", "尾" } }));

    // Two long chapters stay as they are.
    auto two = split_text_chapters("第一章\n" + repeat("字", 25'000) + "\n第二章\n" + repeat("字", 25'000));
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].title, "第一章");
}

// Past the bounds no real book reaches: one line of 250,000 code points is cut every 20,000, a chapter of more than a
// million is cut into parts (its title on the first) though the book has others, and headings past 100,000 are
// body text of the last chapter.
TEST(TextBook, CutsWhatNoBookHolds)
{
    auto line = split_text_chapters(repeat("字", 250'000));
    // 250,000 / 20,000 gives 12 full parts and a last one of 10,000.
    ASSERT_EQ(line.size(), 13u);
    for (std::size_t index = 0; index + 1 < line.size(); ++index)
        EXPECT_EQ(line[index].text, repeat("字", 20'000)) << index;
    EXPECT_EQ(line.back().text, repeat("字", 10'000));

    // 10,001 lines of 100 make just over a million. They give 50 parts of 200 lines and one of a
    // single line, indexes 0 to 50; the short second chapter is the 52nd entry.
    auto chapters = split_text_chapters("第一章\n" + repeat(repeat("字", 99) + "\n", 10'001) + "第二章\n短");
    ASSERT_EQ(chapters.size(), 52u);
    EXPECT_EQ(chapters[0].title, "第一章");
    EXPECT_EQ(chapters[0].text, repeat(repeat("字", 99) + "\n", 200));
    EXPECT_EQ(chapters[1].title, "");
    EXPECT_EQ(chapters[50].text, repeat("字", 99));
    EXPECT_EQ(titles_and_texts({ chapters.back() }), (Chapters { { "第二章", "短" } }));

    // Two headings more than the limit: they open no chapter, so the last one holds its own "x"
    // followed by both headings and their text.
    auto headings = split_text_chapters(repeat("第1章\nx\n", TEXT_BOOK_BUILD_LIMITS.items + 2));
    ASSERT_EQ(headings.size(), TEXT_BOOK_BUILD_LIMITS.items);
    EXPECT_EQ(headings.back().text, "x\n第1章\nx\n第1章\nx");
}

TEST(TextBook, AuthorLine)
{
    struct Case {
        std::string text;
        std::string author;
    };
    // The name ends at a space, slash or bar. An empty name does not stop the search, so the next
    // line may still supply one. An ideographic space inside "作者" is accepted, an ordinary space
    // is not. A name of 21 characters is refused whole, not shortened to 20.
    Case const cases[] = {
        { "书名\n作者：张三 著", "张三" },
        { "作者：|匿名", "" },
        { "作者：|匿名\n作者：王五", "王五" },
        { "  作\u3000者：  赵六/校对", "赵六" },
        { "作者:Jane Doe", "Jane" },
        { "著者：钱七|出版社", "钱七" },
        { "著：孙八", "孙八" },
        { "作 者：王五", "" },
        { "作者：" + repeat("名", 20), repeat("名", 20) },
        { "作者：" + repeat("名", 21), "" },
        { "作者：\t", "" },
        { "正文里的作者：不是开头", "" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(find_book_author(c.text), c.author) << c.text;

    // Only the first 40 lines are searched; blank lines count.
    EXPECT_EQ(find_book_author(repeat("\n", 39) + "作者：李四"), "李四");
    EXPECT_EQ(find_book_author(repeat("\n", 40) + "作者：李四"), "");
}

namespace {

std::filesystem::path sample(std::string_view name)
{
    return std::filesystem::path(QUILL_SOURCE_DIR) / "tests/reading/samples" / name;
}

std::vector<std::string> chapter_titles(ParsedBook const& book)
{
    std::vector<std::string> titles;
    for (auto const& chapter : book.chapters)
        titles.push_back(chapter.title);
    return titles;
}

} // namespace

// Novels saved by other systems: Traditional Chinese in Big5, Simplified in GBK, English in Latin-1 and in
// windows-1252, none of them marked.
TEST(TextBook, ReadsNovelsInLegacyEncodings)
{
    struct Case {
        char const* file;
        std::string author;
        std::vector<std::string> titles;
        std::vector<std::string> phrases; // each must appear in the text
    };
    // An empty first title stands for the text before the first heading; the English books have no
    // heading, so that is their one chapter. The cp1252 sample has curly quotes and a long dash,
    // which Latin-1 lacks.
    Case const cases[] = {
        { "mountain-rain.big5.txt", "林秋聲", { "", "第一章 山城夜雨", "第二章 陌生的客人", "第三章 舊事" },
            { "那年秋天，雨下得特別久。", "「還有熱茶嗎？」他問。", "彷彿要把所有的往事都沖刷乾淨。" } },
        { "river-wind.gbk.txt", "周远山", { "", "第一章 渡口", "第二章 夜宿" },
            { "河面上起了风", "“天黑前过得去吗？”书生问。" } },
        { "saint-eloi.latin1.txt", "", { "" },
            { "SAINT-ÉLOI", "Madame Lefèvre", "maître d'hôtel", "façade", "« Apprenez", "dépens",
                "-- a thin, précis" } },
        { "saint-eloi.cp1252.txt", "", { "" }, { "\u201CEncore un café?\u201D", "— a thin, précis", "naïve" } },
    };
    for (auto const& c : cases) {
        auto book = import_book_file(sample(c.file), sample(c.file));
        ASSERT_TRUE(book) << c.file << ": " << book.error();
        EXPECT_EQ(book->author, c.author) << c.file;
        EXPECT_EQ(chapter_titles(*book), c.titles) << c.file;
        std::string all;
        for (auto const& chapter : book->chapters)
            all += chapter.text + "\n";
        // The absence of U+FFFD shows that every byte decoded, but a wrong encoding can also
        // decode without error. The phrases below show that the right one was chosen.
        EXPECT_EQ(all.find("\uFFFD"), std::string::npos) << c.file;
        for (auto const& phrase : c.phrases)
            EXPECT_NE(all.find(phrase), std::string::npos) << c.file << ": " << phrase;
    }
}

TEST(TextBook, LegacyGuessKeepsGb18030)
{
    // Whatever the detector makes of them, text it cannot tell apart, and every GBK book, decode as GB18030 did.
    auto gbk_novel = read_text(sample("river-wind.gbk.txt"));
    std::string const inputs[] = {
        gbk_novel,
        repeat(gbk_novel, 2000), // past the detector's sample
        "\xB5\xDA\xD2\xBB\xD5\xC2 \xB7\xE7\xC6\xF0",
        "\xD6\xD0\xCE\xC4",
        "a\xFF",
        "\x81\x30\x81\x30",
        "\xA4\xA4", // 中 in Big5 and a rarer character in GBK: too little to tell
        std::string(1, '\x80'),
        "",
    };
    for (auto const& bytes : inputs) {
        // The guess and the decoded text are checked separately. The message is cut to 40 bytes
        // because one input is the novel repeated 2000 times.
        EXPECT_EQ(guess_legacy_encoding(bytes), Encoding::Gb18030) << bytes.substr(0, 40);
        EXPECT_EQ(decode_book_bytes(bytes), decode_bytes(bytes, Encoding::Gb18030)) << bytes.substr(0, 40);
    }

    // A long Big5 novel is recognised from its opening.
    auto big5_novel = repeat(read_text(sample("mountain-rain.big5.txt")), 3000);
    EXPECT_EQ(guess_legacy_encoding(big5_novel), Encoding::Big5);
    auto decoded = decode_book_bytes(big5_novel);
    EXPECT_EQ(decoded.find("\uFFFD"), std::string::npos);
    // Each copy has three headings, 9000 in all, plus the untitled opening of the first copy. The
    // openings of later copies follow a heading and so join the chapter before them.
    EXPECT_EQ(split_text_chapters(decoded).size(), 3u * 3000 + 1) << "the heading lines are found all through";

    // A long stretch of plain ASCII before the first other byte does not hide the encoding.
    auto const preface = repeat("Project notes, plain ASCII only.\n", 8000);
    // The preface is 8000 lines of 33 bytes, 264,000 bytes before the sample begins.
    EXPECT_EQ(guess_legacy_encoding(preface + read_text(sample("saint-eloi.latin1.txt"))), Encoding::Windows1252);
    EXPECT_EQ(guess_legacy_encoding(preface + read_text(sample("mountain-rain.big5.txt"))), Encoding::Big5);
    EXPECT_EQ(guess_legacy_encoding(preface + gbk_novel), Encoding::Gb18030);
}

namespace {

// A Big5 and a GBK book of some size, made as a person would with the system's tools: the Tang and Song poems of
// Debian's fortunes-zh (classical poetry), each poem a "第N回" chapter, turned Traditional with opencc for the Big5
// copy, and encoded with iconv.
struct PoemBooks {
    std::string big5;
    std::string gbk;
    // Counts the headings written, across both source files; the test expects to find the same
    // number after decoding.
    std::size_t poems { 0 };
};

// Returns an empty string for success, otherwise a message with the status as std::system gave it.
std::string run_status(std::string const& command)
{
    int status = std::system(command.c_str());
    return status == 0 ? std::string() : fmt::format("`{}` failed with status {}", command, status);
}

// Leaves failure empty on success. On failure it returns early, with one or both encoded books
// still empty, so the caller must check failure before using the result.
PoemBooks make_poem_books(TempDir const& dir, std::string& failure)
{
    PoemBooks books;
    std::string book;
    for (auto const* file : { "/usr/share/games/fortunes/tang300", "/usr/share/games/fortunes/song100" }) {
        if (!std::filesystem::exists(file)) {
            failure = fmt::format("{} is missing: fortunes-zh (scripts/deps/reading.txt) is not installed", file);
            return books;
        }
        // The entries are separated by "%" lines; colour escapes mark the title and the poet.
        auto text = std::regex_replace(read_text(file), std::regex("\x1b\\[[0-9;]*m"), "");
        std::istringstream lines(text);
        std::string line;
        bool at_title = true;
        while (std::getline(lines, line)) {
            if (line == "%") {
                at_title = true;
                book += "\n";
                continue;
            }
            // The first line with text after a separator starts a poem: a numbered heading goes on
            // its own line and the poem's title becomes body text below it. Every heading thus has
            // text after it, and the splitter does not drop it as empty.
            if (at_title && !line.empty()) {
                book += fmt::format("第{}回\n{}\n", ++books.poems, line);
                at_title = false;
                continue;
            }
            book += line + "\n";
        }
    }
    write_text(dir / "poems.txt", book);
    auto quoted = [&](char const* name) { return fmt::format("'{}'", (dir / name).string()); };
    // The order matters: opencc writes the Traditional copy that the Big5 command reads. With -c,
    // iconv leaves out characters the target encoding lacks. The status of each iconv line is that
    // of the closing "test -s", so a non-empty output counts as success whatever iconv returned.
    for (auto const& command : {
             fmt::format("opencc -c s2t -i {} -o {}", quoted("poems.txt"), quoted("poems-t.txt")),
             fmt::format("iconv -c -f UTF-8 -t BIG5 {} > {}; test -s {}", quoted("poems-t.txt"), quoted("poems.big5"),
                 quoted("poems.big5")),
             fmt::format("iconv -c -f UTF-8 -t GBK {} > {}; test -s {}", quoted("poems.txt"), quoted("poems.gbk"),
                 quoted("poems.gbk")),
         }) {
        failure = run_status(command);
        if (!failure.empty())
            return books;
    }
    books.big5 = read_text(dir / "poems.big5");
    books.gbk = read_text(dir / "poems.gbk");
    return books;
}

} // namespace

// Real Big5 text scores GB18030 at about half its Big5 confidence: it is read as Big5, every heading found; real
// GBK text stays GB18030.
TEST(TextBook, BooksOfSomeSizeInBig5AndGbkReadWhole)
{
    TempDir dir;
    std::string failure;
    auto books = make_poem_books(dir, failure);
    ASSERT_TRUE(failure.empty()) << failure;
    // These bounds keep the test from passing on a nearly empty source or a conversion that lost
    // most of the text.
    ASSERT_GT(books.poems, 300u);
    ASSERT_GT(books.big5.size(), 60'000u);
    ASSERT_GT(books.gbk.size(), 60'000u);
    struct Case {
        // A pointer, so that the table does not copy the books.
        std::string const* bytes;
        Encoding expected;
        char const* phrase;
    };
    for (auto const& c : { Case { &books.big5, Encoding::Big5, "蘭葉春葳蕤，桂華秋皎潔。" },
             Case { &books.gbk, Encoding::Gb18030, "兰叶春葳蕤，桂华秋皎洁。" } }) {
        SCOPED_TRACE(c.phrase);
        EXPECT_EQ(guess_legacy_encoding(*c.bytes), c.expected);
        auto text = decode_book_bytes(*c.bytes);
        EXPECT_EQ(text.find("\uFFFD"), std::string::npos);
        EXPECT_NE(text.find(c.phrase), std::string::npos);
        auto chapters = split_text_chapters(text);
        std::size_t headed = 0;
        for (auto const& chapter : chapters)
            headed += chapter.title.starts_with("第") ? 1 : 0;
        // Equality works both ways: a lost heading would make the count too low, and a verse
        // wrongly taken for a "第" heading would make it too high.
        EXPECT_EQ(headed, books.poems);
    }
}
