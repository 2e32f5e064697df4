/*
 * Finds the bundled service files, builds the service's launch, and answers the service's messages
 * from the stored link. The link is read from the file anew for each configuration line, so a
 * stored change shows in the next line without any cache to refresh. A settings message is split:
 * narrowings are stored at once, while a widening waits for the user on a detached thread that
 * stores it if allowed and then sends a fresh line. `m_asking`, under its mutex, keeps that to one
 * open question and decides who sends the line.
 */
#include "computer/service_host.h"

#include <array>
#include <system_error>
#include <thread>
#include <utility>

#include "common/diag.h"
#include "common/utf8.h"
#include "computer/inventory.h"
#include "computer/link_store.h"
#include "device_key/purpose.h"

namespace quenderly::computer {
namespace {

using json = nlohmann::json;

struct AdapterFile {
    char const* harness;
    char const* member;
    char const* path; // below "adapters/node_modules"
};

constexpr std::array<AdapterFile, 4> adapter_files { {
    { "claude-code", "executable", "@agentclientprotocol/claude-agent-acp/dist/index.js" },
    { "claude-code", "sdkPath", "@anthropic-ai/claude-agent-sdk/sdk.mjs" },
    { "codex", "executable", "@agentclientprotocol/codex-acp/dist/index.js" },
    { "pi", "executable", "pi-acp/dist/index.js" },
} };

// The variables through which the adapters find their agent tool.
struct ToolVariable {
    char const* harness;
    char const* name;
};

constexpr std::array<ToolVariable, 3> tool_variables { {
    { "claude-code", "CLAUDE_CODE_EXECUTABLE" },
    { "codex", "CODEX_PATH" },
    { "pi", "PI_ACP_PI_COMMAND" },
} };

// With the error_code overload a missing or unreachable path answers false instead of throwing.
bool names_regular_file(std::filesystem::path const& path)
{
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

// Paths go into JSON lines: nlohmann refuses to print bytes that are not UTF-8.
std::string text_of(std::filesystem::path const& path)
{
    return utf8::lossy(path.string());
}

std::optional<std::string> harness_path(agents::Found const& found, std::string_view id)
{
    for (auto const& harness : found.harnesses) {
        if (harness.id == id)
            return harness.path;
    }
    return std::nullopt;
}

// A missing member and a message that is no object both read as null, so callers needn't check the
// shape first.
json member_or_null(json const& object, char const* name)
{
    if (!object.is_object())
        return nullptr;
    auto found = object.find(name);
    return found == object.end() ? json(nullptr) : *found;
}

} // namespace

std::optional<Bundle> Bundle::in_app(std::filesystem::path const& resources)
{
    // Made absolute because the service starts in HOME, where a relative path would lead
    // elsewhere.
    auto root = std::filesystem::absolute(resources) / "computer";
    auto node = root / "node/bin/node";
    auto main_script = root / "service/src/main.mjs";
    auto runner = root / "harness-runner/src/server.mjs";
    for (auto const& path : { node, main_script, runner }) {
        if (!names_regular_file(path))
            return std::nullopt;
    }
    auto adapters = json::object();
    for (auto const& file : adapter_files) {
        auto path = root / "adapters/node_modules" / file.path;
        if (!names_regular_file(path))
            return std::nullopt;
        // Rows with the same harness fill one object: "claude-code" ends up with both "executable"
        // and "sdkPath".
        adapters[file.harness][file.member] = text_of(path);
    }
    return Bundle { text_of(node), text_of(main_script), text_of(runner), std::move(adapters) };
}

service::Launch Bundle::launch(Bundle const& bundle, agents::Found const& found)
{
    auto env = found.env;
    for (auto const& variable : tool_variables) {
        // A tool that wasn't found leaves the variable as the login environment has it, set or
        // not.
        if (auto path = harness_path(found, variable.harness))
            env[variable.name] = *path;
    }
    service::Launch launch;
    launch.program = bundle.node;
    launch.args = { bundle.main_script };
    auto home = env.find("HOME");
    launch.cwd = home == env.end() ? "/" : home->second;
    launch.env.assign(env.begin(), env.end());
    return launch;
}

std::shared_ptr<ServiceHost> ServiceHost::make(Parts parts)
{
    // The constructor is private, so make_shared can't reach it. The host must be owned by a
    // shared_ptr, or `weak_from_this` in `settings` finds no owner and no question is asked.
    return std::shared_ptr<ServiceHost>(new ServiceHost(std::move(parts)));
}

ServiceHost::ServiceHost(Parts parts)
    : m_parts(std::move(parts))
{
}

std::filesystem::path ServiceHost::store() const
{
    return m_parts.config_dir / store_name;
}

json ServiceHost::config()
{
    auto links = read_json(store());
    auto found = links.find(url_text());
    if (found == links.end())
        return nullptr;
    auto const& link = found->second;
    auto api = url_text();
    while (api.ends_with('/'))
        api.pop_back();
    auto const& about = m_parts.about;
    json line {
        { "t", "config" },
        { "access", link.access },
        { "adapters", m_parts.bundle.adapters },
        { "api", api },
        { "app_version", utf8::lossy(about.app_version) },
        { "computer_id", link.computer_id },
        { "data_dir", text_of(m_parts.config_dir / "computers") },
        { "harnesses", inventory(m_parts.found.harnesses, link.connected, WithPaths::Yes) },
        { "name", utf8::lossy(about.name) },
        { "os", utf8::lossy(about.os) },
        { "public_key", m_parts.signing_key->public_key() },
        { "runner", m_parts.bundle.runner },
        { "terminal_sessions", link.terminal_sessions },
    };
    if (m_parts.found.qv)
        line["qv"] = utf8::lossy(*m_parts.found.qv);
    // The exchange clears the mark, so one call of `mark_chosen` marks one line. Without a link
    // the function has returned above, and the mark waits for a later line.
    if (m_chosen.exchange(false))
        line["chosen"] = true;
    return line;
}

Result<std::string> ServiceHost::sign(std::string const& nonce)
{
    return m_parts.signing_key->sign(device_key::Purpose::ComputerLink, nonce);
}

bool ServiceHost::settings(json const& message)
{
    std::optional<json> widening;
    std::string access;
    auto links = read_json(store());
    if (auto found = links.find(url_text()); found != links.end()) {
        // Compared with the link as it was before the narrowings below are stored.
        widening = found->second.wider(message);
        access = found->second.access;
    }
    bool changed = modify_json(store(), [&](Links& links) {
        auto found = links.find(url_text());
        return found != links.end() && found->second.update(message);
    });

    std::lock_guard lock(m_asking_mutex);
    // While a question is open, its thread sends a line when it ends, and that line already holds
    // what was stored here.
    if (!widening)
        return changed && !m_asking;
    // A second widening is dropped, not queued; its narrowings are stored already.
    if (m_asking)
        return false;
    // The thread gets a shared pointer of its own, since it is detached and may outlast the other
    // owners while the user decides.
    auto self = weak_from_this().lock();
    if (!self)
        return changed;
    m_asking = true;
    try {
        std::thread(ask_wider, std::move(access), std::move(*widening), std::move(self)).detach();
    } catch (std::system_error const& error) {
        // Without a thread the question cannot be asked: the widening is dropped, as when one is open.
        m_asking = false;
        diag::print("couldn't ask about the agents' access: {}", error.what());
    }
    return false;
}

void ServiceHost::ask_wider(std::string current_access, json widening, std::shared_ptr<ServiceHost> host)
{
    // The link is looked up again after the wait; if it was removed meanwhile, nothing is stored.
    if (host->m_parts.callbacks.server_consent(current_access, widening))
        change_json(host->store(), host->url_text(), widening);
    {
        // Cleared before the line is built: a `settings` call that still saw the question open had
        // stored its change by then, so `config` below reads it. Clearing it after the send could
        // leave such a change unsent.
        std::lock_guard lock(host->m_asking_mutex);
        host->m_asking = false;
    }
    // Also after a refusal: the line then carries the narrowings stored meanwhile.
    if (auto const* caller = host->m_caller.get())
        caller->send(host->config());
}

void ServiceHost::refused()
{
    diag::print("{} refused this Mac's link; linking it again", url_text());
    // The link goes first, outside the callback, because `relink` may wait and the store's lock
    // must not be held meanwhile. Relinking happens even if no link was stored.
    modify_json(store(), [&](Links& links) { return links.erase(url_text()) > 0; });
    m_parts.callbacks.relink();
}

void ServiceHost::started(json const& message)
{
    json body {
        { "chatMode", member_or_null(message, "chatMode") },
        { "folder", member_or_null(message, "folder") },
        { "sessionId", member_or_null(message, "sessionId") },
    };
    // Rebuilt in the shape of a page request so that `consent::run_of` judges it as it does the
    // page's own calls. Any result other than a run is passed over silently.
    json request {
        { "body", std::move(body) },
        { "engine", member_or_null(message, "engine") },
        { "method", "POST" },
        { "path", "/v1/runs" },
    };
    auto read = consent::run_of(request, consent::home_folder());
    if (auto* run = std::get_if<consent::Run>(&read))
        m_parts.callbacks.remote_run(*run);
}

void ServiceHost::give_caller(service::Caller caller)
{
    m_caller.get_or_init([&] { return std::move(caller); });
}

} // namespace quenderly::computer
