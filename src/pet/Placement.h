#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quill {

// A display's full rectangle in physical pixels: left ≤ x < right, top ≤ y < bottom.
struct ScreenRect {
    std::int32_t left { 0 };
    std::int32_t top { 0 };
    std::int32_t right { 0 };
    std::int32_t bottom { 0 };
    bool operator==(ScreenRect const&) const = default;
};

struct ScreenPoint {
    std::int32_t x { 0 };
    std::int32_t y { 0 };
    bool operator==(ScreenPoint const&) const = default;
};

inline constexpr std::int32_t PET_SIZE = 240;
inline constexpr std::int32_t PET_RIGHT_OFFSET = 276;
inline constexpr std::int32_t PET_BOTTOM_OFFSET = 316;
inline constexpr ScreenPoint PET_FALLBACK_POSITION { 200, 200 };
// A saved position is kept when some display overlaps the pet by more than this in both directions.
inline constexpr std::int32_t PET_MINIMUM_OVERLAP = 71;
inline constexpr std::int32_t BUBBLE_WIDTH = 360;
inline constexpr std::int32_t BUBBLE_HEIGHT = 440;
inline constexpr std::int32_t BUBBLE_GAP = 10;
inline constexpr ScreenRect BUBBLE_FALLBACK_DISPLAY { 0, 0, 1440, 900 };

// The pet's last outer position, as kept in pet-window.json: {"x":…,"y":…} (other members skipped, any order) or
// [x, y]. Anything else (a missing, repeated or out-of-range member, other content) is no position at all.
std::optional<ScreenPoint> parse_stored_position(std::string_view text);
// Compact JSON: {"x":1164,"y":580}.
std::string serialise_stored_position(ScreenPoint position);

// The lower right corner of the primary display, or the fallback position without one.
ScreenPoint pet_default_position_on(std::optional<ScreenRect> primary);

// Whether a saved pet position still meets a display well enough to be used (an empty list keeps it).
bool saved_position_usable(ScreenPoint position, std::vector<ScreenRect> const& displays);

// Where the chat bubble goes beside a pet at `pet` with outer width `width`.
ScreenPoint bubble_place_on(
    ScreenPoint pet, std::int32_t width, std::vector<ScreenRect> const& displays, std::optional<ScreenRect> primary);

} // namespace Quill
