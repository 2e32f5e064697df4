/*
 * Checks how content_type_for picks a MIME type from a key and the first bytes of a file. Each
 * case in the table is one call with the expected answer. Recognised bytes win over the extension,
 * except that ".svg" skips them; plain text and unknown bytes leave the choice to the extension,
 * and application/octet-stream remains when that says nothing either.
 */
#include <string>

#include <gtest/gtest.h>

#include "framework/context/content.h"

namespace quenderly::framework::context {
namespace {

using namespace std::string_literals;

// Many of the byte strings contain zero bytes, so they are std::string values written with the s
// suffix; a plain literal would end at the first zero. Some literals are split in two because a
// hex escape takes in all hex digits that follow: in "\x18" "ftyp" the f would otherwise join the
// escape.
struct TypeCase {
    std::string name;
    std::string key;
    std::string bytes;
    std::string type;
};

// Prints the key alone, since the bytes are often binary and would clutter a failure message.
void PrintTo(TypeCase const& c, std::ostream* out)
{
    *out << c.key;
}

class ContentType : public ::testing::TestWithParam<TypeCase> {};

// PNG bytes under "/image.js" give image/png, while "/odd.Svg" stays image/svg+xml although it
// starts with "<html>". The text "not an icon" matches no signature, so "/favicon.ico" is judged
// by its extension. That extension counts only in the last part of the path: "/a.css/file" has
// none. In the Mp4 case the first four bytes give the box length, 0x18 or 24, which is exactly the
// length of the sample.
TEST_P(ContentType, SniffsThenUsesTheExtension)
{
    auto const& c = GetParam();
    EXPECT_EQ(content_type_for(c.key, c.bytes), c.type);
}

// Two MPEG-1 layer III frames at 128 kbit/s and 44.1 kHz, 417 bytes each, without an ID3 tag.
std::string mp3_frames()
{
    // The s suffix keeps the closing zero byte, which is the fourth byte of the frame header.
    std::string frame = "\xFF\xFB\x90\x00"s;
    // The length follows from the header: 144 * 128000 / 44100 is 417.96, rounded down to 417. The
    // zeros only fill the frame up.
    frame.resize(417, '\0');
    // The second header starts at byte 417, just where the length of the first frame puts it. A
    // different size would break that chain, and the data would no longer look like consecutive
    // frames.
    return frame + frame;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Types, ContentType, ::testing::Values(
    // The bytes decide, whatever the extension says.
    TypeCase { "HtmlDoctype", "/index.html", "<!DOCTYPE html>\n<html>", "text/html" },
    TypeCase { "HtmlAfterSpaceAnyCase", "/page.txt", "  \n<hTmL lang=en>", "text/html" },
    TypeCase { "HtmlComment", "/x.bin", "<!-- note -->", "text/html" },
    TypeCase { "PngUnderWrongName", "/image.js", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png" },
    TypeCase { "Jpeg", "/a.jpg", "\xFF\xD8\xFF\xE0"s, "image/jpeg" },
    TypeCase { "Gif", "/a.gif", "GIF89a..", "image/gif" },
    TypeCase { "Webp", "/a.webp", "RIFF\x10\0\0\0WEBPVP8 "s, "image/webp" },
    TypeCase { "Wave", "/a.wav", "RIFF\x10\0\0\0WAVEfmt "s, "audio/wave" },
    TypeCase { "Mp3WithId3", "/voice-samples/alloy.mp3", "ID3\x04\0\0\0\0\0\0"s, "audio/mpeg" },
    TypeCase { "Mp3Frames", "/sounds/a.mp3", mp3_frames(), "audio/mpeg" },
    TypeCase { "Mp4", "/clip.mp4", "\0\0\0\x18" "ftypmp42\0\0\0\0isommp42"s, "video/mp4" },
    TypeCase { "Wasm", "/voice/ort-wasm-simd-threaded.wasm", "\0asm\x01\0\0\0"s, "application/wasm" },
    TypeCase { "Woff2", "/fonts/KaTeX_Main-Regular.woff2", "wOF2\0\x01\0\0"s, "font/woff2" },
    TypeCase { "Woff", "/fonts/KaTeX_Main-Regular.woff", "wOFF\0\x01\0\0"s, "font/woff" },
    TypeCase { "Ttf", "/fonts/KaTeX_Main-Regular.ttf", "\0\x01\0\0\0\x10"s, "font/ttf" },
    TypeCase { "Otf", "/fonts/a.otf", "OTTO\0\x10"s, "font/otf" },
    TypeCase { "Pdf", "/a.pdf", "%PDF-1.7", "application/pdf" },
    TypeCase { "Zip", "/a.zip", "PK\x03\x04"s, "application/zip" },
    TypeCase { "XmlUnderOtherName", "/feed.xml", "<?xml version=\"1.0\"?><feed/>", "text/xml" },
    // ".svg" in any case skips sniffing: SVG is XML, and text/xml would not render as an image.
    TypeCase { "SvgWithXmlDeclaration", "/logo.svg", "<?xml version=\"1.0\"?><svg/>", "image/svg+xml" },
    TypeCase { "SvgUpperCase", "/LOGO.SVG", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "image/svg+xml" },
    TypeCase { "SvgHoldingHtmlLikeStart", "/odd.Svg", "<html>", "image/svg+xml" },
    // Plain text, or nothing recognised: the extension decides.
    TypeCase { "Javascript", "/main.js", "import x from './y.js';", "text/javascript" },
    TypeCase { "Module", "/a.mjs", "export {};", "text/javascript" },
    TypeCase { "Css", "/style.css", "body{}", "text/css" },
    TypeCase { "Less", "/a.less", "@x: 1;", "text/css" },
    TypeCase { "Scss", "/a.scss", "$x: 1;", "text/css" },
    TypeCase { "Json", "/a.json", "{}", "application/json" },
    TypeCase { "JsonLd", "/a.jsonld", "{}", "application/ld+json" },
    TypeCase { "Text", "/LICENSE.txt", "MIT", "text/plain" },
    TypeCase { "Csv", "/a.csv", "a,b", "text/csv" },
    TypeCase { "Rtf", "/a.rtf", "{\\rtf1}", "application/rtf" },
    TypeCase { "IcoByExtension", "/favicon.ico", "not an icon", "image/vnd.microsoft.icon" },
    TypeCase { "ExtensionAnyCase", "/MAIN.JS", "x", "text/javascript" },
    TypeCase { "HtmlByExtension", "/frag.html", "<section>only</section>", "text/html" },
    TypeCase { "TextWithBom", "/a.css", "\xEF\xBB\xBF" "body{}"s, "text/css" },
    // Neither tells.
    TypeCase { "EmptyPlaceholder", "/.gitkeep", "", "application/octet-stream" },
    TypeCase { "Markdown", "/agents/MANIFEST.md", "# Tiles", "application/octet-stream" },
    TypeCase { "OnnxModel", "/voice/silero_vad_v5.onnx", "\x08\x07\x12\x07pytorch"s, "application/octet-stream" },
    TypeCase { "NoExtension", "/LICENSE", "text", "application/octet-stream" },
    TypeCase { "DotInFolderOnly", "/a.css/file", "x", "application/octet-stream" },
    // A tag must end at a space or ">": "<ab" is not "<a".
    TypeCase { "NotATag", "/a.txt", "<abbr>x", "text/plain" }),
    [](auto const& info) { return info.param.name; });
// clang-format on

} // namespace
} // namespace quenderly::framework::context
