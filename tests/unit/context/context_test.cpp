/*
 * Checks the context and content that are built into the application itself. The values from
 * build() are compared with fixed texts, the app_config constants and the files in the source
 * tree, and the embedded entries with the folders they come from. The content functions used here
 * take no table or policy argument, unlike those the fixture tests call; they work on the
 * application's own.
 */
#include <filesystem>
#include <map>

#include <gtest/gtest.h>
#include <png.h>

#include <app_config/app_config.h>

#include "common/base64.h"
#include "framework/context/content.h"
#include "framework/context/context.h"
#include "support.h"

namespace quenderly::framework::context {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::sha256_source;

fs::path const source_dir = QUENDERLY_SOURCE_DIR;

TEST(Build, PackageAndIdentity)
{
    auto const context = build();
    // These texts are fixed on purpose of the check, so a change in the configuration has to be
    // repeated here. The version is also searched for in generator_test.cpp.
    EXPECT_EQ(context.package.name, "Quenderly");
    EXPECT_EQ(context.package.version, "0.2.0");
    EXPECT_EQ(context.package.authors, "");
    EXPECT_EQ(context.package.description, "Quenderly desktop shell: a native window around a Vantrel dashboard");
    EXPECT_EQ(context.package.package_name, "quenderly-shell");
    EXPECT_EQ(context.identifier, app_config::identifier);
    EXPECT_EQ(context.app_scheme, app_config::app_scheme);
    EXPECT_EQ(context.csp,
              "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
              "font-src 'self' data:; media-src 'self' blob:");
}

TEST(Build, UpdaterSettings)
{
    auto const updater = build().updater;
    // Exactly one endpoint is expected, with {{current_version}} still in it as a literal
    // placeholder.
    EXPECT_EQ(updater.endpoints,
              std::vector<std::string> { "https://" + std::string(app_config::download_host)
                                         + "/desktop/stable/" + std::string(app_config::update_platform)
                                         + "/{{current_version}}" });
    EXPECT_TRUE(updater.require_signed_version);
    EXPECT_FALSE(updater.allow_downgrades);

    // The whole minisign public-key file, both lines, in standard Base64.
    EXPECT_EQ(updater.pubkey.size(), 152u);
    // Base64 is undone twice: once for the whole file, then again for its second line, which holds
    // the key. The 42 bytes of a minisign key are the two letters "Ed", an 8-byte key id and the
    // 32-byte public key.
    auto const file = base64::decode(updater.pubkey);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(*file, read_file(source_dir / "app_config/updater.pub"));
    EXPECT_TRUE(file->starts_with("untrusted comment: minisign public key "));
    auto const key_line = file->substr(file->find('\n') + 1);
    // The cut drops the line's newline. If the file ended without one, find would give npos and
    // substr would keep the whole rest.
    auto const key = base64::decode(key_line.substr(0, key_line.find('\n')));
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->size(), 42u);
    EXPECT_TRUE(key->starts_with("Ed"));
}

TEST(Build, IconsAndDefaultWindowIcon)
{
    auto const context = build();
    EXPECT_EQ(context.bundle_icons,
              (std::vector<std::string> { "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns" }));
    for (auto const& icon : context.bundle_icons)
        EXPECT_TRUE(fs::is_regular_file(source_dir / "app_config" / icon)) << icon;

    png_image image {};
    // libpng wants a zeroed structure with the version set before it reads the header.
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, (source_dir / "app_config/icons/32x32.png").c_str()));
    // Reading the header fills in the file's own format, so RGBA is chosen after it. It must also
    // come before PNG_IMAGE_SIZE, which depends on the format.
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr));

    // 32 rows of 32 pixels at 4 bytes each.
    ASSERT_EQ(context.default_window_icon.size(), 4096u);
    EXPECT_TRUE(std::ranges::equal(context.default_window_icon, pixels));
    // Rows run top to bottom, four bytes a pixel: the rounded corner is clear, the middle is not.
    EXPECT_EQ(context.default_window_icon[3], 0);
    // Index 2083 is the alpha byte of the pixel in row 16, column 8.
    EXPECT_EQ(context.default_window_icon[(16 * 32 + 8) * 4 + 3], 255);
}

// The real content: every file below web/, and below the chat page's build laid over it, is one
// entry that decodes to its bytes.
TEST(Content, EveryFileOfWebRoundTrips)
{
    std::map<std::string, fs::path> files;
    // The order matters: insert_or_assign lets a chat page file replace a web file with the same
    // key, as the overlay does.
    for (fs::path const& folder : { source_dir / "web", fs::path(QUENDERLY_CHAT_CONTENT) }) {
        for (auto const& entry : fs::recursive_directory_iterator(folder))
            if (entry.is_regular_file())
                files.insert_or_assign("/" + entry.path().lexically_relative(folder).generic_string(), entry.path());
    }
    ASSERT_TRUE(files.contains("/here/index.html"));
    ASSERT_EQ(entries().size(), files.size());
    for (auto const& entry : entries()) {
        SCOPED_TRACE(entry.key);
        auto const file = files.find(std::string(entry.key));
        ASSERT_NE(file, files.end());
        EXPECT_EQ(lookup(entry.key), read_file(file->second));
    }
}

TEST(Content, ScriptHashesMatchTheDecodedScripts)
{
    // The hashes are gathered in the order of entries(), and the list must match that order too.
    std::vector<std::string> expected;
    for (auto const& entry : entries())
        if (entry.key.ends_with(".js") || entry.key.ends_with(".mjs"))
            expected.push_back(sha256_source(*lookup(entry.key)));
    // Neither HTML page holds an inline script, so a page adds nothing to the global list.
    EXPECT_EQ(script_hashes_for("/index.html"), expected);
    // A key without an entry still gets the global hashes, not an empty list.
    EXPECT_EQ(script_hashes_for("/no-such-page.html"), expected);
}

TEST(Content, StartScreenIsServedForRootAndUnknownPaths)
{
    for (auto const path : { "/", "/index.html", "/no/such/page" }) {
        SCOPED_TRACE(path);
        auto const served = serve_app_origin(path);
        ASSERT_TRUE(served.has_value());
        EXPECT_EQ(served->key, "/index.html");
        EXPECT_EQ(served->content_type, "text/html");
        EXPECT_EQ(served->body, lookup("/index.html"));
        EXPECT_EQ(served->csp, page_csp("/index.html"));
    }
    // This path has an entry of its own, so it must not fall back to the start screen, and as it
    // is not HTML it carries no policy.
    auto const placeholder = serve_app_origin("/.gitkeep");
    ASSERT_TRUE(placeholder.has_value());
    EXPECT_EQ(placeholder->key, "/.gitkeep");
    EXPECT_EQ(placeholder->content_type, "application/octet-stream");
    EXPECT_EQ(placeholder->csp, std::nullopt);
}

} // namespace
} // namespace quenderly::framework::context
