/*
 * Packs a directory of web files into one blob of Brotli streams and a generated C++ source that
 * indexes it. The directory is walked into a sorted list; each file is then read, compressed
 * through a cache on disk and appended to the blob, while its key, offset and length go into the
 * index text. Scripts and HTML pages also leave SHA-256 script hashes in that index. The offsets
 * hold because one loop grows the blob and the entry text in step. Both outputs are written at the
 * end, so a fault in a file leaves them as they were.
 */
#include "content_gen.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <brotli/decode.h>
#include <brotli/encode.h>

#include "emit.h"

namespace quenderly::context_gen {

namespace fs = std::filesystem;

namespace {

struct File {
    std::string key;
    fs::path path;
};

// Sorting by key makes the result independent of the order in which the file system lists entries,
// so an unchanged directory gives the same blob and index again.
std::vector<File> walk(fs::path const& root)
{
    std::error_code ec;
    if (!fs::is_directory(root, ec))
        fault("content directory {} does not exist", root.string());
    std::vector<File> files;
    // The iterator reports failures through ec instead of throwing, and the loop stops on one. The
    // check after the loop tells a broken walk from a finished one.
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // A link to a regular file counts as a file, but linked directories are not entered, as
        // the iterator does not follow them by default.
        if (!it->is_regular_file())
            continue;
        // With the root "web", the file "web/js/app.js" gets the key "/js/app.js";
        // generic_string() gives forward slashes on every platform.
        files.push_back({ "/" + it->path().lexically_relative(root).generic_string(), it->path() });
    }
    if (ec)
        fault("cannot walk {}: {}", root.string(), ec.message());
    std::ranges::sort(files, {}, &File::key);
    return files;
}

// With 5 bytes expected the buffer holds 6. A stream of 6 bytes decodes but fails the size
// comparison, and one of 7 fails in the decoder for want of room.
bool decodes_to(std::string_view stream, std::string_view expected)
{
    std::string decoded(expected.size(), '\0');
    std::size_t size = decoded.size();
    // One byte more than expected would be room for a stream that is too long.
    decoded.push_back('\0');
    ++size;
    auto const status = BrotliDecoderDecompress(stream.size(), reinterpret_cast<uint8_t const*>(stream.data()),
                                                &size, reinterpret_cast<uint8_t*>(decoded.data()));
    return status == BROTLI_DECODER_RESULT_SUCCESS && size == expected.size()
        && std::string_view(decoded).substr(0, size) == expected;
}

std::string compress(std::string_view bytes, int quality)
{
    // The buffer starts at the encoder's upper bound. size goes in as the room available and comes
    // back as the length of the stream, to which the string is then cut.
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<uint8_t const*>(bytes.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data())))
        fault("Brotli could not compress {} bytes", bytes.size());
    out.resize(size);
    return out;
}

// Compressing the larger files at the best quality takes a while, so streams are kept by the
// hash of their input and reused when a file has not changed.
std::string compress_cached(std::string_view bytes, ContentOptions const& options)
{
    // The name covers both the input and the quality, so a changed file or another quality looks
    // for a different cache file, and two files with equal bytes share one.
    auto const cached = options.cache / fmt::format("{}-q{}.br", sha256_hex(bytes), options.quality);
    std::error_code ec;
    if (fs::exists(cached, ec)) {
        // A cached stream is decoded before it is used, so a damaged or cut-off cache file costs a
        // fresh compression instead of ending up in the blob.
        auto stream = read_file(cached);
        if (decodes_to(stream, bytes))
            return stream;
    }
    auto stream = compress(bytes, options.quality);
    if (!decodes_to(stream, bytes))
        fault("Brotli stream does not decode to its input");
    // The error code is not examined here: if the folder is missing, the write that follows
    // faults.
    fs::create_directories(options.cache, ec);
    write_if_changed(cached, stream);
    return stream;
}

// Only text is folded to lower case, so suffix must be given in lower case: "/App.JS" ends with
// ".js", but nothing ends with ".JS".
bool ends_with_ascii_ci(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size()
        && std::ranges::equal(text.substr(text.size() - suffix.size()), suffix,
                              [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b; });
}

// Changes ASCII letters one for one and keeps the length, so a position found in the lowered copy
// is also right in the original text.
std::string lower_ascii(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    return out;
}

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

struct ScriptTag {
    std::size_t end;  // one past the ">"
    bool has_src;
};

// Reads the attributes of a start tag from just after its name, respecting quoted values
// (which may hold ">"). Nothing when the tag never closes.
std::optional<ScriptTag> read_start_tag(std::string_view lower, std::size_t pos)
{
    bool has_src = false;
    while (pos < lower.size()) {
        char const c = lower[pos];
        if (c == '>')
            return ScriptTag { pos + 1, has_src };
        // A slash separates attributes just as a space does, and "/>" does not close the element,
        // which is how HTML treats a script tag.
        if (is_space(c) || c == '/') {
            ++pos;
            continue;
        }
        auto const name_start = pos;
        while (pos < lower.size() && !is_space(lower[pos]) && lower[pos] != '=' && lower[pos] != '>'
               && lower[pos] != '/')
            ++pos;
        // The whole name is compared, so "data-src" does not count, while a bare "src" without a
        // value does.
        has_src = has_src || lower.substr(name_start, pos - name_start) == "src";
        while (pos < lower.size() && is_space(lower[pos]))
            ++pos;
        // An attribute without a value, such as "async", ends here. Nothing more is consumed, so
        // the outer loop sees the next name or the ">".
        if (pos >= lower.size() || lower[pos] != '=')
            continue;
        ++pos;
        while (pos < lower.size() && is_space(lower[pos]))
            ++pos;
        if (pos < lower.size() && (lower[pos] == '"' || lower[pos] == '\'')) {
            // Looks for the same kind of quote that opened the value, so a ">" or the other quote
            // inside it is passed over.
            auto const close = lower.find(lower[pos], pos + 1);
            if (close == std::string_view::npos)
                return std::nullopt;
            pos = close + 1;
        } else {
            // A slash belongs to an unquoted value, as in src=/js/app.js, so it does not stop this
            // loop although it stops a name.
            while (pos < lower.size() && !is_space(lower[pos]) && lower[pos] != '>')
                ++pos;
        }
    }
    return std::nullopt;
}

} // namespace

// Tags are searched in a lowered copy, but the hash is taken from html, since it must cover the
// script's exact bytes. In "<script>a()</script>" the tag ends at 8 and the close is found at 11,
// so the three bytes "a()" are hashed.
std::vector<std::string> inline_script_hashes(std::string_view html)
{
    auto const lower = lower_ascii(html);
    std::vector<std::string> hashes;
    std::size_t pos = 0;
    while ((pos = lower.find("<script", pos)) != std::string::npos) {
        pos += 7;
        if (pos < lower.size() && !is_space(lower[pos]) && lower[pos] != '>' && lower[pos] != '/')
            continue;  // another element, such as <scripts>
        auto const tag = read_start_tag(lower, pos);
        if (!tag)
            break;
        auto const close = lower.find("</script", tag->end);
        // A script without an end tag gives no hash and ends the search, as everything after it
        // would belong to that script.
        if (close == std::string::npos)
            break;
        if (!tag->has_src)
            hashes.push_back(sha256_source(html.substr(tag->end, close - tag->end)));
        // Skips the 8 characters of "</script". Resuming behind the body, also for a script with
        // "src", keeps a "<script" inside it from being taken for a new element.
        pos = close + 8;
    }
    return hashes;
}

void generate_content(ContentOptions const& options)
{
    auto const files = walk(options.web);
    // The path is made absolute because the assembler would resolve a relative .incbin path from
    // its own working directory. It ends up inside a C++ literal and an assembler string, where a
    // quote, backslash or newline would change the meaning.
    auto const blob_path = fs::absolute(options.blob).string();
    if (blob_path.find_first_of("\"\\\n") != std::string::npos)
        fault("the blob path {} cannot be named in an assembler directive", blob_path);

    std::string blob;
    std::string entries;
    std::string script_hashes;
    std::size_t script_count = 0;
    std::string page_lists;
    std::string pages;
    std::size_t page_count = 0;
    // The accessor's name is part of the symbol, so tables generated with different names can be
    // linked into one program.
    auto const blob_symbol = fmt::format("quenderly_{}_blob", options.function);

    for (auto const& file : files) {
        auto const bytes = read_file(file.path);
        auto const stream = compress_cached(bytes, options);
        // The offset is the blob's size before this stream is appended: streams of 100 and 40
        // bytes get the offsets 0 and 100. Appending first would shift them all.
        entries += fmt::format("    Entry {{ {}, {{ {} + {}, {} }} }},\n", cpp_literal(file.key), blob_symbol,
                               blob.size(), stream.size());
        blob += stream;
        // The hash covers the file's own bytes, not the compressed stream, because a browser
        // checks a script after decoding it.
        if (ends_with_ascii_ci(file.key, ".js") || ends_with_ascii_ci(file.key, ".mjs")) {
            script_hashes += fmt::format("    ScriptHash {{ {}, {} }},\n", cpp_literal(file.key),
                                         cpp_literal(sha256_source(bytes)));
            ++script_count;
        }
        if (ends_with_ascii_ci(file.key, ".html")) {
            // A page without inline scripts still gets its entry, with an array of size 0. The
            // arrays are numbered because a key such as "/index.html" cannot be a C++ identifier.
            auto const hashes = inline_script_hashes(bytes);
            std::string list;
            for (auto const& hash : hashes)
                list += fmt::format(" {},", cpp_literal(hash));
            page_lists += fmt::format("constexpr std::array<std::string_view, {}> page_{} {{{{{} }}}};\n",
                                      hashes.size(), page_count, list);
            pages += fmt::format("    PageHashes {{ {}, page_{} }},\n", cpp_literal(file.key), page_count);
            ++page_count;
        }
    }
    // One byte more than the streams, so that the array is never empty.
    blob.push_back('\0');

    // In this template doubled braces come out single, so four of them give the two that open a
    // std::array of aggregates. The raw string leaves "\n" and "\"" as escapes for the generated
    // source. The size counts the extra zero byte, so the declared array and the included file
    // agree.
    auto const cpp = fmt::format(R"(// Generated by quenderly_context_gen from {web}; edit the files there instead.
#include <array>
#include <string_view>

#include "framework/context/generated.h"

// The streams are included as they are, not spelled out as C arrays, so that tens of
// megabytes of content cost the compiler nothing.
asm(".pushsection .rodata.{symbol},\"a\",@progbits\n"
    ".balign 16\n"
    ".globl {symbol}\n"
    ".hidden {symbol}\n"
    ".type {symbol}, @object\n"
    "{symbol}:\n"
    ".incbin \"{blob}\"\n"
    ".size {symbol}, {size}\n"
    ".popsection\n");

extern "C" __attribute__((visibility("hidden"))) char const {symbol}[{size}];

namespace quenderly::framework::context::detail {{

namespace {{

constexpr std::array<Entry, {entry_count}> entries {{{{
{entries}}}}};

constexpr std::array<ScriptHash, {script_count}> script_hashes {{{{
{script_hashes}}}}};

{page_lists}
constexpr std::array<PageHashes, {page_count}> pages {{{{
{pages}}}}};

constexpr ContentTable table {{ entries, script_hashes, pages }};

}} // namespace

ContentTable const& {function}()
{{
    return table;
}}

}} // namespace quenderly::framework::context::detail
)",
                                 fmt::arg("web", options.web.generic_string()), fmt::arg("symbol", blob_symbol),
                                 fmt::arg("blob", blob_path), fmt::arg("size", blob.size()),
                                 fmt::arg("entry_count", files.size()), fmt::arg("entries", entries),
                                 fmt::arg("script_count", script_count), fmt::arg("script_hashes", script_hashes),
                                 fmt::arg("page_lists", page_lists), fmt::arg("page_count", page_count),
                                 fmt::arg("pages", pages), fmt::arg("function", options.function));
    // The blob first: the index names its size, and a build that sees a new index must find it.
    write_if_changed(options.blob, blob);
    write_if_changed(options.cpp, cpp);
}

} // namespace quenderly::context_gen
