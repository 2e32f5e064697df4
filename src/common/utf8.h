// UTF-8 in both directions. Decoding never fails: each maximal invalid subpart becomes one
// U+FFFD, the way browsers decode. Pure functions, safe on any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quenderly::utf8 {

inline constexpr char32_t replacement_character = 0xFFFD;

std::u32string decode(std::string_view input);
void append(std::string& output, char32_t code_point);
std::string encode(std::u32string_view input);

// The bytes as valid UTF-8: unchanged when they are, invalid subparts replaced when not.
std::string lossy(std::string_view bytes);

// Where strict decoding stops: the first maximal invalid subpart (its length, 1 to 3), or a
// sequence that the end of the input cuts short (no length).
struct Invalid {
    std::size_t index { 0 };
    std::optional<std::size_t> length;

    // "invalid utf-8 sequence of {} bytes from index {}" or
    // "incomplete utf-8 byte sequence from index {}".
    std::string message() const;
};

// None when the bytes are valid UTF-8.
std::optional<Invalid> check(std::string_view bytes);

// Decodes a byte stream that arrives in pieces: characters split between pieces come out whole
// with the later piece; invalid bytes become U+FFFD at once. Only a valid beginning of a
// character (at most 3 bytes) waits for the next piece. One thread at a time.
class StreamDecoder {
public:
    // The text decoded so far from what came, as UTF-8.
    std::string feed(std::string_view piece);

private:
    std::string m_waiting;
};

} // namespace quenderly::utf8
