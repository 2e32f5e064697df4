/*
 * Draws sign-in tokens from the kernel's random source and hashes a verifier into its challenge;
 * both leave as base64url text, which can stand in a URL query unescaped.
 */
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <openssl/sha.h>
#include <sys/random.h>

#include "common/base64.h"
#include "common/diag.h"
#include "common/verify.h"
#include "sign_in/sign_in.h"

namespace quenderly::sign_in {

std::string random_token(std::size_t n)
{
    std::string bytes(n, '\0');
    std::size_t filled = 0;
    // getrandom may give fewer bytes than asked or be interrupted by a signal, so the loop goes on
    // from `filled`; an n of 0 skips it.
    while (filled < n) {
        auto got = ::getrandom(bytes.data() + filled, n - filled, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            diag::print("can't read the system's random source: {}", std::generic_category().message(errno));
            std::abort();
        }
        filled += static_cast<std::size_t>(got);
    }
    return base64::encode_url(bytes);
}

std::string challenge(std::string_view verifier)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    QUENDERLY_VERIFY(SHA256(reinterpret_cast<unsigned char const*>(verifier.data()), verifier.size(), digest) != nullptr);
    return base64::encode_url(std::string_view(reinterpret_cast<char const*>(digest), sizeof digest));
}

} // namespace quenderly::sign_in
