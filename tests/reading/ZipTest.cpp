/*
 * Exercises ZipWriter and ZipReader against each other, against archives made by the zip, unzip
 * and zstd tools, and against hand-built archives with deliberate damage. Most tests follow one
 * path: build bytes, open a reader, read entries by name, then check the content or the exact
 * error text. The reader carries state between reads, namely the bytes produced and the limit that
 * tripped, so the order of reads within a test matters. Tests that need a clean state open a new
 * reader.
 */
#include "common/Zip.h"
#include "ZipFixtures.h"
#include "support/TestSupport.h"

#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>

using namespace Quill;
using namespace Quill::Testing;

namespace {

// Opens an archive that is expected to be valid. It uses EXPECT because ASSERT would need a
// function returning void.
ZipReader open_bytes(std::string bytes, ZipLimits limits = {})
{
    auto reader = ZipReader::from_bytes(std::move(bytes), limits);
    EXPECT_TRUE(reader.has_value()) << reader.error();
    return std::move(*reader);
}

// Gives the same text for the same size, so a test can call it again instead of keeping a copy.
// The numbers run 0, 919, 838 and so on, which keeps the text compressible but not trivial.
std::string pattern_text(std::size_t size)
{
    std::string text;
    for (std::size_t i = 0; text.size() < size; ++i)
        text += "第" + std::to_string(i * 7919 % 1000) + "行 ";
    // Cuts at an exact byte count, which may fall inside a multi-byte character; the tests compare
    // bytes, so this does no harm.
    text.resize(size);
    return text;
}

} // namespace

TEST(Zip, WriterAndReaderAgreeOnEveryMethod)
{
    std::string const big = pattern_text(300'000);
    ZipWriter writer;
    ASSERT_TRUE(writer.add("mimetype", "application/epub+zip", ZipMethod::Stored));
    ASSERT_TRUE(writer.add("a/deflated.txt", big, ZipMethod::Deflate));
    ASSERT_TRUE(writer.add("a/zstd.txt", big, ZipMethod::Zstd));
    ASSERT_TRUE(writer.add("empty", "", ZipMethod::Deflate));
    ASSERT_TRUE(writer.add("名字 with space.xhtml", "x", ZipMethod::Stored));
    auto bytes = writer.finish();
    ASSERT_TRUE(bytes);

    auto reader = open_bytes(*bytes);
    EXPECT_EQ(reader.entry_names(),
        (std::vector<std::string> { "mimetype", "a/deflated.txt", "a/zstd.txt", "empty", "名字 with space.xhtml" }));
    EXPECT_EQ(reader.read("mimetype"), "application/epub+zip");
    EXPECT_EQ(reader.read("a/deflated.txt"), big);
    EXPECT_EQ(reader.read("a/zstd.txt"), big);
    EXPECT_EQ(reader.read("empty"), "");
    EXPECT_EQ(reader.read("名字 with space.xhtml"), "x");
    // The count covers unpacked bytes over all reads: 20 for the mimetype, 300,000 twice, 0 for
    // the empty entry and 1 for "x", 600,021 in total.
    EXPECT_EQ(reader.bytes_produced(), 20 + 2 * big.size() + 1);
    EXPECT_FALSE(reader.entry("Mimetype")) << "names are case-sensitive";
    // A path prefix shared by entries does not make a directory entry.
    EXPECT_FALSE(reader.entry("a/"));
}

TEST(Zip, WrittenArchivesPassUnzip)
{
    TempDir dir;
    ZipWriter writer;
    ASSERT_TRUE(writer.add("stored.txt", "plain", ZipMethod::Stored));
    ASSERT_TRUE(writer.add("dir/deflated.txt", pattern_text(100'000), ZipMethod::Deflate));
    ASSERT_TRUE(writer.add("empty.txt", "", ZipMethod::Deflate));
    write_text(dir / "out.zip", *writer.finish());
    EXPECT_EQ(unzip_test_failure(dir / "out.zip"), "");
}

TEST(Zip, ReadsArchivesMadeByZip)
{
    TempDir dir;
    write_text(dir / "one.txt", pattern_text(50'000));
    write_text(dir / "two.txt", "short");
    // Two zip runs are needed because -0 (store only) applies to a whole run; the second run adds
    // to the archive made by the first.
    auto command = "cd '" + dir.path().string() + "' && zip -q -X made.zip one.txt && zip -q -X -0 made.zip two.txt";
    ASSERT_EQ(std::system(command.c_str()), 0);
    int fd = ::open((dir / "made.zip").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto reader = ZipReader::from_fd(fd);
    ASSERT_TRUE(reader) << reader.error();
    EXPECT_EQ(reader->entry("one.txt")->method, 8);
    EXPECT_EQ(reader->entry("two.txt")->method, 0);
    EXPECT_EQ(reader->read("one.txt"), pattern_text(50'000));
    EXPECT_EQ(reader->read("two.txt"), "short");
}

TEST(Zip, NotAnArchive)
{
    auto valid = build_raw_zip({ raw_entry("a", "b", 0) });
    std::string cut_directory = valid;
    // The end record is 22 bytes when it has no comment, and the directory size sits 12 bytes into
    // it. The true size is 47 (46 plus a one-letter name); 0x7F claims 127, more than the whole
    // 101-byte archive.
    cut_directory[valid.size() - 22 + 12] = 0x7F; // directory size runs past the end record
    std::string const cases[] = {
        "",
        "plain text, no archive at all",
        std::string(21, '\0'),
        valid.substr(0, valid.size() - 1),
        cut_directory,
    };
    for (auto const& bytes : cases)
        EXPECT_FALSE(ZipReader::from_bytes(bytes)) << bytes.size();
    EXPECT_TRUE(ZipReader::from_bytes(valid));
    // An archive comment after the end record is allowed.
    auto with_comment = valid;
    // The comment length is the last field of the end record, so its low byte is second from the
    // end; 5 matches "hello".
    with_comment[with_comment.size() - 2] = 5;
    with_comment += "hello";
    EXPECT_EQ(open_bytes(with_comment).read("a"), "b");
}

TEST(Zip, DamagedEntriesFailToRead)
{
    std::string const data = pattern_text(5000);
    auto bad_crc = raw_entry("bad-crc", data, 8);
    // Flipping one bit guarantees a checksum different from the right one.
    bad_crc.crc32 ^= 1;
    auto declared_short = raw_entry("declared-short", data, 8);
    declared_short.uncompressed_size = 100;
    auto declared_long = raw_entry("declared-long", data, 8);
    declared_long.uncompressed_size += 1;
    auto stored_mismatch = raw_entry("stored-mismatch", data, 0);
    stored_mismatch.uncompressed_size -= 1;
    auto truncated = raw_entry("truncated", data, 8);
    truncated.payload.resize(truncated.payload.size() / 2);
    auto garbage = raw_entry("garbage", data, 8);
    // The first byte 0xFF selects Deflate's reserved block type 3, so decoding fails at once.
    garbage.payload = std::string(40, '\xFF');
    auto unknown_method = raw_entry("bzip2", data, 0);
    unknown_method.method = 12;
    auto encrypted = raw_entry("encrypted", data, 0);
    // Bit 0 of the flags marks an encrypted entry; the payload itself stays plain.
    encrypted.flags = 1;
    auto stored_bad_crc = raw_entry("stored-bad-crc", data, 0);
    // A zero checksum has to be compared like any other, not taken to mean that none was given.
    stored_bad_crc.crc32 = 0;

    // All the entries share one archive, so the good one at the end also shows that failed reads
    // do not spoil later ones.
    auto reader = open_bytes(build_raw_zip({ bad_crc, declared_short, declared_long, stored_mismatch, truncated,
        garbage, unknown_method, encrypted, stored_bad_crc, raw_entry("good", data, 8) }));
    struct Case {
        char const* name;
        char const* error;
    };
    Case const cases[] = {
        { "bad-crc", "CRC-32 校验不符" },
        { "declared-short", "数据比声明的长" },
        { "declared-long", "数据比声明的短" },
        { "stored-mismatch", "数据比声明的长" },
        { "truncated", "deflate 数据不完整" },
        { "garbage", "deflate 数据损坏" },
        { "bzip2", "不支持的压缩方法 12" },
        { "encrypted", "条目已加密" },
        { "stored-bad-crc", "CRC-32 校验不符" },
    };
    for (auto const& c : cases) {
        auto result = reader.read(c.name);
        ASSERT_FALSE(result) << c.name;
        // Only the start of the message is compared, which leaves room for further detail after
        // it.
        EXPECT_TRUE(result.error().starts_with(c.error)) << c.name << ": " << result.error();
    }
    EXPECT_EQ(reader.read("good"), data);
    EXPECT_FALSE(reader.limit_reached());
    // Only the 5000 bytes of the good entry count; the nine failed reads add nothing.
    EXPECT_EQ(reader.bytes_produced(), data.size());
}

TEST(Zip, BrokenLocalHeaderMeansNoEntry)
{
    auto bytes = build_raw_zip({ raw_entry("first", "one", 0), raw_entry("second", "two", 0) });
    bytes[0] = 'X'; // signature of the first local header
    // Opening still succeeds because the directory is intact; the damage shows only when the entry
    // is looked up.
    auto reader = open_bytes(bytes);
    auto first = reader.entry("first");
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "本地文件头损坏");
    EXPECT_EQ(reader.read("second"), "two");
    EXPECT_EQ(reader.entry_names().size(), 2u);
}

TEST(Zip, DuplicateNamesResolveToTheFirst)
{
    auto reader = open_bytes(build_raw_zip({ raw_entry("same", "first", 0), raw_entry("same", "second", 0) }));
    EXPECT_EQ(reader.read("same"), "first");
    // Going by index reaches the second entry, which a lookup by name cannot.
    EXPECT_EQ(reader.read(*reader.entry_at(1)), "second");
}

TEST(Zip, EntryLimitIsCheckedBeforeReading)
{
    // A few bytes of Deflate that claim (and really hold) more than the entry limit.
    std::string const zeros(5000, '\0');
    auto reader = open_bytes(
        build_raw_zip({ raw_entry("big", zeros, 8), raw_entry("small", "ok", 8) }), { .max_entry_size = 4096 });
    auto result = reader.read("big");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "解压后超过单个条目 4096 字节的上限");
    EXPECT_TRUE(reader.limit_reached());
    // An entry refused for its own size leaves the rest of the archive readable, although the
    // limit has been marked as reached.
    EXPECT_EQ(reader.read("small"), "ok");
}

TEST(Zip, ArchiveLimitCountsEveryRead)
{
    std::string const block(400, 'x');
    auto reader
        = open_bytes(build_raw_zip({ raw_entry("a", block, 8), raw_entry("b", block, 0), raw_entry("c", block, 8) }),
            { .max_entry_size = 1000, .max_total_size = 1000 });
    EXPECT_TRUE(reader.read("a"));
    EXPECT_TRUE(reader.read("b"));
    auto third = reader.read("c");
    ASSERT_FALSE(third);
    EXPECT_TRUE(third.error().find("总量") != std::string::npos) << third.error();
    EXPECT_TRUE(reader.limit_reached());
    // 400 + 400 fits within 1000, while a third 400 would make 1200. The refused read is not added
    // to the count, and the stored entry counts just like the deflated ones.
    EXPECT_EQ(reader.bytes_produced(), 800u);
}

// Reads planned ahead are refused on their declared sizes before any is unpacked, naming the limit that tripped;
// a name read twice counts twice, a name of no entry nothing.
TEST(Zip, DeclaredSizesOfPlannedReadsAreCheckedAtOnce)
{
    std::string const block(400, 'x');
    auto archive = build_raw_zip(
        { raw_entry("a", block, 8), raw_entry("b", block, 0), raw_entry("big", std::string(600, 'y'), 8) });
    auto reader = open_bytes(archive, { .max_entry_size = 500, .max_total_size = 1000 });
    std::vector<std::string> const fits { "a", "b", "missing" };
    EXPECT_TRUE(reader.check_declared(fits));
    EXPECT_EQ(reader.tripped_limit(), 0u);
    // 3 × 400 = 1200 passes the total of 1000, though each read alone is under the entry limit of
    // 500.
    std::vector<std::string> const repeated { "a", "a", "a" };
    auto total = reader.check_declared(repeated);
    ASSERT_FALSE(total);
    EXPECT_EQ(total.error(), "解压后总量超过 1000 字节的上限");
    EXPECT_EQ(reader.tripped_limit(), 1000u);
    EXPECT_EQ(reader.bytes_produced(), 0u);

    // A new reader is used because the first one already has 1000 recorded as its tripped limit.
    auto fresh = open_bytes(archive, { .max_entry_size = 500, .max_total_size = 1000 });
    // 400 + 600 is exactly 1000, which does not exceed the total, so only the 600-byte entry
    // against the limit of 500 can cause the refusal.
    std::vector<std::string> const large { "a", "big" };
    EXPECT_EQ(fresh.check_declared(large).error(), "解压后超过单个条目 500 字节的上限");
    EXPECT_EQ(fresh.tripped_limit(), 500u);
    EXPECT_TRUE(fresh.limit_reached());
}

TEST(Zip, DefaultLimits)
{
    ZipLimits limits;
    EXPECT_EQ(limits.max_entry_size, 64u << 20);
    EXPECT_EQ(limits.max_total_size, 512u << 20);
    // A bomb that lies about its size stops as soon as it passes the declared size.
    auto bomb = raw_entry("bomb", std::string(32u << 20, '\0'), 8);
    // The 32 MiB of real data is below the 64 MiB entry limit, so the declared 1000 bytes must be
    // what stops the read.
    bomb.uncompressed_size = 1000;
    auto reader = open_bytes(build_raw_zip({ bomb }));
    auto result = reader.read("bomb");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "数据比声明的长");
}

// Frames written by the zstd tool read back whole, also when the data ends exactly where an output chunk does (the
// frame is done then, though the chunk came back full).
TEST(Zip, ZstdFramesFromTheToolReadWhole)
{
    TempDir dir;
    for (std::size_t size : { std::size_t(1) << 20, (std::size_t(1) << 20) + 12'345, std::size_t(64) << 10 }) {
        SCOPED_TRACE(size);
        std::string data;
        for (std::size_t line = 0; data.size() < size; ++line)
            data += "line " + std::to_string(line) + " of a document\n";
        data.resize(size);
        write_text(dir / "data", data);
        auto command = "zstd -q -f -c '" + (dir / "data").string() + "' > '" + (dir / "data.zst").string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command << ": the zstd tool (Debian's zstd) is needed";
        // Method 93 marks the payload as Zstandard; the frame goes in exactly as the tool wrote
        // it.
        RawZipEntry entry { "word/document.xml", 93, read_text(dir / "data.zst"), crc32_of(data), data.size() };
        auto reader = ZipReader::from_bytes(build_raw_zip({ entry }));
        ASSERT_TRUE(reader) << reader.error();
        auto read = reader->read("word/document.xml");
        ASSERT_TRUE(read) << read.error();
        // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of text.
        EXPECT_TRUE(*read == data);
    }
}
