/*
 * Holds the content table built from the fixture folder against that same folder on disk. The
 * tests take the files as the truth and compare lookups, served bodies, script hashes and page
 * policies with what their bytes call for. A request goes through serve, which turns the path into
 * a key and gives HTML the policy that page_csp builds from the base policy, the script hashes and
 * the extra sources. Table and folder must reflect the same state of the fixture, or the
 * comparisons fail.
 */
#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "framework/context/generated.h"
#include "support.h"

namespace quenderly::framework::context::detail {
// Generated at build time from tests/unit/context/fixture_web.
ContentTable const& fixture_content();
} // namespace quenderly::framework::context::detail

namespace quenderly::framework::context {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::sha256_source;

fs::path const fixture_dir = QUENDERLY_FIXTURE_WEB;
constexpr std::string_view policy = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'";

// Every regular file below a folder, keyed as the content table keys it.
std::map<std::string, fs::path> files_below(fs::path const& root)
{
    // A file docs/index.html below the root gets the key "/docs/index.html". The walk has no fixed
    // order, and the map makes the result independent of it.
    std::map<std::string, fs::path> files;
    for (auto const& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            files.emplace("/" + entry.path().lexically_relative(root).generic_string(), entry.path());
    return files;
}

TEST(FixtureContent, EveryFileIsOneEntryThatDecodesToItsBytes)
{
    auto const& table = detail::fixture_content();
    auto const files = files_below(fixture_dir);
    // The loop below goes from entries to files, so a file without an entry would go unnoticed
    // there. The equal counts bring it out.
    ASSERT_EQ(table.entries.size(), files.size());
    // Keys compare byte by byte, so "/MARK.SVG" sorts before "/app.js".
    EXPECT_TRUE(std::ranges::is_sorted(table.entries, {}, &Entry::key));
    for (auto const& entry : table.entries) {
        SCOPED_TRACE(entry.key);
        auto const file = files.find(std::string(entry.key));
        ASSERT_NE(file, files.end());
        EXPECT_EQ(detail::lookup(table, entry.key), read_file(file->second));
    }
    EXPECT_TRUE(files.contains("/.gitkeep"));
    EXPECT_EQ(detail::lookup(table, "/missing.html"), std::nullopt);
    EXPECT_EQ(detail::lookup(table, "index.html"), std::nullopt) << "keys begin with a slash";
}

TEST(FixtureContent, DamagedStreamsDoNotDecode)
{
    auto const* entry = detail::find(detail::fixture_content(), "/index.html");
    ASSERT_NE(entry, nullptr);
    std::string const stored(entry->stored);
    // The intact stream must decode first, or the failures below would say nothing about the
    // damage.
    ASSERT_TRUE(detail::decode(stored).has_value());
    EXPECT_EQ(detail::decode(stored.substr(0, stored.size() - 1)), std::nullopt) << "truncated";
    EXPECT_EQ(detail::decode(stored + "x"), std::nullopt) << "trailing bytes";
    EXPECT_EQ(detail::decode("\xff\xff\xff\xff"), std::nullopt) << "not Brotli";
}

struct ServeCase {
    std::string_view request;
    std::string_view key;
    std::string_view content_type;
};

// gtest finds this through the namespace of ServeCase, so the two must stay together. The quotes
// keep the empty request visible in a failure message.
void PrintTo(ServeCase const& c, std::ostream* out)
{
    *out << '"' << c.request << '"';
}

class Serve : public ::testing::TestWithParam<ServeCase> {};

// The cases cover the ways from path to key: "/page" gets "/page.html", "/docs" gets
// "/docs/index.html", and "/nowhere/at/all" ends at "/index.html". Percent escapes are decoded
// before the lookup, so "/%61pp.js" finds "/app.js". The byte FF is not valid UTF-8 and becomes
// U+FFFD, which is EF BF BD in the key.
TEST_P(Serve, FindsTheFileAndItsType)
{
    auto const& c = GetParam();
    auto const served = detail::serve(detail::fixture_content(), policy, c.request, {});
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->key, c.key);
    EXPECT_EQ(served->content_type, c.content_type);
    // relative_path drops the leading slash. Joining with an absolute path would discard
    // fixture_dir and read from the file system root.
    EXPECT_EQ(served->body, read_file(fixture_dir / fs::path(std::string(c.key)).relative_path()));
    EXPECT_EQ(served->csp.has_value(), c.content_type == "text/html");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Content, Serve, ::testing::Values(
    ServeCase { "/", "/index.html", "text/html" },
    ServeCase { "", "/index.html", "text/html" },
    ServeCase { "//", "/index.html", "text/html" },
    ServeCase { "/index.html", "/index.html", "text/html" },
    ServeCase { "/page", "/page.html", "text/html" },
    ServeCase { "/page/", "/page.html", "text/html" },
    ServeCase { "/docs", "/docs/index.html", "text/html" },
    ServeCase { "/docs/", "/docs/index.html", "text/html" },
    ServeCase { "/here", "/here/index.html", "text/html" },
    ServeCase { "here/index.html", "/here/index.html", "text/html" },
    ServeCase { "/nowhere/at/all", "/index.html", "text/html" },
    ServeCase { "/../index.html", "/index.html", "text/html" },
    ServeCase { "/.gitkeep", "/.gitkeep", "application/octet-stream" },
    ServeCase { "/notes.md", "/notes.md", "application/octet-stream" },
    ServeCase { "/logo.svg", "/logo.svg", "image/svg+xml" },
    ServeCase { "/MARK.SVG", "/MARK.SVG", "image/svg+xml" },
    ServeCase { "/image.png", "/image.png", "image/png" },
    ServeCase { "/app.js", "/app.js", "text/javascript" },
    ServeCase { "/lib/worker.mjs", "/lib/worker.mjs", "text/javascript" },
    ServeCase { "/style.css", "/style.css", "text/css" },
    ServeCase { "/sp%20ace.txt", "/sp ace.txt", "text/plain" },
    ServeCase { "/%C3%A9t%C3%A9.txt", "/\xC3\xA9t\xC3\xA9.txt", "text/plain" },
    ServeCase { "/%FF.txt", "/\xEF\xBF\xBD.txt", "text/plain" },
    ServeCase { "/%61pp.js", "/app.js", "text/javascript" }));
// clang-format on

TEST(Serve, NothingWithoutAnIndexPage)
{
    constexpr std::array<Entry, 0> none {};
    // Unknown paths fall back to "/index.html", so a table without that entry has nothing to give
    // even for them.
    detail::ContentTable const empty { none, {}, {} };
    EXPECT_EQ(detail::serve(empty, policy, "/", {}), std::nullopt);
    EXPECT_EQ(detail::serve(empty, policy, "/anything", {}), std::nullopt);
}

// Fallback::None still lets "page" find "/page.html" and "docs" find "/docs/index.html". Only the
// jump to the start page goes, so "here/missing.js" yields nothing, while the empty request still
// gets "/index.html".
TEST(Serve, WithoutFallbackOnlyTheKeyAndItsTwoPagesCount)
{
    struct Case {
        std::string_view request;
        std::optional<std::string_view> key;
    };
    Case const cases[] = {
        { "here/index.html", "/here/index.html" },
        { "/here", "/here/index.html" },
        { "page", "/page.html" },
        { "docs", "/docs/index.html" },
        { "nowhere/at/all", std::nullopt },
        { "here/missing.js", std::nullopt },
        { "", "/index.html" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.request);
        auto const served = detail::serve(detail::fixture_content(), policy, c.request, {}, Fallback::None);
        EXPECT_EQ(served ? std::optional<std::string_view>(served->key) : std::nullopt, c.key);
    }
}

TEST(ScriptHashes, MatchTheDecodedScripts)
{
    auto const& table = detail::fixture_content();
    std::set<std::string_view> keys;
    for (auto const& script : table.script_hashes) {
        SCOPED_TRACE(script.key);
        keys.insert(script.key);
        // The text is 'sha256- with its opening quote (8 characters), the Base64 of a 32-byte
        // digest (44) and the closing quote (1).
        EXPECT_EQ(script.hash.size(), 53u);
        EXPECT_EQ(script.hash, sha256_source(*detail::lookup(table, script.key)));
    }
    // The loop sees only the scripts that are listed. This comparison catches one that is missing
    // or does not belong.
    EXPECT_EQ(keys, (std::set<std::string_view> { "/app.js", "/copy.js", "/lib/worker.mjs" }));
    auto const hash_of = [&](std::string_view key) {
        return std::ranges::find(table.script_hashes, key, &detail::ScriptHash::key)->hash;
    };
    EXPECT_EQ(hash_of("/app.js"), hash_of("/copy.js")) << "identical files give identical texts";
}

TEST(ScriptHashes, PagesListTheirInlineScripts)
{
    auto const& table = detail::fixture_content();
    // The list follows key order. The first two files are identical, and their equal hashes both
    // stay in it.
    std::vector<std::string> const global { sha256_source(read_file(fixture_dir / "app.js")),
                                            sha256_source(read_file(fixture_dir / "copy.js")),
                                            sha256_source(read_file(fixture_dir / "lib/worker.mjs")) };
    // Inline hashes follow the global ones. The two texts must match the scripts in the fixture
    // page to the byte, because a browser hashes exactly what stands between the tags.
    auto with_inline = global;
    with_inline.push_back(sha256_source("window.inline = 1;"));
    with_inline.push_back(sha256_source("import \"./lib/worker.mjs\";"));

    EXPECT_EQ(detail::script_hashes_for(table, "/index.html"), with_inline);
    EXPECT_EQ(detail::script_hashes_for(table, "/here/index.html"), global);
    EXPECT_EQ(detail::script_hashes_for(table, "/style.css"), global);
}

TEST(PageCsp, AddsHashesAndFrameworkSources)
{
    auto const& table = detail::fixture_content();
    std::string hashes;
    for (auto const& hash : detail::script_hashes_for(table, "/here/index.html"))
        hashes += " " + hash;

    EXPECT_EQ(detail::page_csp(table, policy, "/here/index.html", {}),
              "default-src 'self'; script-src 'self'" + hashes + "; style-src 'self' 'unsafe-inline'");
    // Extra script sources follow the hashes. The policy has no connect-src, so the new directive
    // starts from a copy of default-src. Once connect-src exists a browser no longer consults
    // default-src for connections, so without the copied 'self' the page could not connect to its
    // own origin.
    EXPECT_EQ(detail::page_csp(table, policy, "/here/index.html",
                               PolicySources { .script_src = { "'nonce-x'" }, .connect_src = { "ipc:" } }),
              "default-src 'self'; script-src 'self'" + hashes
                  + " 'nonce-x'; style-src 'self' 'unsafe-inline'; connect-src 'self' ipc:");
}

// With no default-src to copy, the new directive holds just the extra source. No script-src
// appears when there are no hashes, and without extras the policy comes back unchanged.
TEST(PageCsp, NewDirectiveStartsEmptyWithoutDefaultSrc)
{
    constexpr std::array<Entry, 0> none {};
    detail::ContentTable const empty { none, {}, {} };
    EXPECT_EQ(detail::page_csp(empty, "img-src data:", "/index.html", PolicySources { .connect_src = { "ipc:" } }),
              "img-src data:; connect-src ipc:");
    EXPECT_EQ(detail::page_csp(empty, "img-src data:", "/index.html", {}), "img-src data:");
}

TEST(Serve, HtmlCarriesThePagePolicy)
{
    auto const& table = detail::fixture_content();
    PolicySources const extra { .connect_src = { "ipc:" } };
    auto const served = detail::serve(table, policy, "/", extra);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->csp, detail::page_csp(table, policy, "/index.html", extra));
    // The comparison above would also hold if both sides left out the inline hash, so it is looked
    // for by itself.
    EXPECT_NE(served->csp->find(sha256_source("window.inline = 1;")), std::string::npos);
}

} // namespace
} // namespace quenderly::framework::context
