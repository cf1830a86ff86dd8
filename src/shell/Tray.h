#pragma once

#include "common/Result.h"
#include "lib/App.h"
#include "platform/Shell.h"

#include <string>
#include <string_view>
#include <vector>

namespace Quill {

inline constexpr char const* TRAY_ID = "shell:tray";
inline constexpr char const* TRAY_TOOLTIP = "velmorune";

// The compiled-in tray icon.
std::string_view tray_icon_png();

// The four tray entries in the interface language of this moment.
std::vector<Platform::MenuItem> tray_menu_build();

// Builds the tray and marks it ready; the error text when it could not be built or nothing can show it.
Result<void> create_tray(App& app);

// A chosen tray entry (main thread); ids other than the tray's four are ignored.
void on_tray_menu(App& app, std::string const& id);

// Whether a locale string means English: trimmed of white space, ASCII lower-cased, and beginning with "en".
bool locale_is_english(std::string_view locale);
// Switches the interface language, retitles the windows that exist and rebuilds the tray menu (main thread).
void set_ui_locale(App& app, std::string_view locale);

} // namespace Quill
