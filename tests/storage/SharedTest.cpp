#include "common/System.h"
#include "storage/Database.h"
#include "storage/Shared.h"
#include "support/TestSupport.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <limits>
#include <time.h>
#include <unistd.h>

using namespace Quill;
using Quill::Testing::ScopedEnv;
using Quill::Testing::ScopedTimeZone;

TEST(LocalDay, DependsOnTheTimeZone)
{
    {
        ScopedTimeZone zone("America/New_York");
        EXPECT_EQ(local_day_text(0), "1969-12-31");
        EXPECT_EQ(local_day_text(-1), "1969-12-31");
    }
    {
        ScopedTimeZone zone("Asia/Shanghai");
        EXPECT_EQ(local_day_text(0), "1970-01-01");
        // 23:30 and midnight of 2024-03-01 in Shanghai: one local day, two UTC days.
        EXPECT_EQ(local_day_text(1709307000000), "2024-03-01");
        EXPECT_TRUE(same_local_day(1709307000000, 1709222400000));
        EXPECT_FALSE(same_local_day(std::nullopt, 0));
    }
    EXPECT_EQ(local_day_text(std::numeric_limits<std::int64_t>::max()), "<invalid>");
    EXPECT_EQ(local_day_text(std::numeric_limits<std::int64_t>::min()), "<invalid>");
}

TEST(HomeDir, Fallbacks)
{
    {
        ScopedEnv env("HOME", std::string(""));
        env.set("USERPROFILE", std::string("/profile"));
        EXPECT_EQ(home_dir(), "");
    }
    {
        ScopedEnv env("HOME", std::nullopt);
        env.set("USERPROFILE", std::string("/profile"));
        EXPECT_EQ(home_dir(), "/profile");
    }
    {
        ScopedEnv env("HOME", std::nullopt);
        env.set("USERPROFILE", std::nullopt);
        EXPECT_EQ(home_dir(), std::filesystem::current_path());
    }
    EXPECT_GT(now_ms(), 1'700'000'000'000);
}
