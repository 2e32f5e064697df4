// Small helpers shared by the context tests.
#pragma once

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <openssl/sha.h>

#include "common/base64.h"
#include "support/files.h"

namespace quenderly::framework::context::test {

using quenderly::testing::read_file;

// Computed here independently of the generator, which must agree.
inline std::string sha256_source(std::string_view bytes)
{
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest {};
    SHA256(reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(), digest.data());
    return "'sha256-" + base64::encode({ reinterpret_cast<char const*>(digest.data()), digest.size() }) + "'";
}

} // namespace quenderly::framework::context::test
