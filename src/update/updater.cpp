#include "update/updater.h"

#include <algorithm>
#include <future>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/diag.h"
#include "update/semver.h"
#include "url/url.h"

namespace quenderly::update {

namespace {

constexpr std::string_view version_placeholder = "{{current_version}}";

struct Fetched {
    std::uint16_t status { 0 };
    std::string body;
};

// Room for more bytes of a body that came without a length: doubling, but never past cap. A
// string's own growth (reserve included) doubles its capacity, so the larger one is a new string.
void make_room(std::string& body, std::size_t more, std::size_t cap)
{
    if (more <= body.capacity() - body.size())
        return;
    std::string grown;
    grown.reserve(std::min(cap, std::max(body.size() + more, 2 * body.capacity())));
    grown.append(body);
    body = std::move(grown);
}

// Fetches url whole, refusing a body longer than cap before reading past it. The one copy of the
// body is reserved from its announced length, or grows up to cap. Blocks until the request ends
// or stop cancels it.
Result<Fetched> fetch(net::HttpClient const& client, net::Request request, std::size_t cap,
    net::Cancellation const& stop, std::string_view too_large)
{
    struct Shared {
        Fetched fetched;
        std::optional<Error> refused;
        std::promise<Result<void>> done;
    };
    auto shared = std::make_shared<Shared>();
    auto ended = shared->done.get_future();
    auto const refuse = [shared, cap, too_large = std::string(too_large)] {
        shared->refused = Error { ErrorCode::Refused, fmt::format("{} is larger than {} bytes.", too_large, cap) };
        return net::Flow::Stop;
    };
    client.stream(std::move(request),
        net::StreamHandler {
            .on_head = [shared, cap, refuse](net::Response const& head) {
                shared->fetched.status = head.status;
                if (head.status < 200 || head.status > 299)
                    return net::Flow::Stop;
                auto const text = head.header("Content-Length");
                auto const length = text ? net::content_length(*text) : std::nullopt;
                if (length && *length > cap)
                    return refuse();
                if (length)
                    shared->fetched.body.reserve(*length);
                return net::Flow::Continue;
            },
            .on_piece = [shared, cap, refuse](std::string_view piece) {
                auto& body = shared->fetched.body;
                if (piece.size() > cap - body.size())
                    return refuse();
                make_room(body, piece.size(), cap);
                body.append(piece);
                return net::Flow::Continue;
            },
            .on_end = [shared](Result<void> outcome) { shared->done.set_value(std::move(outcome)); },
        },
        stop);
    auto outcome = ended.get();
    if (shared->refused)
        return tl::unexpected(*shared->refused);
    if (!outcome)
        return tl::unexpected(outcome.error());
    return std::move(shared->fetched);
}

bool is_success(std::uint16_t status)
{
    return status >= 200 && status <= 299;
}

std::string text_at(nlohmann::json const& object, std::string_view key)
{
    auto const found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

Result<UpdateRecord> read_release(std::string const& body, std::string const& platform)
{
    auto const json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return fail(ErrorCode::Invalid, "The update feed's answer is not a JSON object.");
    auto const version = json.find("version");
    if (version == json.end() || !version->is_string())
        return fail(ErrorCode::Invalid, "The update feed's answer names no version.");
    auto const platforms = json.find("platforms");
    if (platforms == json.end() || !platforms->is_object() || !platforms->contains(platform)
        || !(*platforms)[platform].is_object())
        return fail(ErrorCode::Invalid, fmt::format("The update feed offers nothing for {}.", platform));
    auto const& entry = (*platforms)[platform];
    auto const url = text_at(entry, "url");
    auto const signature = text_at(entry, "signature");
    if (url.empty() || signature.empty())
        return fail(ErrorCode::Invalid, fmt::format("The update feed's entry for {} lacks its url or signature.", platform));
    auto parsed = url::parse(url);
    if (!parsed)
        return fail(ErrorCode::Invalid, fmt::format("The update feed's archive URL \"{}\" is not a URL.", diag::escaped(url)));
    return UpdateRecord {
        .version = version->get<std::string>(),
        .archive_url = parsed->serialize(),
        .signature = signature,
        .notes = text_at(json, "notes"),
        .pub_date = text_at(json, "pub_date"),
    };
}

} // namespace

bool same_update(UpdateRecord const& a, UpdateRecord const& b)
{
    return a.version == b.version && a.archive_url == b.archive_url && a.signature == b.signature;
}

Result<Updater> UpdaterBuilder::build() const
{
    auto key = minisign::parse_public_key_setting(settings.pubkey);
    if (!key)
        return fail(ErrorCode::Invalid, "The updater's public key is not valid: " + key.error().detail);
    if (!SemanticVersion::parse(current_version))
        return fail(ErrorCode::Invalid, "The running version is not a semantic version.");
    UpdaterBuilder copy = *this;
    copy.client.request_timeout = timeout;
    return Updater(std::move(copy), *key);
}

Result<std::optional<UpdateRecord>> Updater::check() const
{
    // Filled into the text: the URL parser would percent-encode the braces.
    auto endpoint = m_builder.settings.endpoint;
    if (auto const at = endpoint.find(version_placeholder); at != std::string::npos)
        endpoint.replace(at, version_placeholder.size(), m_builder.current_version);
    net::Request request { .url = endpoint, .headers = { { "Accept", "application/json" } } };
    auto answer = fetch(m_client, std::move(request), m_builder.limits.feed_bytes, m_builder.stop,
        "The update feed's answer");
    if (!answer)
        return tl::unexpected(answer.error());
    if (answer->status == 204)
        return std::nullopt;
    if (!is_success(answer->status))
        return fail(ErrorCode::Refused, fmt::format("The update feed answered with status {}.", answer->status));
    auto record = read_release(answer->body, m_builder.platform);
    if (!record)
        return tl::unexpected(record.error());
    auto const offered = SemanticVersion::parse(record->version);
    if (!offered)
        return fail(ErrorCode::Invalid,
            fmt::format("The update feed offers \"{}\", which is not a semantic version.", diag::escaped(record->version)));
    auto const running = *SemanticVersion::parse(m_builder.current_version);
    if (*offered == running || (*offered < running && !m_builder.settings.allow_downgrades))
        return std::nullopt;
    return std::move(*record);
}

Result<std::string> Updater::download(UpdateRecord const& record) const
{
    auto answer = fetch(m_client, net::Request { .url = record.archive_url }, m_builder.limits.archive_bytes,
        m_builder.stop, "The update archive");
    if (!answer)
        return tl::unexpected(answer.error());
    if (!is_success(answer->status))
        return fail(ErrorCode::Refused, fmt::format("The update download answered with status {}.", answer->status));
    if (auto verified = verify(answer->body, record); !verified)
        return tl::unexpected(verified.error());
    return std::move(answer->body);
}

Result<void> Updater::verify(std::string_view archive, UpdateRecord const& record) const
{
    auto signature = minisign::parse_signature_setting(record.signature);
    if (!signature)
        return fail(ErrorCode::Invalid, "The update's signature could not be read: " + signature.error().detail);
    if (auto verified = minisign::verify(m_key, *signature, archive); !verified)
        return fail(ErrorCode::Refused, "The update's signature does not verify: " + verified.error().detail);
    // Only now is the trusted comment known to be the one that was signed.
    if (!m_builder.settings.require_signed_version)
        return {};
    auto version = minisign::signed_version(signature->trusted_comment);
    if (!version)
        return fail(ErrorCode::Refused, "The update's signature is not bound to a version: " + version.error().detail);
    if (*version != record.version)
        return fail(ErrorCode::Refused,
            fmt::format("The update's signature is for version \"{}\", not \"{}\".", diag::escaped(*version),
                diag::escaped(record.version)));
    return {};
}

} // namespace quenderly::update
