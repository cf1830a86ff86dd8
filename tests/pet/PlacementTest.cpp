// Where the pet and its bubble go, and what the position file may hold.
#include "pet/Placement.h"

#include <gtest/gtest.h>

using namespace Quill;

TEST(StoredPosition, ReadsObjectsAndPairsAndRefusesEverythingElse)
{
    struct Case {
        char const* text;
        std::optional<ScreenPoint> expected;
    };
    Case const cases[] = {
        { R"({"x":1164,"y":580})", ScreenPoint { 1164, 580 } },
        { R"({"y":-5,"other":[1,2],"x":7})", ScreenPoint { 7, -5 } },
        { "[100, 200]", ScreenPoint { 100, 200 } },
        { R"({"x":100})", std::nullopt },
        { R"({"x":"a","y":2})", std::nullopt },
        { R"({"x":1,"y":2,"x":3})", std::nullopt },
        { "[1, 2, 3]", std::nullopt },
        { "[1]", std::nullopt },
        { "[2147483648, 0]", std::nullopt },
        { "[-2147483648, 2147483647]", ScreenPoint { -2147483648, 2147483647 } },
        { "[1.5, 2]", std::nullopt },
        { "[NaN, 2]", std::nullopt },
        { "[1e400, 2]", std::nullopt },
        { "{\"x\":1,\"y\":2,\"\xff\":0}", std::nullopt },
        { "", std::nullopt },
        { "null", std::nullopt },
        { "[1, 2] trailing", std::nullopt },
    };
    for (auto const& each : cases)
        EXPECT_EQ(parse_stored_position(each.text), each.expected) << each.text;
    EXPECT_EQ(serialise_stored_position({ 1164, 580 }), R"({"x":1164,"y":580})");
    EXPECT_EQ(parse_stored_position(serialise_stored_position({ -3, 9 })), (ScreenPoint { -3, 9 }));
}

TEST(PetPlacement, DefaultCornerAndSavedPositionsThatStillMeetADisplay)
{
    ScreenRect screen { 0, 0, 2560, 1600 };
    EXPECT_EQ(pet_default_position_on(screen), (ScreenPoint { 2284, 1284 }));
    EXPECT_EQ(pet_default_position_on(ScreenRect { 100, 50, 300, 200 }), (ScreenPoint { 100, 50 }));
    EXPECT_EQ(pet_default_position_on(std::nullopt), (ScreenPoint { 200, 200 }));

    std::vector<ScreenRect> one { screen };
    EXPECT_TRUE(saved_position_usable({ 100, 200 }, one));
    EXPECT_FALSE(saved_position_usable({ 5000, 5000 }, one));
    // 20 pixels of overlap horizontally is not enough.
    EXPECT_FALSE(saved_position_usable({ 2540, 100 }, one));
    // 72 pixels in both directions is; 71 is not.
    EXPECT_TRUE(saved_position_usable({ 2560 - 72, 1600 - 72 }, one));
    EXPECT_FALSE(saved_position_usable({ 2560 - 71, 100 }, one));
    EXPECT_TRUE(saved_position_usable({ 99999, 99999 }, {}));
    EXPECT_TRUE(saved_position_usable({ 2000, 100 }, { screen, ScreenRect { 2560, 0, 4480, 1080 } }));
    EXPECT_FALSE(saved_position_usable({ 2147483600, 2147483600 }, one));
}

TEST(BubblePlacement, BesideThePetOnItsDisplay)
{
    ScreenRect small { 0, 0, 1440, 900 };
    ScreenRect left { 0, 0, 1920, 1080 };
    ScreenRect right { 1920, 0, 3840, 1080 };
    struct Case {
        char const* name;
        ScreenPoint pet;
        std::vector<ScreenRect> displays;
        std::optional<ScreenRect> primary;
        ScreenPoint expected;
    };
    Case const cases[] = {
        { "left of the pet, lifted to fit", { 1000, 600 }, { small }, small, { 630, 460 } },
        { "right of the pet", { 100, 100 }, { small }, small, { 350, 100 } },
        // The pet's centre (1940, 220) lies on the right display.
        { "straddling: the centre's display", { 1820, 100 }, { left, right }, left, { 2070, 100 } },
        // Centre above every display: the larger overlap (left 220 × 40, right 20 × 40) wins.
        { "largest overlap", { 1700, -200 }, { left, right }, right, { 1330, 0 } },
        // Equal overlaps (120 × 40 each): the later display wins.
        { "tie goes to the later", { 1800, -200 }, { left, right }, left, { 2050, 0 } },
        { "no display meets it: primary", { 9000, 9000 }, { left, right }, right, { 3480, 640 } },
        { "no displays at all", { 9000, 9000 }, {}, std::nullopt, { 1080, 460 } },
        { "clamped to the left edge", { -300, 10 }, { small }, std::nullopt, { 0, 10 } },
    };
    for (auto const& each : cases)
        EXPECT_EQ(bubble_place_on(each.pet, 240, each.displays, each.primary), each.expected) << each.name;
}
