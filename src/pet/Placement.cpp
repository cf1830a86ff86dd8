/*
 * Works out where the pet and its bubble go and converts the pet's position to and from JSON. The
 * functions keep no state and never ask the shell: the caller passes in the display rectangles,
 * and missing displays lead to fixed fallbacks. Sums that could leave the 32-bit range are taken
 * in 64 bits.
 */
#include "pet/Placement.h"

#include "common/Json.h"

#include <algorithm>
#include <limits>

namespace Quill {

static std::optional<std::int32_t> coordinate(Json const& value)
{
    // Whole numbers only: 1.5, NaN and values beyond 32 bits are refused rather than rounded or clamped.
    if (!value.is_number_integer())
        return std::nullopt;
    auto converted = json_to_int32(value);
    if (!converted)
        return std::nullopt;
    return *converted;
}

std::optional<ScreenPoint> parse_stored_position(std::string_view text)
{
    auto parsed = parse_json_strict(text);
    if (!parsed)
        return std::nullopt;
    // Both stay empty until a valid coordinate is found, so a missing member, a refused number or
    // JSON that is neither array nor object ends at the same check below.
    std::optional<std::int32_t> x;
    std::optional<std::int32_t> y;
    if (parsed->is_array()) {
        if (parsed->size() != 2)
            return std::nullopt;
        x = coordinate((*parsed)[0]);
        y = coordinate((*parsed)[1]);
    } else if (parsed->is_object()) {
        if (auto found = parsed->find("x"); found != parsed->end())
            x = coordinate(*found);
        if (auto found = parsed->find("y"); found != parsed->end())
            y = coordinate(*found);
    }
    if (!x || !y)
        return std::nullopt;
    return ScreenPoint { *x, *y };
}

std::string serialise_stored_position(ScreenPoint position)
{
    Json value = Json::object();
    value["x"] = position.x;
    value["y"] = position.y;
    return json_compact(value);
}

// A primary display of 1440 × 900 at the origin gives 1440 - 276 = 1164 and 900 - 316 = 584. On a
// display smaller than the offsets, the top left corner is used instead of a point outside it.
ScreenPoint pet_default_position_on(std::optional<ScreenRect> primary)
{
    if (!primary)
        return PET_FALLBACK_POSITION;
    return { std::max(primary->right - PET_RIGHT_OFFSET, primary->left),
        std::max(primary->bottom - PET_BOTTOM_OFFSET, primary->top) };
}

bool saved_position_usable(ScreenPoint position, std::vector<ScreenRect> const& displays)
{
    // No list means the displays are unknown, which is no reason to discard the position.
    if (displays.empty())
        return true;
    std::int64_t left = position.x;
    std::int64_t top = position.y;
    std::int64_t right = left + PET_SIZE;
    std::int64_t bottom = top + PET_SIZE;
    return std::any_of(displays.begin(), displays.end(), [&](ScreenRect const& display) {
        // The overlap is negative when the two lie apart. With a display ending at x = 1920, a pet
        // at x = 1848 overlaps by 72 and passes, while one at 1849 overlaps by 71 and does not.
        auto horizontal = std::min<std::int64_t>(right, display.right) - std::max<std::int64_t>(left, display.left);
        auto vertical = std::min<std::int64_t>(bottom, display.bottom) - std::max<std::int64_t>(top, display.top);
        return horizontal > PET_MINIMUM_OVERLAP && vertical > PET_MINIMUM_OVERLAP;
    });
}

static std::int32_t clamp32(std::int64_t value)
{
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// The bubble is kept on one display: the one holding the pet's centre, else the one the pet
// overlaps most, else the primary, else the fixed fallback. The pet is taken as square, so `width`
// also serves as its height.
ScreenPoint bubble_place_on(
    ScreenPoint pet, std::int32_t width, std::vector<ScreenRect> const& displays, std::optional<ScreenRect> primary)
{
    // Sums are taken in 64 bits so positions near the edge of the 32-bit range cannot wrap.
    std::int64_t x = pet.x;
    std::int64_t y = pet.y;
    std::int64_t w = width;
    std::int64_t half = w / 2;
    std::optional<ScreenRect> chosen;
    for (auto const& display : displays) {
        // The right and bottom edges are excluded, so a centre exactly on the border of two
        // adjoining displays belongs to just one.
        if (display.left <= x + half && x + half < display.right && display.top <= y + half
            && y + half < display.bottom) {
            chosen = display;
            break;
        }
    }
    if (!chosen) {
        std::int64_t best = 0;
        for (auto const& display : displays) {
            auto horizontal = std::min<std::int64_t>(x + w, display.right) - std::max<std::int64_t>(x, display.left);
            auto vertical = std::min<std::int64_t>(y + w, display.bottom) - std::max<std::int64_t>(y, display.top);
            // Needed before multiplying: two negative extents would give a positive area for a
            // display the pet does not touch.
            if (horizontal <= 0 || vertical <= 0)
                continue;
            // The later display wins a tie.
            if (auto area = horizontal * vertical; area >= best) {
                best = area;
                chosen = display;
            }
        }
    }
    auto rect = chosen ? *chosen : primary ? *primary : BUBBLE_FALLBACK_DISPLAY;
    // The right side is preferred. On a 1440-wide display, a pet at x = 200 of width 240 puts the
    // bubble at 450, as 450 + 360 fits. At x = 1164 it would end at 1774, so it goes left, to 1164
    // - 370 = 794.
    std::int64_t bx
        = x + w + BUBBLE_GAP + BUBBLE_WIDTH <= rect.right ? x + w + BUBBLE_GAP : x - (BUBBLE_GAP + BUBBLE_WIDTH);
    bx = std::min<std::int64_t>(bx, std::max<std::int64_t>(rect.left, std::int64_t(rect.right) - BUBBLE_WIDTH));
    // Applied last so that the left edge wins when the display is narrower than the bubble; the
    // top edge wins in the same way below.
    bx = std::max<std::int64_t>(bx, rect.left);
    std::int64_t by = std::min<std::int64_t>(y, std::int64_t(rect.bottom) - BUBBLE_HEIGHT);
    by = std::max<std::int64_t>(by, rect.top);
    return { clamp32(bx), clamp32(by) };
}

} // namespace Quill
