/*
 * Reads whole files, replaces files only when their bytes differ, and turns bytes into C++
 * literals and SHA-256 digests. Failures to open or replace a file are thrown as faults, not
 * returned.
 */
#include "emit.h"

#include <array>
#include <fstream>
#include <iterator>

#include <openssl/sha.h>

#include "common/base64.h"

namespace quenderly::context_gen {

std::string read_file(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        fault("cannot read {}", path.string());
    std::string bytes { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
    if (in.bad())
        fault("cannot read {}", path.string());
    return bytes;
}

void write_if_changed(std::filesystem::path const& path, std::string_view content)
{
    std::error_code ec;
    if (std::filesystem::exists(path, ec) && read_file(path) == content)
        return;
    // The temporary file sits beside its target, "table.cpp.tmp" for "table.cpp", so the rename
    // stays within one directory. The inner scope closes the stream before that rename.
    auto const temporary = std::filesystem::path(path).concat(".tmp");
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        // Flushing brings out a write error, such as a full disk, while the old file is still in
        // place.
        if (!out.flush())
            fault("cannot write {}", temporary.string());
    }
    // Rename so that an interrupted build never leaves half a table behind.
    std::filesystem::rename(temporary, path, ec);
    if (ec)
        fault("cannot write {}: {}", path.string(), ec.message());
}

std::string cpp_literal(std::string_view bytes)
{
    std::string out = "\"";
    // Bytes are read as unsigned so that 0xC3 becomes \303 and not a negative number. An octal
    // escape ends after three digits, so a digit that follows in the data is not drawn into it.
    for (unsigned char c : bytes) {
        if (c == '"' || c == '\\')
            out += fmt::format("\\{}", static_cast<char>(c));
        else if (c >= 0x20 && c < 0x7f)
            out += static_cast<char>(c);
        else
            out += fmt::format("\\{:03o}", c);
    }
    out += '"';
    return out;
}

static std::array<unsigned char, SHA256_DIGEST_LENGTH> sha256(std::string_view bytes)
{
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest {};
    SHA256(reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(), digest.data());
    return digest;
}

std::string sha256_source(std::string_view bytes)
{
    auto const digest = sha256(bytes);
    auto const text = base64::encode({ reinterpret_cast<char const*>(digest.data()), digest.size() });
    return "'sha256-" + text + "'";
}

std::string sha256_hex(std::string_view bytes)
{
    std::string out;
    // Two digits per byte keep leading zeros, 0x0a giving "0a", so the text is always 64
    // characters long.
    for (unsigned char byte : sha256(bytes))
        out += fmt::format("{:02x}", byte);
    return out;
}

} // namespace quenderly::context_gen
