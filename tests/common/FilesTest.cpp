// Reading a whole file within a size limit.
#include "common/Files.h"
#include "support/TestSupport.h"

#include <cerrno>
#include <gtest/gtest.h>

using namespace Quill;

TEST(Files, ReadWithLimit)
{
    Testing::TempDir folder;
    auto path = folder / "ten.txt";
    ASSERT_TRUE(replace_file(path, "0123456789"));

    struct Case {
        std::uint64_t limit;
        std::optional<std::string> error; // none: the whole file is read
    };
    Case const cases[] = {
        { 10, std::nullopt },
        { 11, std::nullopt },
        { 9, "文件超过 9 字节的上限" },
        { 1 << 20, std::nullopt },
    };
    for (auto const& c : cases) {
        auto bytes = read_file_bytes(path, c.limit);
        if (c.error) {
            ASSERT_FALSE(bytes) << c.limit;
            EXPECT_EQ(bytes.error(), *c.error);
        } else {
            ASSERT_TRUE(bytes) << c.limit << ": " << bytes.error();
            EXPECT_EQ(*bytes, "0123456789");
        }
    }
    EXPECT_EQ(read_file_bytes(path).value_or(""), "0123456789");

    // A file whose size says nothing (a device) is cut off by the reading itself.
    auto endless = read_file_bytes("/dev/zero", 200000);
    ASSERT_FALSE(endless);
    EXPECT_EQ(endless.error(), "文件超过 200000 字节的上限");

    auto missing = read_file_bytes(folder / "missing.txt", 10);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), errno_text(ENOENT));
}
