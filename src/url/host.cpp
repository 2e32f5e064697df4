// Hosts: parsing domains (through ICU's UTS #46), IPv4, IPv6 and opaque hosts.
#include <algorithm>
#include <memory>

#include <unicode/uidna.h>

#include "url/internal.h"
#include "url/url.h"

namespace quenderly::url {

using namespace detail;

Host Host::domain(std::string ascii)
{
    Host host;
    host.m_kind = Kind::Domain;
    host.m_text = std::move(ascii);
    return host;
}

Host Host::ipv4(std::uint32_t address)
{
    Host host;
    host.m_kind = Kind::Ipv4;
    host.m_ipv4 = address;
    return host;
}

Host Host::ipv6(Ipv6Address const& address)
{
    Host host;
    host.m_kind = Kind::Ipv6;
    host.m_ipv6 = address;
    return host;
}

// The text must be percent-encoded already. It may be empty, which gives an opaque host without
// text, not the value of Host::empty().
Host Host::opaque(std::string encoded)
{
    Host host;
    host.m_kind = Kind::Opaque;
    host.m_text = std::move(encoded);
    return host;
}

Host Host::empty() { return Host(); }

namespace {

bool is_forbidden_host_code_point(char32_t c)
{
    switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
        return true;
    default:
        return false;
    }
}

// parse_host applies this to decoded text, so a percent sign found here is one that decoding left
// or produced: "a%2541" becomes "a%41" and is turned down.
bool is_forbidden_domain_code_point(char32_t c)
{
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// An IPv4 part: decimal, "0x" hex or leading-zero octal. Values past 32 bits saturate, which
// the callers reject anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input)
{
    if (input.empty())
        return std::nullopt;
    // "0" alone is too short for either prefix and stays a decimal zero. "0x" with nothing after
    // it leaves no digits to read and gives 0 as well.
    unsigned radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : input) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (radix == 16 && is_ascii_hex_digit(static_cast<unsigned char>(c)))
            digit = static_cast<unsigned>(to_ascii_lower(static_cast<unsigned char>(c)) - 'a' + 10);
        else
            return std::nullopt;
        // Catches 8 and 9 in an octal part, so "08" has no value.
        if (digit >= radix)
            return std::nullopt;
        // Clamping at each step keeps the next multiplication inside 64 bits however many digits
        // follow. 2^40 is still above the widest limit in parse_ipv4, 2^32, so a clamped value
        // cannot pass there.
        value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t { 1 } << 40);
    }
    return value;
}

// Returns at least one part, as empty input gives one empty view, so callers may use back()
// unchecked. "a..b." gives "a", "", "b" and "". The views point into input and must not outlive
// it.
std::vector<std::string_view> split_on_dots(std::string_view input)
{
    std::vector<std::string_view> parts;
    for (;;) {
        auto const dot = input.find('.');
        parts.push_back(input.substr(0, dot));
        if (dot == std::string_view::npos)
            return parts;
        input.remove_prefix(dot + 1);
    }
}

// A domain whose last label is a number must be an IPv4 address ("1.2.3.4", "0x7f.1", "1.2.3.4.").
bool ends_in_number(std::string_view input)
{
    auto parts = split_on_dots(input);
    if (parts.back().empty()) {
        // A lone empty part means empty input, and popping it would leave no back() to read. Just
        // one trailing dot is dropped: "1." counts as ending in a number, "1.." does not.
        if (parts.size() == 1)
            return false;
        parts.pop_back();
    }
    auto const last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_ascii_digit(c); }))
        return true;
    return parse_ipv4_number(last).has_value();
}

// Takes one to four parts, each in its own radix. "127.1" gives 1 + (127 << 24), that is
// 0x7F000001.
std::optional<std::uint32_t> parse_ipv4(std::string_view input)
{
    auto parts = split_on_dots(input);
    if (parts.back().empty() && parts.size() > 1)
        parts.pop_back();
    if (parts.size() > 4)
        return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto const number = parse_ipv4_number(part);
        if (!number)
            return std::nullopt;
        numbers.push_back(*number);
    }
    // Each part before the last fills one byte. numbers cannot be empty here, because there is at
    // least one part and a part without a value has already ended the call, so end() - 1 is valid.
    if (std::any_of(numbers.begin(), numbers.end() - 1, [](std::uint64_t n) { return n > 255; }))
        return std::nullopt;
    // The last number fills the bytes that the others leave.
    if (numbers.back() >= (std::uint64_t { 1 } << (8 * (5 - numbers.size()))))
        return std::nullopt;
    // The limit above keeps the last number clear of the bytes added here. With two parts it is
    // below 2^24, so the sum cannot pass 32 bits.
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

// Takes the text between the brackets. Pieces are stored from the left as they are read, and
// compress remembers where "::" stood so that the pieces after it can be moved right at the end.
std::optional<Host::Ipv6Address> parse_ipv6(std::string_view input)
{
    Host::Ipv6Address address {};
    std::size_t piece_index = 0;
    std::optional<std::size_t> compress;
    std::size_t pointer = 0;
    // Reading past the end gives '\0', which is no colon, dot or digit, so looking ahead needs no
    // bounds test. at_end() tells the real end from a NUL in the input.
    auto const at = [&](std::size_t index) -> char { return index < input.size() ? input[index] : '\0'; };
    auto const at_end = [&] { return pointer >= input.size(); };

    if (at(pointer) == ':') {
        if (at(pointer + 1) != ':')
            return std::nullopt;
        pointer += 2;
        // "::" takes up one piece itself, hence the increment first: compress is the index of the
        // first piece after the gap. For "::1" it is 1.
        compress = ++piece_index;
    }
    while (!at_end()) {
        // Comes before the writes below and keeps piece_index inside the eight pieces.
        if (piece_index == 8)
            return std::nullopt;
        if (at(pointer) == ':') {
            if (compress)
                return std::nullopt;
            ++pointer;
            compress = ++piece_index;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && !at_end() && is_ascii_hex_digit(static_cast<unsigned char>(at(pointer)))) {
            char const c = at(pointer);
            value = value * 16 + static_cast<unsigned>(is_ascii_digit(c) ? c - '0' : to_ascii_lower(c) - 'a' + 10);
            ++pointer;
            ++length;
        }
        if (at(pointer) == '.') {
            // An embedded IPv4 address fills the last two pieces.
            if (length == 0 || piece_index > 6)
                return std::nullopt;
            // These digits were read as hexadecimal, so go back and read them again as decimal.
            pointer -= length;
            int numbers_seen = 0;
            while (!at_end()) {
                if (numbers_seen > 0) {
                    if (at(pointer) != '.' || numbers_seen >= 4)
                        return std::nullopt;
                    ++pointer;
                }
                if (!is_ascii_digit(at(pointer)))
                    return std::nullopt;
                std::optional<unsigned> ipv4_piece;
                while (is_ascii_digit(at(pointer))) {
                    unsigned const number = static_cast<unsigned>(at(pointer) - '0');
                    // A digit after a zero means a leading zero: "0" is accepted, "01" is not.
                    if (ipv4_piece == 0u)
                        return std::nullopt;
                    ipv4_piece = ipv4_piece.value_or(0) * 10 + number;
                    if (*ipv4_piece > 255)
                        return std::nullopt;
                    ++pointer;
                }
                // Two decimal parts make one piece, high byte first: 192.168 gives 192 * 256 + 168
                // = 0xC0A8.
                address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4)
                    ++piece_index;
            }
            if (numbers_seen != 4)
                return std::nullopt;
            break;
        }
        if (at(pointer) == ':') {
            ++pointer;
            // A single colon at the end, as in "1:", has no piece after it. "1::" gets past this
            // because another colon follows.
            if (at_end())
                return std::nullopt;
        } else if (!at_end()) {
            return std::nullopt;
        }
        address[piece_index++] = static_cast<std::uint16_t>(value);
    }
    if (compress) {
        // Move the pieces after "::" to the end.
        std::size_t swaps = piece_index - *compress;
        // For "1::2" the pieces are 1, 0, 2 with piece_index 3 and compress 2, so swaps is 1 and
        // the 2 trades places with the zero at index 7. Working from the right keeps the moved
        // pieces in order.
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return std::nullopt;
    }
    return address;
}

Result<Host> parse_opaque_host(std::string_view input)
{
    std::string output;
    for (char32_t c : decode(input)) {
        if (is_forbidden_host_code_point(c))
            return fail(ErrorCode::Invalid, "invalid domain character");
        append_percent_encoded(output, c, EncodeSet::C0Control);
    }
    return Host::opaque(std::move(output));
}

// ICU 72 carries the Unicode 15.0 mapping table. These are the code points whose mapping
// Unicode 15.1 changed, so hosts come out as current browsers write them.
char32_t remap_to_current_unicode(char32_t c)
{
    switch (c) {
    case 0x1E9E: return 0x00DF;   // capital sharp s maps to sharp s, not "ss"
    case 0x04C0: return 0x04CF;   // palochka maps to its lower-case form
    case 0x2183: return 0x2184;   // reversed C maps to its lower-case form
    case 0x2F868: return 0x36FC;  // corrected CJK compatibility decomposition
    default: return c;
    }
}

bool is_ignored_since_unicode_15_1(char32_t c)
{
    return c == 0x180E || (c >= 0x206A && c <= 0x206F);
}

struct IdnaCloser {
    void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// UTS #46 objects are immutable once opened and safe to share between threads.
UIDNA const* idna(BeStrict be_strict)
{
    auto const open = [](std::uint32_t extra_options) {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<UIDNA, IdnaCloser> handle(uidna_openUTS46(
            UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | extra_options, &status));
        return U_SUCCESS(status) ? std::move(handle) : nullptr;
    };
    // Each object is opened once, on first use, and C++ makes that initialisation thread-safe. If
    // opening fails, the null stays and later calls with the same strictness fail too.
    static auto const lenient = open(0);
    static auto const strict = open(UIDNA_USE_STD3_RULES);
    return be_strict == BeStrict::Yes ? strict.get() : lenient.get();
}

} // namespace

// Returns nothing for a domain that is empty or maps to nothing. Strict input goes through ICU
// even when it is ASCII, since the STD3 rules and length limits are applied there.
std::optional<std::string> domain_to_ascii(std::string_view domain, BeStrict be_strict)
{
    bool const is_ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (be_strict == BeStrict::No && is_ascii) {
        // ASCII needs no mapping; labels that merely look like punycode are taken as they are.
        std::string lowered(domain);
        std::transform(lowered.begin(), lowered.end(), lowered.begin(),
            [](char c) { return static_cast<char>(to_ascii_lower(static_cast<unsigned char>(c))); });
        return lowered.empty() ? std::nullopt : std::optional(std::move(lowered));
    }

    std::u32string mapped;
    for (char32_t c : decode(domain)) {
        if (!is_ignored_since_unicode_15_1(c))
            mapped.push_back(remap_to_current_unicode(c));
    }
    std::string const input = encode(mapped);

    auto const* processor = idna(be_strict);
    if (!processor)
        return std::nullopt;
    std::string output(input.size() * 2 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    auto length = uidna_nameToASCII_UTF8(processor, input.data(), static_cast<std::int32_t>(input.size()),
        output.data(), static_cast<std::int32_t>(output.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        output.resize(static_cast<std::size_t>(length));
        // ICU functions return at once when status already holds a failure, so it must be cleared
        // for the second call. The buffer now fits exactly, with no room for a terminator; ICU
        // reports that as a warning, which U_FAILURE does not count.
        info = UIDNA_INFO_INITIALIZER;
        status = U_ZERO_ERROR;
        length = uidna_nameToASCII_UTF8(processor, input.data(), static_cast<std::int32_t>(input.size()),
            output.data(), static_cast<std::int32_t>(output.size()), &info, &status);
    }
    if (U_FAILURE(status))
        return std::nullopt;
    output.resize(static_cast<std::size_t>(length));

    // Hyphen placement is never checked for URLs; lengths only when strict.
    std::uint32_t ignored = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if (be_strict == BeStrict::No)
        ignored |= UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
    // A domain that breaks the rules shows up in info.errors while status can still be a success,
    // so both have to be tested.
    if ((info.errors & ~ignored) != 0 || output.empty())
        return std::nullopt;
    return output;
}

namespace detail {

// Brackets are tested before is_opaque, so IPv6 works for every scheme. Empty input fails for a
// domain but succeeds as an opaque host.
Result<Host> parse_host(std::string_view input, IsOpaque is_opaque)
{
    if (input.starts_with('[')) {
        if (!input.ends_with(']'))
            return fail(ErrorCode::Invalid, "invalid IPv6 address");
        auto const address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address)
            return fail(ErrorCode::Invalid, "invalid IPv6 address");
        return Host::ipv6(*address);
    }
    if (is_opaque == IsOpaque::Yes)
        return parse_opaque_host(input);

    auto const domain = utf8::lossy(percent_decode(input));
    auto ascii = domain_to_ascii(domain);
    if (!ascii)
        return fail(ErrorCode::Invalid, "invalid international domain name");
    // Has to follow decoding and mapping, as they can bring such characters in: "a%2Fb" holds a
    // slash only once decoded.
    if (std::any_of(ascii->begin(), ascii->end(), [](char c) { return is_forbidden_domain_code_point(static_cast<unsigned char>(c)); }))
        return fail(ErrorCode::Invalid, "invalid domain character");
    if (ends_in_number(*ascii)) {
        auto const address = parse_ipv4(*ascii);
        if (!address)
            return fail(ErrorCode::Invalid, "invalid IPv4 address");
        return Host::ipv4(*address);
    }
    return Host::domain(std::move(*ascii));
}

} // namespace detail

} // namespace quenderly::url
