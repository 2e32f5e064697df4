#include "update/updater.h"

#include <algorithm>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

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

// Whether more bytes fit in body's buffer as it is.
bool fits(std::string const& body, std::size_t more)
{
    return more <= body.capacity() - body.size();
}

// Room for more bytes of a body that came without a length: doubling, but never past cap. A
// string's own growth (reserve included) doubles its capacity, so the larger one is a new string.
void make_room(std::string& body, std::size_t more, std::size_t cap)
{
    if (fits(body, more))
        return;
    std::string grown;
    grown.reserve(std::min(cap, std::max(body.size() + more, 2 * body.capacity())));
    grown.append(body);
    body = std::move(grown);
}

// Hashes a download for its signature on a thread of its own, reading the body in place while
// the rest arrives, so that little of the check is left once the last piece is in.
class HashBehind {
public:
    explicit HashBehind(minisign::Verification& verification)
        : m_verification(verification)
        , m_thread([this](std::stop_token const& stop) { run(stop); })
    {
    }
    HashBehind(HashBehind const&) = delete;
    HashBehind& operator=(HashBehind const&) = delete;

    // Returns once all of body, the whole download, is hashed.
    void complete(std::string const& body)
    {
        grown(body);
        std::unique_lock lock(m_mutex);
        m_caught_up.wait(lock, [this] { return m_hashed == m_end; });
    }

    // After each piece: body may be read up to its end.
    void grown(std::string const& body)
    {
        {
            std::lock_guard lock(m_mutex);
            m_data = body.data();
            m_end = body.size();
        }
        m_wake.notify_all();
    }

    // Before body's bytes move to a larger buffer and once the request has ended: nothing is read
    // until it has grown again.
    void pause()
    {
        std::unique_lock lock(m_mutex);
        m_end = m_taken;
        m_caught_up.wait(lock, [this] { return m_hashed == m_taken; });
    }

private:
    // Bounds how long a pause waits for the step in hand.
    static constexpr std::size_t step = 1 << 20;

    void run(std::stop_token const& stop)
    {
        std::unique_lock lock(m_mutex);
        while (m_wake.wait(lock, stop, [this] { return m_hashed < m_end; })) {
            std::string_view const next(m_data + m_hashed, std::min(step, m_end - m_hashed));
            m_taken = m_hashed + next.size();
            lock.unlock();
            m_verification.add(next);
            lock.lock();
            m_hashed = m_taken;
            m_caught_up.notify_all();
        }
    }

    minisign::Verification& m_verification;
    std::mutex m_mutex;
    std::condition_variable_any m_wake;
    std::condition_variable_any m_caught_up;
    char const* m_data { nullptr };
    std::size_t m_end { 0 };  // what may be read
    std::size_t m_taken { 0 };  // the end of the step in hand
    std::size_t m_hashed { 0 };
    std::jthread m_thread;  // last: stopped and joined before the rest goes
};

// Fetches url whole, refusing a body longer than cap before reading past it. The one copy of the
// body is reserved from its announced length, or grows up to cap. Blocks until the request ends
// or stop cancels it.
Result<Fetched> fetch(net::HttpClient const& client, net::Request request, std::size_t cap,
    net::Cancellation const& stop, std::string_view too_large, HashBehind* hashing = nullptr)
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
            .on_piece = [shared, cap, refuse, hashing](std::string_view piece) {
                auto& body = shared->fetched.body;
                if (piece.size() > cap - body.size())
                    return refuse();
                if (hashing && !fits(body, piece.size()))
                    hashing->pause();
                make_room(body, piece.size(), cap);
                body.append(piece);
                if (hashing)
                    hashing->grown(body);
                return net::Flow::Continue;
            },
            .on_end = [shared](Result<void> outcome) { shared->done.set_value(std::move(outcome)); },
        },
        stop);
    auto outcome = ended.get();
    if (hashing)
        hashing->pause();
    if (shared->refused)
        return tl::unexpected(*shared->refused);
    if (!outcome)
        return tl::unexpected(outcome.error());
    return std::move(shared->fetched);
}

Result<minisign::Signature> read_signature(UpdateRecord const& record)
{
    auto signature = minisign::parse_signature_setting(record.signature);
    if (!signature)
        return fail(ErrorCode::Invalid, "The update's signature could not be read: " + signature.error().detail);
    return signature;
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
    // A signature over the archive's hash is hashed while the archive arrives. One that cannot be
    // read is still told only after the download, as a failed download comes first.
    auto signature = read_signature(record);
    std::optional<minisign::Verification> verification;
    std::optional<HashBehind> hashing;
    if (signature) {
        verification.emplace(m_key, *signature);
        if (signature->algorithm == minisign::Algorithm::Prehashed)
            hashing.emplace(*verification);
    }
    auto answer = fetch(m_client, net::Request { .url = record.archive_url }, m_builder.limits.archive_bytes,
        m_builder.stop, "The update archive", hashing ? &*hashing : nullptr);
    if (!answer)
        return tl::unexpected(answer.error());
    if (!is_success(answer->status))
        return fail(ErrorCode::Refused, fmt::format("The update download answered with status {}.", answer->status));
    if (!signature)
        return tl::unexpected(signature.error());
    if (hashing)
        hashing->complete(answer->body);
    else
        verification->add(answer->body);
    if (auto verified = finish_verification(*verification, answer->body, *signature, record); !verified)
        return tl::unexpected(verified.error());
    return std::move(answer->body);
}

Result<void> Updater::verify(std::string_view archive, UpdateRecord const& record) const
{
    auto signature = read_signature(record);
    if (!signature)
        return tl::unexpected(signature.error());
    minisign::Verification verification(m_key, *signature);
    verification.add(archive);
    return finish_verification(verification, archive, *signature, record);
}

Result<void> Updater::finish_verification(minisign::Verification& verification, std::string_view archive,
    minisign::Signature const& signature, UpdateRecord const& record) const
{
    if (auto verified = verification.finish(archive); !verified)
        return fail(ErrorCode::Refused, "The update's signature does not verify: " + verified.error().detail);
    // Only now is the trusted comment known to be the one that was signed.
    if (!m_builder.settings.require_signed_version)
        return {};
    auto version = minisign::signed_version(signature.trusted_comment);
    if (!version)
        return fail(ErrorCode::Refused, "The update's signature is not bound to a version: " + version.error().detail);
    if (*version != record.version)
        return fail(ErrorCode::Refused,
            fmt::format("The update's signature is for version \"{}\", not \"{}\".", diag::escaped(*version),
                diag::escaped(record.version)));
    return {};
}

} // namespace quenderly::update
