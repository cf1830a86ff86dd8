// Checks that an entry which claims a huge size is refused before any buffer of that size is requested.
#include "ZipFixtures.h"
#include "common/Zip.h"
#include "reading/Epub.h"
#include "support/TestSupport.h"

#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <new>

namespace {

std::atomic<bool> g_watching { false };
std::atomic<std::size_t> g_largest { 0 };

void note(std::size_t size)
{
    if (!g_watching.load(std::memory_order_relaxed))
        return;
    auto seen = g_largest.load(std::memory_order_relaxed);
    while (size > seen && !g_largest.compare_exchange_weak(seen, size)) { }
}

struct Watch {
    Watch()
    {
        g_largest = 0;
        g_watching = true;
    }
    ~Watch() { g_watching = false; }
    std::size_t largest() const { return g_largest.load(); }
};

} // namespace

// GCC pairs the replaced operators with the library's and warns about malloc/free across them; they match here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size)
{
    note(size);
    if (void* pointer = std::malloc(size ? size : 1))
        return pointer;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size)
{
    return operator new(size);
}
void operator delete(void* pointer) noexcept
{
    std::free(pointer);
}
void operator delete[](void* pointer) noexcept
{
    std::free(pointer);
}
void operator delete(void* pointer, std::size_t) noexcept
{
    std::free(pointer);
}
void operator delete[](void* pointer, std::size_t) noexcept
{
    std::free(pointer);
}

using namespace Quill;
using namespace Quill::Testing;

TEST(ZipAllocation, ClaimedSizeIsNeverAllocated)
{
    // 4,000,000,000 bytes declared, a few bytes stored.
    auto huge = raw_entry("huge", "tiny", 8);
    huge.uncompressed_size = 4'000'000'000u;
    auto stored = raw_entry("stored", "tiny", 0);
    stored.uncompressed_size = 4'000'000'000u;
    stored.payload.resize(10);
    auto reader = ZipReader::from_bytes(build_raw_zip({ huge, stored }));
    ASSERT_TRUE(reader);

    Watch watch;
    for (auto name : { "huge", "stored" }) {
        auto result = reader->read(name);
        ASSERT_FALSE(result) << name;
        EXPECT_EQ(result.error(), "解压后超过单个条目 64 MiB 的上限");
    }
    EXPECT_LT(watch.largest(), 1u << 20);
}

TEST(ZipAllocation, BookWithAHugeEntryIsRefusedCheaply)
{
    TempDir dir;
    std::string const opf = R"(<manifest><item id="a" href="a.xhtml"/></manifest><spine><itemref idref="a"/></spine>)";
    auto page = raw_entry("a.xhtml", "<p>x</p>", 8);
    page.uncompressed_size = 0xFFFFFFFEu;
    write_text(dir / "b.epub",
        build_raw_zip({ raw_entry("META-INF/container.xml", R"(<rootfile full-path="content.opf"/>)", 8),
            raw_entry("content.opf", opf, 8), page }));

    Watch watch;
    auto result = read_epub_book(dir / "b.epub", dir / "b.epub");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("\x01reading.read_failed|a.xhtml|")) << result.error();
    EXPECT_LT(watch.largest(), 1u << 20);
}

TEST(ZipAllocation, LyingBombStopsAtTheDeclaredSize)
{
    // 48 MiB of zeros declared as 1,000 bytes: inflating stops after the first output chunk.
    auto bomb = raw_entry("bomb", std::string(48u << 20, '\0'), 8);
    bomb.uncompressed_size = 1000;
    auto reader = ZipReader::from_bytes(build_raw_zip({ bomb }));
    ASSERT_TRUE(reader);
    Watch watch;
    auto result = reader->read("bomb");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "数据比声明的长");
    EXPECT_LT(watch.largest(), 1u << 20);
}
