/*
 * Checks which of the two icon tiles is chosen and what the tile images hold, all without a
 * display. The choice is tested as a table of dark preference and theme name. load_tile() fetches
 * a PNG from the program's resources and keeps both its raw bytes, for the header checks, and its
 * decoded pixels, for the brightness checks. The last test lets the icon follow the appearance
 * with no display present and expects no default icon.
 */
#include "dock_icon/dock_icon.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "dock_icon/appearance.h"
#include "shell_fixture.h"

namespace quenderly::dock_icon {
namespace {

TEST(DockIcon, DarkPreferenceOrADarkThemeChoosesTheDarkTile)
{
    struct Case {
        PreferDark prefer_dark;
        std::string_view theme;
        Appearance expected;
    };
    // Either source is enough: a preference of No does not overrule a dark theme. "Arc-Dark"
    // counts like "Adwaita-dark", so the ending is compared without regard to case, and "-dark"
    // alone needs no name before it.
    Case const cases[] = {
        { PreferDark::No, "Adwaita", Appearance::Light },
        { PreferDark::Yes, "Adwaita", Appearance::Dark },
        { PreferDark::No, "Adwaita-dark", Appearance::Dark },
        { PreferDark::No, "Arc-Dark", Appearance::Dark },
        { PreferDark::Yes, "Adwaita-dark", Appearance::Dark },
        { PreferDark::No, "", Appearance::Light },
        { PreferDark::No, "-dark", Appearance::Dark },
        // Only a "-dark" ending names a dark variant.
        { PreferDark::No, "Darkly", Appearance::Light },
        { PreferDark::No, "Adwaita-dark-hc", Appearance::Light },
        { PreferDark::No, "Midnightdark", Appearance::Light },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.theme << (c.prefer_dark == PreferDark::Yes ? " preferring dark" : ""));
        EXPECT_EQ(appearance(c.prefer_dark, c.theme), c.expected);
    }
}

// If the lookup fails every field stays empty or 0; if only the decoding fails, png is filled and
// the rest is not.
struct Tile {
    std::vector<std::uint8_t> png;
    int width { 0 };
    int height { 0 };
    std::vector<std::uint8_t> pixels;  // four bytes a pixel, alpha last, row after row
};

// The tile where the icon theme looks for it.
Tile load_tile(Appearance appearance)
{
    // The lookup finds nothing until the icons are registered. This runs for every tile loaded, so
    // registering must bear being repeated.
    register_icons();
    std::string path = std::string(icon_folder) + "/512x512/apps/" + std::string(icon_name(appearance)) + ".png";
    GError* error = nullptr;
    GBytes* bytes = g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
    // An ASSERT cannot be used in a function that returns a value, hence the EXPECT here and the
    // separate return below.
    EXPECT_NE(bytes, nullptr) << path << ": " << (error ? error->message : "");
    // Also sets the pointer back to null, which GLib requires before it is passed to the next
    // call.
    g_clear_error(&error);
    Tile tile;
    if (!bytes)
        return tile;
    gsize size = 0;
    auto const* data = static_cast<std::uint8_t const*>(g_bytes_get_data(bytes, &size));
    // Copied, because data belongs to bytes, which is released before the function returns.
    tile.png.assign(data, data + size);

    GdkTexture* texture = gdk_texture_new_from_bytes(bytes, &error);
    g_bytes_unref(bytes);
    EXPECT_NE(texture, nullptr) << (error ? error->message : "");
    g_clear_error(&error);
    if (!texture)
        return tile;
    tile.width = gdk_texture_get_width(texture);
    tile.height = gdk_texture_get_height(texture);
    // Cairo's layout: premultiplied, one 32-bit word per pixel, so on little-endian machines
    // the bytes are B, G, R, A.
    tile.pixels.resize(std::size_t(tile.width) * std::size_t(tile.height) * 4);
    // Rows are packed without padding, so pixel (x, y) starts at byte (y * width + x) * 4.
    gdk_texture_download(texture, tile.pixels.data(), std::size_t(tile.width) * 4);
    g_object_unref(texture);
    return tile;
}

// Builds the number from single bytes, so the machine's own byte order plays no part. The bytes 00
// 00 02 00 give 2 << 8, which is 512. The caller must make sure that at + 3 lies inside the
// vector.
std::uint32_t big_endian(std::vector<std::uint8_t> const& bytes, std::size_t at)
{
    return std::uint32_t(bytes[at]) << 24 | std::uint32_t(bytes[at + 1]) << 16 | std::uint32_t(bytes[at + 2]) << 8
        | std::uint32_t(bytes[at + 3]);
}

TEST(DockIcon, TilesAre512SquareEightBitRgbaPngs)
{
    constexpr std::array<std::uint8_t, 8> signature { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n' };
    for (auto appearance : { Appearance::Light, Appearance::Dark }) {
        SCOPED_TRACE(icon_name(appearance));
        auto tile = load_tile(appearance);
        // The signature takes 8 bytes and the whole IHDR chunk 25, which makes 33. The reads below
        // go no further than byte 25, so this must hold before them.
        ASSERT_GE(tile.png.size(), 33u);
        EXPECT_TRUE(std::equal(signature.begin(), signature.end(), tile.png.begin()));
        // The IHDR chunk comes first: width, height, bit depth, colour type (6: RGBA).
        EXPECT_EQ(std::string(tile.png.begin() + 12, tile.png.begin() + 16), "IHDR");
        EXPECT_EQ(big_endian(tile.png, 16), 512u);
        EXPECT_EQ(big_endian(tile.png, 20), 512u);
        EXPECT_EQ(tile.png[24], 8);
        EXPECT_EQ(tile.png[25], 6);
        // And the whole image decodes.
        EXPECT_EQ(tile.width, 512);
        EXPECT_EQ(tile.height, 512);
    }
}

TEST(DockIcon, LightTileIsLightAndDarkTileIsDark)
{
    auto light = load_tile(Appearance::Light);
    auto dark = load_tile(Appearance::Dark);
    // The sizes are settled first because the pixel lookup below assumes rows of 512 and checks no
    // bounds.
    ASSERT_EQ(light.pixels.size(), 512u * 512u * 4u);
    ASSERT_EQ(dark.pixels.size(), light.pixels.size());
    // A point on the tile above the mark, and a corner outside the rounded tile.
    auto pixel = [](Tile const& tile, int x, int y) { return &tile.pixels[(std::size_t(y) * 512 + std::size_t(x)) * 4]; };
    auto brightness = [](std::uint8_t const* bgra) { return int(bgra[0]) + int(bgra[1]) + int(bgra[2]); };
    // The three channels add up to at most 765. The light tile must pass 600 and the dark one stay
    // under 180, so a middling grey fails both.
    EXPECT_GT(brightness(pixel(light, 256, 90)), 3 * 200);
    EXPECT_LT(brightness(pixel(dark, 256, 90)), 3 * 60);
    // A fully transparent premultiplied pixel adds up to 0 and would pass as dark; full alpha
    // rules that out.
    EXPECT_EQ(pixel(light, 256, 90)[3], 255);
    EXPECT_EQ(pixel(dark, 256, 90)[3], 255);
    EXPECT_EQ(pixel(light, 2, 2)[3], 0);
    EXPECT_EQ(pixel(dark, 2, 2)[3], 0);
}

class DockIconHeadless : public quenderly::testing::ShellTest { };

TEST_F(DockIconHeadless, WithoutADisplayNothingIsSet)
{
    build();
    // Must return quietly: there are no display settings to read and no icon theme to add to.
    follow_appearance(app());
    EXPECT_EQ(gdk_display_get_default(), nullptr);
    EXPECT_EQ(gtk_window_get_default_icon_name(), nullptr);
}

} // namespace
} // namespace quenderly::dock_icon
