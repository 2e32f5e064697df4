// Looking up, decoding and serving the built-in content, over any content table.
#include <algorithm>
#include <array>
#include <memory>

#include <brotli/decode.h>

#include "common/verify.h"
#include "framework/context/generated.h"
#include "common/utf8.h"
#include "url/url.h"

namespace quenderly::framework::context::detail {

namespace {

struct Directive {
    std::string name;
    std::vector<std::string> sources;
};

// Splits at semicolons, then at whitespace; the first word becomes the name. Empty pieces are
// dropped, so "default-src 'self';; img-src data:" gives two directives. Repeated names are kept,
// and add_sources extends the first, the one browsers apply.
std::vector<Directive> parse_policy(std::string_view policy)
{
    std::vector<Directive> directives;
    while (!policy.empty()) {
        auto const end = policy.find(';');
        auto text = policy.substr(0, end);
        // The last piece needs its own case: npos + 1 wraps to 0, so substr would return the same
        // text again and the loop would not end.
        policy = end == std::string_view::npos ? std::string_view() : policy.substr(end + 1);
        std::vector<std::string> words;
        while (!text.empty()) {
            auto const start = text.find_first_not_of(" \t\n\r\f");
            if (start == std::string_view::npos)
                break;
            text.remove_prefix(start);
            // The last word has no whitespace after it; min turns npos into the remaining length,
            // which remove_prefix requires.
            auto const stop = std::min(text.find_first_of(" \t\n\r\f"), text.size());
            words.emplace_back(text.substr(0, stop));
            text.remove_prefix(stop);
        }
        if (!words.empty())
            directives.push_back({ words.front(), { words.begin() + 1, words.end() } });
    }
    return directives;
}

// A directive the policy lacks falls back to default-src, so a new one starts from those
// sources: adding to it must not take away what default-src allowed.
void add_sources(std::vector<Directive>& directives, std::string_view name, std::vector<std::string> const& sources)
{
    if (sources.empty())
        return;
    auto found = std::ranges::find(directives, name, &Directive::name);
    if (found == directives.end()) {
        auto const fallback = std::ranges::find(directives, std::string_view("default-src"), &Directive::name);
        // The fallback's sources are copied into the new directive before push_back can move the
        // vector's storage. That growth may invalidate iterators, so found is taken again
        // afterwards. Given "default-src 'self'", adding ipc: to connect-src yields "connect-src
        // 'self' ipc:".
        directives.push_back({ std::string(name), fallback == directives.end() ? std::vector<std::string>() : fallback->sources });
        found = directives.end() - 1;
    }
    found->sources.insert(found->sources.end(), sources.begin(), sources.end());
}

std::string serialize_policy(std::vector<Directive> const& directives)
{
    std::string out;
    for (auto const& directive : directives) {
        if (!out.empty())
            out += "; ";
        out += directive.name;
        for (auto const& source : directive.sources)
            out += " " + source;
    }
    return out;
}

} // namespace

// Expects exactly one complete Brotli stream. A corrupt or truncated one, or one with bytes left
// after its end, gives nothing. The unique_ptr frees the decoder on every return.
std::optional<std::string> decode(std::string_view stored)
{
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    QUENDERLY_VERIFY(decoder);
    std::string out;
    auto const* next_in = reinterpret_cast<std::uint8_t const*>(stored.data());
    std::size_t available_in = stored.size();
    std::array<std::uint8_t, 64 * 1024> chunk;
    // Each pass fills at most 64 KiB, while next_in and available_in carry the read position into
    // the next one.
    for (;;) {
        auto* next_out = chunk.data();
        std::size_t available_out = chunk.size();
        auto const result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out,
                                                          &next_out, nullptr);
        // Appended before the result is examined, because the pass that reports success can also
        // produce the final bytes.
        out.append(reinterpret_cast<char const*>(chunk.data()), chunk.size() - available_out);
        if (result == BROTLI_DECODER_RESULT_SUCCESS)
            return available_in == 0 ? std::optional(std::move(out)) : std::nullopt;
        // All the input was supplied at the start, so a request for more means the stream was cut
        // short, and it fails like corrupt data.
        if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT)
            return std::nullopt;
    }
}

Entry const* find(ContentTable const& table, std::string_view key)
{
    // Relies on entries being sorted by key. The result points into the table's storage.
    auto const found = std::ranges::lower_bound(table.entries, key, {}, &Entry::key);
    return found != table.entries.end() && found->key == key ? &*found : nullptr;
}

std::optional<std::string> lookup(ContentTable const& table, std::string_view key)
{
    auto const* entry = find(table, key);
    if (!entry)
        return std::nullopt;
    auto decoded = decode(entry->stored);
    // The build checked every stream against its file; one that does not decode is a broken build.
    QUENDERLY_VERIFY(decoded);
    return decoded;
}

std::vector<std::string> script_hashes_for(ContentTable const& table, std::string_view html_key)
{
    std::vector<std::string> hashes;
    for (auto const& script : table.script_hashes)
        hashes.emplace_back(script.hash);
    // page_hashes must be sorted by key. A key without an entry there is no error: the result is
    // then just the script file hashes.
    auto const page = std::ranges::lower_bound(table.page_hashes, html_key, {}, &PageHashes::key);
    if (page != table.page_hashes.end() && page->key == html_key)
        hashes.insert(hashes.end(), page->hashes.begin(), page->hashes.end());
    return hashes;
}

std::string page_csp(ContentTable const& table, std::string_view policy, std::string_view html_key,
                     PolicySources const& extra)
{
    auto directives = parse_policy(policy);
    auto script_sources = script_hashes_for(table, html_key);
    // The page's hashes and the extra sources go in with one call, so a missing script-src is
    // created from default-src once and receives both.
    script_sources.insert(script_sources.end(), extra.script_src.begin(), extra.script_src.end());
    add_sources(directives, "script-src", script_sources);
    add_sources(directives, "connect-src", extra.connect_src);
    return serialize_policy(directives);
}

std::optional<Served> serve(ContentTable const& table, std::string_view policy, std::string_view request_path,
                            PolicySources const& extra, Fallback fallback)
{
    auto path = request_path;
    // The slash is removed before percent-decoding, so an encoded slash at the end stays part of
    // the name.
    if (path.ends_with('/'))
        path.remove_suffix(1);
    auto const decoded = utf8::lossy(url::percent_decode(path));
    // name is a view into decoded, which therefore has to stay alive until base has copied the
    // text.
    std::string_view name = decoded;
    if (name.starts_with('/'))
        name.remove_prefix(1);
    if (name.empty())
        name = "index.html";

    auto const base = "/" + std::string(name);
    // The order sets the priority: "/docs/" becomes "docs" and tries "/docs", "/docs.html" and
    // "/docs/index.html". For "/" the name is empty, so "/index.html" is the first key.
    std::vector<std::string> keys { base, base + ".html", base + "/index.html" };
    if (fallback == Fallback::StartScreen)
        keys.emplace_back("/index.html");
    for (auto const& key : keys) {
        // Checks for the key without decompressing anything; it is also what makes dereferencing
        // lookup's result below valid.
        if (!find(table, key))
            continue;
        Served served;
        served.key = key;
        served.body = *lookup(table, key);
        // Needs the decoded body, which is why it follows the lookup. Its result then decides
        // whether a policy is built, and that policy uses the matched key, not the requested path,
        // to find the page's inline script hashes.
        served.content_type = content_type_for(key, served.body);
        if (served.content_type == "text/html")
            served.csp = page_csp(table, policy, key, extra);
        return served;
    }
    return std::nullopt;
}

} // namespace quenderly::framework::context::detail
