#include <nlohmann/json.hpp>

#include "sign_in/sign_in.h"

namespace quenderly::sign_in {
namespace {

// Reads the whole body, or nothing when it is longer than the limit or cannot be read.
std::optional<std::string> read_capped_body(NextChunk const& next_chunk)
{
    std::string body;
    for (;;) {
        auto chunk = next_chunk();
        if (!chunk)
            return std::nullopt;
        if (!chunk->has_value())
            return body;
        if ((*chunk)->size() > probe_body_limit - body.size())
            return std::nullopt;
        body += **chunk;
    }
}

bool says_desktop_app_only(std::string const& body)
{
    auto json = nlohmann::json::parse(body, nullptr, /* allow_exceptions */ false);
    if (!json.is_object())
        return false;
    auto error = json.find("error");
    return error != json.end() && error->is_string() && error->get_ref<std::string const&>() == "desktop_app_only";
}

} // namespace

std::string_view to_string(Availability availability)
{
    switch (availability) {
    case Availability::Supported:
        return "supported";
    case Availability::Unavailable:
        return "unavailable";
    case Availability::Unverified:
        return "unverified";
    }
    return "unverified";
}

Availability probe_response(unsigned status, NextChunk const& next_chunk)
{
    if (status != 401 && status != 403)
        return Availability::Unverified;
    auto body = read_capped_body(next_chunk);
    if (!body)
        return Availability::Unverified;
    // A Vantrel without desktop sign-in answers the exchange endpoint like any protected route.
    if (status == 401)
        return *body == "Unauthorized" ? Availability::Unavailable : Availability::Unverified;
    return says_desktop_app_only(*body) ? Availability::Supported : Availability::Unverified;
}

} // namespace quenderly::sign_in
