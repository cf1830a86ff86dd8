#include "common/Json.h"

#include <gtest/gtest.h>

using namespace Quill;

TEST(StrictJson, RefusesDuplicateKeysAtAnyDepth)
{
    EXPECT_FALSE(parse_json_strict(R"({"a":1,"a":2})"));
    auto nested = parse_json_strict(R"({"a":{"b":1,"b":1}})");
    ASSERT_FALSE(nested);
    EXPECT_NE(nested.error().find("`b`"), std::string::npos);
    // The same key in sibling objects is fine.
    EXPECT_TRUE(parse_json_strict(R"([{"a":1},{"a":2}])"));
    EXPECT_TRUE(parse_json_strict(R"({"a":{"a":1}})"));
}

TEST(StrictJson, RefusesTrailingTextAndKeepsKeyOrder)
{
    EXPECT_FALSE(parse_json_strict(R"({"a":1} x)"));
    auto value = parse_json_strict(R"({"z":1,"a":2,"m":3})");
    ASSERT_TRUE(value);
    EXPECT_EQ(json_compact(*value), R"({"z":1,"a":2,"m":3})");
}

TEST(StrictJson, ScalarReaders)
{
    struct Case {
        char const* json;
        bool int64_ok;
        bool uint32_ok;
        bool double_ok;
    };
    Case const cases[] = {
        { "1", true, true, true },
        { "1.0", false, false, true },
        { "-1", true, false, true },
        { "4294967296", true, false, true },
        { "18446744073709551615", false, false, true },
        { "\"1\"", false, false, false },
        { "true", false, false, false },
        { "null", false, false, false },
    };
    for (auto const& c : cases) {
        auto value = Json::parse(c.json);
        EXPECT_EQ(json_to_int64(value).has_value(), c.int64_ok) << c.json;
        EXPECT_EQ(json_to_uint32(value).has_value(), c.uint32_ok) << c.json;
        EXPECT_EQ(json_to_double(value).has_value(), c.double_ok) << c.json;
    }
    EXPECT_EQ(json_to_int64(Json::parse("1.0")).error(), "invalid type: float `1.0`, expected i64");
}
