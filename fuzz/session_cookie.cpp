// The Vantrel's session cookie: from any Cookie header, each session value either fails to
// decode or decodes to claims that encode to a value decoding to the same claims. The payloads
// are also tried signed with the server's secret, so that the fuzzer reaches their JSON.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/base64.h"
#include "server/crypto.h"
#include "server/session.h"

namespace {

using namespace quenderly::server;

constexpr std::string_view secret = "a fuzzing secret of 32 bytes....";

bool same(SessionClaims const& a, SessionClaims const& b)
{
    return a.id == b.id && a.user_id == b.user_id && a.expires_at == b.expires_at && a.device_key == b.device_key;
}

void check(std::string_view value)
{
    auto claims = decode_session(value, secret);
    if (!claims)
        return;
    auto again = decode_session(encode_session(*claims, secret), secret);
    if (!again || !same(*claims, *again)) {
        std::fprintf(stderr, "claims of \"%.*s\" changed on the way round\n", static_cast<int>(value.size()), value.data());
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (!crypto::init())
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view header(reinterpret_cast<char const*>(data), size);
    for (auto value : cookie_values(header, session_cookie_name)) {
        check(value);
        auto payload = value.substr(0, value.find('.'));
        check(std::string(payload) + "." + quenderly::base64::encode_url(crypto::hmac_sha256(secret, payload)));
    }
    return 0;
}
