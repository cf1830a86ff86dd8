#include "storage/DbError.h"

#include <gtest/gtest.h>

using namespace Quill;

TEST(DbErrorText, EachVariant)
{
    EXPECT_EQ(DbError::sqlite(1, "no such table: x").to_string(), "数据库错误：no such table: x");
    EXPECT_EQ(DbError::io(std::make_error_code(std::errc::permission_denied)).to_string(), "文件错误：Permission denied");
    EXPECT_EQ(DbError::invalid("缺少密钥").to_string(), "缺少密钥");
    EXPECT_EQ(DbError::message("m").to_string(), "m");
    EXPECT_EQ(DbError::remote("r").to_string(), "r");
    EXPECT_EQ(DbError::conflict("c").to_string(), "c");
    EXPECT_EQ(DbError::stopped().to_string(), "已停止。");
    EXPECT_TRUE(DbError::invalid("x").is_final());
    EXPECT_TRUE(DbError::conflict("x").is_final());
    EXPECT_FALSE(DbError::remote("x").is_final());
    // A coded text inside a text variant reaches the interface unchanged.
    auto coded = ui_error_string("sync.fetch", {}, "拉取失败");
    EXPECT_EQ(error_to_string(DbError::message(coded)), coded);
}

TEST(UiErrorString, Layout)
{
    struct Case {
        std::initializer_list<std::string_view> params;
        std::string expected;
    };
    Case const cases[] = {
        { {}, "\x01mail.noHost\x01没有主机" },
        { { "a|b", "\x01x\x01" }, "\x01mail.noHost|ab|x\x01没有主机" },
        { { "||\x01" }, "\x01mail.noHost|\x01没有主机" },
        { { "邮箱", "" }, "\x01mail.noHost|邮箱|\x01没有主机" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(ui_error_string("mail.noHost", c.params, "没有主机"), c.expected);
}

TEST(UiErrorString, WrappingKeepsTheInnermostCode)
{
    auto inner = ui_error_string("cred.read", { "x" }, "读不到");
    EXPECT_EQ(ui_error_wrap("mail.login", {}, "登录失败：", inner), inner);
    EXPECT_EQ(ui_error_wrap("mail.login", { "p" }, "登录失败：", "超时"), "\x01mail.login|p\x01登录失败：超时");
    std::string wrapped = inner;
    for (int i = 0; i < 3; ++i)
        wrapped = ui_error_wrap("outer", {}, "外层：", wrapped);
    EXPECT_EQ(wrapped, inner);
}
