// The computer link's side of the supervised computer service: where its files are, how it is
// launched, and the owner the supervisor consults for the configuration line, signatures,
// settings, a refused link and runs started from another device.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "agents/agents.h"
#include "computer/exchange.h"
#include "consent/consent.h"
#include "device_key/device_key.h"
#include "runtime/once_cell.h"
#include "service/service.h"
#include "url/url.h"

namespace quenderly::computer {

// The service's files below "computer" of the resource folder; every path absolute.
struct Bundle {
    std::string node;
    std::string main_script;
    std::string runner;
    nlohmann::json adapters; // {"claude-code": {executable, sdkPath}, "codex": {executable}, "pi": {executable}}

    // The bundle when all seven files are regular files (the runtime, the main script, the
    // runner, the four adapter files, checked in that order); none at the first that is not.
    static std::optional<Bundle> in_app(std::filesystem::path const& resources);

    // The service runs with the login environment of found, the agents' paths it has set in
    // CLAUDE_CODE_EXECUTABLE, CODEX_PATH and PI_ACP_PI_COMMAND, sorted by name, in HOME ("/"
    // without one).
    static service::Launch launch(Bundle const& bundle, agents::Found const& found);
};

// What the link flow hands a host: each runs on the thread that calls it and may wait.
struct HostCallbacks {
    std::function<void()> relink;  // the Vantrel refused the link: visit it anew
    // Asks the user about a widening the Vantrel asked for; true when allowed.
    std::function<bool(std::string const& current_access, nlohmann::json const& widening)> server_consent;
    std::function<void(consent::Run const& run)> remote_run;  // announce a run from another device
};

class ServiceHost final : public service::Host, public std::enable_shared_from_this<ServiceHost> {
public:
    struct Parts {
        std::filesystem::path config_dir; // where "computers.json" lies
        url::URL url;                     // the Vantrel origin root served
        About about;
        agents::Found found;
        Bundle bundle;
        std::shared_ptr<device_key::DeviceKey const> signing_key;
        HostCallbacks callbacks;
    };

    static std::shared_ptr<ServiceHost> make(Parts parts);

    // The configuration line for the stored link of url; null without one. Any thread.
    nlohmann::json config() override;
    // The nonce signed for the computer link. Any thread.
    Result<std::string> sign(std::string const& nonce) override;
    // Stores the narrowings at once; a widening is asked about on a thread of its own (one at a
    // time), after which the configuration line is sent. Answers whether to send it now.
    bool settings(nlohmann::json const& message) override;
    // Forgets the stored link and links again.
    void refused() override;
    // Announces a run started from another device when its folder is usable.
    void started(nlohmann::json const& message) override;

    // The caller of the visit's supervisor; only the first one given is kept.
    void give_caller(service::Caller caller);
    // The next configuration line carries "chosen": true (the user changed the link here).
    void mark_chosen() { m_chosen.store(true); }

    // What the visit was made of; fixed for the host's life. Any thread.
    url::URL const& url() const { return m_parts.url; }
    About const& about() const { return m_parts.about; }
    agents::Found const& found() const { return m_parts.found; }
    // The path of "computers.json".
    std::filesystem::path store() const;

    // The body of the widening question's thread.
    static void ask_wider(std::string current_access, nlohmann::json widening, std::shared_ptr<ServiceHost> host);

private:
    explicit ServiceHost(Parts parts);

    std::string url_text() const { return m_parts.url.serialize(); }

    Parts m_parts;
    std::mutex m_asking_mutex;
    bool m_asking { false };
    runtime::OnceCell<service::Caller> m_caller;
    std::atomic<bool> m_chosen { false };
};

} // namespace quenderly::computer
