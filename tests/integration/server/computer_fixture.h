// A computer linked to an in-process Vantrel, with its device key, and the proofs its service
// makes on the Vantrel's socket.
#pragma once

#include <memory>
#include <string>

#include "device_key/device_key.h"
#include "platform/key_store.h"
#include "socket_peer.h"
#include "vantrel_fixture.h"

namespace quenderly::server::testing {

inline constexpr char const* proof_tag = "quenderly-computer-proof-v1";

// A device key in a folder of its own, removed with it.
class TestKey {
public:
    TestKey()
        : m_folder(fresh_folder())
    {
        auto key = device_key::DeviceKey::load_or_create(platform::KeyStore(m_folder));
        if (!key)
            throw std::runtime_error(key.error().detail);
        m_key = *key;
    }
    ~TestKey() { std::filesystem::remove_all(m_folder); }

    device_key::DeviceKey const& operator*() const { return *m_key; }
    device_key::DeviceKey const* operator->() const { return m_key.get(); }
    std::shared_ptr<device_key::DeviceKey const> shared() const { return m_key; }

private:
    std::filesystem::path m_folder;
    std::shared_ptr<device_key::DeviceKey const> m_key;
};

// Links a computer with the key the way the shell does, approved by the signed-in user; its id.
inline std::string link_computer(Vantrel const& vantrel, device_key::DeviceKey const& key, std::string const& cookie)
{
    auto harnesses = nlohmann::json::array();
    for (auto id : { "claude-code", "codex", "gemini-cli", "opencode", "pi", "hermes", "openclaw" }) {
        bool installed = std::string_view(id) == "claude-code" || std::string_view(id) == "codex";
        harnesses.push_back({ { "connected", false }, { "harness", id }, { "installed", installed }, { "version", nullptr } });
    }
    nlohmann::json request { { "client_name", "Quenderly for Mac" },
        { "computer_request",
            { { "app_version", "0.2.0" }, { "harnesses", harnesses }, { "name", "Test computer" }, { "os", "Debian GNU/Linux 12" },
                { "public_key", key.public_key() } } } };
    auto asked = json_of(vantrel.post_json("/api/v1/auth/device", request));
    auto decided = vantrel.post_json("/api/v1/auth/device/decision", { { "user_code", asked["user_code"] }, { "decision", "approve" } }, cookie);
    if (decided.status != 200)
        throw std::runtime_error("approving the link answered " + decided.body);
    auto linked = json_of(vantrel.post_json("/api/v1/auth/device/token", { { "device_code", asked["device_code"] } }));
    if (!linked["computer_id"].is_string())
        throw std::runtime_error("no link: " + linked.dump());
    return linked["computer_id"].get<std::string>();
}

inline std::string proof_text(std::string const& api, std::string const& computer_id, std::string const& nonce)
{
    return nlohmann::json::array({ proof_tag, api, computer_id, nonce }).dump();
}

// A proof message as the service sends it: the text signed for the computer link.
inline std::string proof(device_key::DeviceKey const& key, std::string const& computer_id, std::string const& text)
{
    auto signature = key.sign(device_key::Purpose::ComputerLink, text);
    if (!signature)
        throw std::runtime_error(signature.error().detail);
    return nlohmann::json { { "t", "proof" }, { "computer_id", computer_id }, { "public_key", key.public_key() }, { "text", text },
        { "signature", *signature } }
        .dump();
}

// The challenge's nonce from the first message of a fresh socket.
inline std::string challenge_of(SocketPeer& peer)
{
    auto first = peer.receive();
    if (!first)
        throw std::runtime_error("no challenge");
    auto message = nlohmann::json::parse(*first);
    if (message["t"] != "challenge")
        throw std::runtime_error("not a challenge: " + *first);
    return message["nonce"].get<std::string>();
}

} // namespace quenderly::server::testing
