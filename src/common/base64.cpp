/*
 * Converts bytes to Base64 text and back with one encoder and one decoder, which the public
 * functions call with an alphabet and a padding rule. Input that breaks a rule ends decoding with
 * nullopt, never with partial bytes; empty input is valid both ways and gives an empty string.
 */
#include "common/base64.h"

#include <array>
#include <cstdint>

namespace quenderly::base64 {
namespace {

constexpr std::string_view standard_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

enum class Padding { Yes, No };

std::string encode_with(std::string_view bytes, std::string_view alphabet, Padding padding)
{
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t n = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) | std::uint8_t(bytes[i + 2]);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    // One or two bytes may be left, and are read as if zeros followed: for "M", 0x4D, n is
    // 0x4D0000 and the indices 19 and 16 give TQ, or TQ== with padding.
    std::size_t rest = bytes.size() - i;
    if (rest == 0)
        return out;
    std::uint32_t n = std::uint8_t(bytes[i]) << 16;
    if (rest == 2)
        n |= std::uint8_t(bytes[i + 1]) << 8;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (rest == 2)
        out += alphabet[(n >> 6) & 63];
    if (padding == Padding::Yes)
        out.append(rest == 1 ? "==" : "=");
    return out;
}

std::optional<std::string> decode_with(std::string_view text, std::string_view alphabet, Padding padding)
{
    std::array<int, 256> value {};
    value.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        value[std::uint8_t(alphabet[i])] = int(i);

    if (padding == Padding::Yes) {
        if (text.size() % 4 != 0)
            return std::nullopt;
        // At most two signs are removed; a further one has no entry in the table and fails below.
        if (text.ends_with("=="))
            text.remove_suffix(2);
        else if (text.ends_with("="))
            text.remove_suffix(1);
    }
    // A lone character after full groups of four holds 6 bits, too few for a byte.
    if (text.size() % 4 == 1)
        return std::nullopt;

    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t accumulator = 0;
    int bits = 0;
    for (char c : text) {
        int v = value[std::uint8_t(c)];
        if (v < 0)
            return std::nullopt;
        // Bits lost at the top are already written out, as at most 12 count here. TQ gives 19,
        // then 19 * 64 + 16 = 0x4D0: the upper 8 bits are "M", the lower 4 are left over.
        accumulator = (accumulator << 6) | std::uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += char((accumulator >> bits) & 0xff);
        }
    }
    // Non-zero leftover bits mean the text was not produced by an encoder.
    if ((accumulator & ((1u << bits) - 1)) != 0)
        return std::nullopt;
    return out;
}

} // namespace

std::string encode(std::string_view bytes) { return encode_with(bytes, standard_alphabet, Padding::Yes); }
std::string encode_url(std::string_view bytes) { return encode_with(bytes, url_alphabet, Padding::No); }
std::optional<std::string> decode(std::string_view text) { return decode_with(text, standard_alphabet, Padding::Yes); }
std::optional<std::string> decode_url(std::string_view text) { return decode_with(text, url_alphabet, Padding::No); }

} // namespace quenderly::base64
