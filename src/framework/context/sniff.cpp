// Content types of the built-in content: the leading bytes first, as browsers sniff an
// unlabelled resource, then the key's extension.
#include <algorithm>
#include <array>
#include <optional>

#include "framework/context/content.h"

namespace quenderly::framework::context {

namespace {

// Browsers look at no more than this many leading bytes.
constexpr std::size_t sniff_length = 1445;

// Folds ASCII letters only, by adding 32 ("A" is 65, "a" is 97). Other bytes, including those
// above 0x7F, pass unchanged, so the result never depends on a locale.
char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// Both sides are folded, so a table may spell its prefix in either case. The length test also
// rules out text shorter than the prefix.
bool starts_with_ci(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size()
        && std::ranges::equal(text.substr(0, prefix.size()), prefix, {}, lower, lower);
}

bool is_whitespace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Plain char may be signed, in which case the byte 0xFF would read as -1 and fail a comparison
// with 0xFF. The caller checks that i is inside the view.
std::uint8_t byte_at(std::string_view bytes, std::size_t i)
{
    return static_cast<std::uint8_t>(bytes[i]);
}

// A frame header of MPEG-1/2 audio layer III, and the length of its frame; nothing when the
// four bytes at `at` are not one.
std::optional<std::size_t> mp3_frame_length(std::string_view bytes, std::size_t at)
{
    // The bound comes first because all the reads below stay within these four bytes. The sync
    // mark is eleven set bits: the whole first byte and the top three of the second.
    if (at + 4 > bytes.size() || byte_at(bytes, at) != 0xFF || (byte_at(bytes, at + 1) & 0xE0) != 0xE0)
        return std::nullopt;
    auto const version = (byte_at(bytes, at + 1) >> 3) & 0x3;
    auto const layer = (byte_at(bytes, at + 1) >> 1) & 0x3;
    auto const bitrate_index = byte_at(bytes, at + 2) >> 4;
    auto const rate_index = (byte_at(bytes, at + 2) >> 2) & 0x3;
    auto const padding = (byte_at(bytes, at + 2) >> 1) & 0x1;
    // Besides refusing reserved values and other layers, this keeps the table indexes in range:
    // bitrate_index ends up as 1 to 14 and rate_index as 0 to 2.
    if (version == 1 || layer != 1 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3)
        return std::nullopt;
    constexpr std::array<unsigned, 15> mpeg1_kbps { 0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320 };
    constexpr std::array<unsigned, 15> mpeg2_kbps { 0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160 };
    constexpr std::array<unsigned, 3> mpeg1_rates { 44100, 48000, 32000 };
    bool const mpeg1 = version == 3;
    auto const bitrate = (mpeg1 ? mpeg1_kbps : mpeg2_kbps)[bitrate_index] * 1000;
    auto rate = mpeg1_rates[rate_index];
    // The MPEG-2 rates are half the MPEG-1 rates and the MPEG-2.5 rates (version 0) a quarter:
    // 44100 becomes 22050 or 11025.
    if (version == 2)
        rate /= 2;
    if (version == 0)
        rate /= 4;
    auto const coefficient = mpeg1 ? 144u : 72u;
    // The bytes FF FB 90 00 give version 3, bitrate index 9 (128 kbps) and 44100 Hz: 144 * 128000
    // / 44100 is 417 after integer division, and no padding byte is added.
    return coefficient * bitrate / rate + padding;
}

// MP3 without an ID3 tag: a frame header, and another one where the first frame ends.
bool is_mp3_without_id3(std::string_view bytes)
{
    // The second header has to lie inside the clipped input. The longest frame the tables allow is
    // 144 * 320000 / 32000 + 1 = 1441 bytes, and the next header's four bytes then end exactly at
    // sniff_length, 1445.
    auto const length = mp3_frame_length(bytes, 0);
    return length && *length >= 4 && mp3_frame_length(bytes, *length).has_value();
}

// An ISO base media file whose "ftyp" box names an "mp4" brand.
bool is_mp4(std::string_view bytes)
{
    if (bytes.size() < 12)
        return false;
    // The box size is big-endian. The first byte is widened before its shift, since shifting a
    // promoted int by 24 could reach the sign bit.
    std::size_t const box_size = (std::size_t { byte_at(bytes, 0) } << 24) | (byte_at(bytes, 1) << 16)
        | (byte_at(bytes, 2) << 8) | byte_at(bytes, 3);
    // The whole box must be present, and sniff() has already clipped the input, so a box that
    // claims more than 1445 bytes is refused.
    if (bytes.size() < box_size || box_size % 4 != 0 || box_size < 12 || bytes.substr(4, 4) != "ftyp")
        return false;
    if (bytes.substr(8, 3) == "mp4")
        return true;
    // Offset 8 holds the major brand and offset 12 a version number, which is skipped; compatible
    // brands follow in steps of four. A 24-byte box is therefore checked at 8, 16 and 20.
    for (std::size_t at = 16; at + 3 <= box_size; at += 4)
        if (bytes.substr(at, 3) == "mp4")
            return true;
    return false;
}

// This format is marked by "LP" at offset 34 rather than by its leading bytes, so at least 36
// bytes are needed.
bool is_embedded_opentype(std::string_view bytes)
{
    return bytes.size() >= 36 && byte_at(bytes, 34) == 'L' && byte_at(bytes, 35) == 'P';
}

struct Signature {
    std::string_view prefix;
    std::string_view type;
};

using namespace std::string_view_literals;

// The sv suffix keeps the embedded NUL bytes. Without it "\x00\x00\x01\x00" would become an empty
// prefix, which matches every input. The wasm literal is split because "a" would otherwise be read
// as another digit of the hex escape.
constexpr std::array<Signature, 22> signatures { {
    { "%PDF-"sv, "application/pdf"sv },
    { "%!PS-Adobe-"sv, "application/postscript"sv },
    { "\x00\x00\x01\x00"sv, "image/x-icon"sv },
    { "\x00\x00\x02\x00"sv, "image/x-icon"sv },
    { "BM"sv, "image/bmp"sv },
    { "GIF87a"sv, "image/gif"sv },
    { "GIF89a"sv, "image/gif"sv },
    { "\x89PNG\r\n\x1A\n"sv, "image/png"sv },
    { "\xFF\xD8\xFF"sv, "image/jpeg"sv },
    { "\x1A\x45\xDF\xA3"sv, "video/webm"sv },
    { "ID3"sv, "audio/mpeg"sv },
    { "OggS\x00"sv, "application/ogg"sv },
    { "MThd\x00\x00\x00\x06"sv, "audio/midi"sv },
    { "\x00" "asm"sv, "application/wasm"sv },
    { "OTTO"sv, "font/otf"sv },
    { "\x00\x01\x00\x00"sv, "font/ttf"sv },
    { "ttcf"sv, "font/collection"sv },
    { "wOFF"sv, "font/woff"sv },
    { "wOF2"sv, "font/woff2"sv },
    { "\x1F\x8B\x08"sv, "application/x-gzip"sv },
    { "PK\x03\x04"sv, "application/zip"sv },
    { "Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"sv },
} };

// RIFF containers name their form at offset 8.
struct RiffForm {
    // Compared from offset 8 on. "WEBPVP" runs past the four-byte form into the name of the first
    // chunk.
    std::string_view form;
    std::string_view type;
};

constexpr std::array<RiffForm, 3> riff_forms { {
    { "WEBPVP"sv, "image/webp"sv },
    { "WAVE"sv, "audio/wave"sv },
    { "AVI "sv, "video/avi"sv },
} };

// Markup is recognised after leading white space, case-insensitively; a tag must end at a
// space or ">" so that "<a" does not claim "<abbr".
constexpr std::array<std::string_view, 16> html_tags {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT",
    "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P",
};

// The first match wins, with markup tried before the binary signatures. Empty or unrecognised
// bytes give nothing, which leaves the choice to the key's extension.
std::optional<std::string_view> sniff(std::string_view bytes)
{
    bytes = bytes.substr(0, sniff_length);

    // White space is skipped on a copy, because the binary signatures below must still match at
    // offset 0 of the original bytes.
    auto markup = bytes;
    while (!markup.empty() && is_whitespace(markup.front()))
        markup.remove_prefix(1);
    // The size test guards the index of the character after the tag, so input that stops right
    // after "<p" is not taken for HTML.
    for (auto const tag : html_tags)
        if (starts_with_ci(markup, tag) && markup.size() > tag.size()
            && (markup[tag.size()] == ' ' || markup[tag.size()] == '>'))
            return "text/html";
    if (markup.starts_with("<!--"))
        return "text/html";
    if (markup.starts_with("<?xml"))
        return "text/xml";

    for (auto const& signature : signatures)
        if (bytes.starts_with(signature.prefix))
            return signature.type;
    // At least eight bytes are needed because substr(8) throws on anything shorter; at exactly
    // eight it yields an empty view that matches no form.
    if (bytes.starts_with("RIFF") && bytes.size() >= 8)
        for (auto const& riff : riff_forms)
            if (bytes.substr(8).starts_with(riff.form))
                return riff.type;
    if (bytes.starts_with("FORM") && bytes.size() >= 12 && bytes.substr(8, 4) == "AIFF")
        return "audio/aiff";
    if (is_mp4(bytes))
        return "video/mp4";
    if (is_mp3_without_id3(bytes))
        return "audio/mpeg";
    if (is_embedded_opentype(bytes))
        return "application/vnd.ms-fontobject";
    return std::nullopt;
}

struct Extension {
    std::string_view extension;
    std::string_view type;
};

constexpr std::array<Extension, 16> extensions { {
    { "html", "text/html" },
    { "js", "text/javascript" },
    { "mjs", "text/javascript" },
    { "css", "text/css" },
    { "less", "text/css" },
    { "sass", "text/css" },
    { "scss", "text/css" },
    { "styl", "text/css" },
    { "json", "application/json" },
    { "jsonld", "application/ld+json" },
    { "svg", "image/svg+xml" },
    { "txt", "text/plain" },
    { "ico", "image/vnd.microsoft.icon" },
    { "csv", "text/csv" },
    { "mp4", "video/mp4" },
    { "rtf", "application/rtf" },
} };

std::optional<std::string_view> by_extension(std::string_view key)
{
    // The folder part is cut off first so that a dot in it does not count: "/v1.2/readme" has no
    // extension, while "/a.min.js" has "js".
    auto const slash = key.rfind('/');
    auto const name = slash == std::string_view::npos ? key : key.substr(slash + 1);
    auto const dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return std::nullopt;
    auto const extension = name.substr(dot + 1);
    // Equal lengths turn the prefix test into a whole-word test; otherwise "json" would be claimed
    // by the earlier "js" entry.
    for (auto const& known : extensions)
        if (extension.size() == known.extension.size() && starts_with_ci(extension, known.extension))
            return known.type;
    return std::nullopt;
}

bool ends_with_svg(std::string_view key)
{
    return key.size() >= 4 && starts_with_ci(key.substr(key.size() - 4), ".svg");
}

} // namespace

// Sniffed bytes outrank the extension, so a PNG stored as "/a.txt" is served as image/png. Plain
// script or style text normally matches no signature and is typed by its extension.
std::string content_type_for(std::string_view key, std::string_view decoded)
{
    // SVG is XML, which sniffing would call text/xml; a browser would not render that as an image.
    if (!ends_with_svg(key))
        if (auto const sniffed = sniff(decoded))
            return std::string(*sniffed);
    return std::string(by_extension(key).value_or("application/octet-stream"));
}

} // namespace quenderly::framework::context
