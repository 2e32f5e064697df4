// Internal to dock_icon (and its tests): which tile an appearance shows and where the icon theme
// finds the tiles.
#pragma once

#include <string_view>

namespace quenderly::dock_icon {

enum class Appearance { Light, Dark };
enum class PreferDark { No, Yes };

// GTK's dark preference: the application asks for the dark variant of the theme, or the theme
// itself is a dark one (its name ends in "-dark", in any case).
Appearance appearance(PreferDark prefer_dark, std::string_view theme_name);

// The icon name of the tile for appearance.
std::string_view icon_name(Appearance appearance);

// The resource folder that holds the tiles, each as "512x512/apps/<icon name>.png", 512 by 512
// RGBA, laid out as the hicolor icon theme's folders are.
inline constexpr std::string_view icon_folder = "/com/quenderly/shell/window-icons";

// Makes the tiles available under icon_folder in the process's resources. Any thread; once.
void register_icons();

} // namespace quenderly::dock_icon
