// The chat's state and the operations on it that do not build the view.
#include <string>
#include <utility>

#include <fmt/format.h>

#include <app_config/app_config.h>

#include "here/here.h"
#include "here/stack.h"
#include "lib/shell_window.h"
#include "lib/titlebar.h"
#include "policy/policy.h"
#include "vantrel/vantrel.h"

namespace quenderly::here {

namespace {

// Inclusive limit on the three texts of a link added together: 65536 bytes pass, 65537 do not.
constexpr std::size_t max_link_bytes = 65536;

// The page's root goes inert behind the dashboard and gives focus back to what had it when it
// comes in front.
constexpr char const* uninert_script
    = "(r=>{if(r.inert){r.inert=false;const f=window.__quenderlyFocus;window.__quenderlyFocus=null;if(f&&f.isConnected&&f!==document.body)f.focus({preventScroll:true})}})(document.documentElement)";
// The inert check keeps a second run from replacing the remembered element with whatever is active
// once the page is already inert.
constexpr char const* inert_script
    = "(r=>{if(!r.inert){window.__quenderlyFocus=document.activeElement;r.inert=true}})(document.documentElement)";
constexpr char const* show_script = "window.dispatchEvent(new Event('quenderly:show'))";

// Compares the whole serialized text, so a differing path or query counts as a different root.
// Reduce a page's URL with policy::origin_root before comparing it.
bool same_root(url::URL const& a, url::URL const& b)
{
    return a.serialize() == b.serialize();
}

// Null means absent and an empty string stays a value. Any other type is an error naming the
// field.
tl::expected<std::optional<std::string>, std::string> optional_text(nlohmann::json const& value, std::string_view field)
{
    if (value.is_null())
        return std::nullopt;
    if (!value.is_string())
        return tl::unexpected(fmt::format("invalid type for `{}`: {}, expected a string", field, value.type_name()));
    return value.get<std::string>();
}

} // namespace

// Absent texts are written as null rather than left out, and read_link accepts that form back.
nlohmann::ordered_json to_json(Link const& link)
{
    nlohmann::ordered_json value;
    value["query"] = link.query;
    value["handoff"] = link.handoff ? nlohmann::ordered_json(*link.handoff) : nlohmann::ordered_json(nullptr);
    value["draft"] = link.draft ? nlohmann::ordered_json(*link.draft) : nlohmann::ordered_json(nullptr);
    return value;
}

// Takes a link in either of two shapes. An array needs exactly three elements in the order query,
// handoff, draft: ["hi", null, "x"] gives query "hi", no handoff and draft "x". An object needs
// only query, so {"query": "hi"} is enough, and unknown keys are ignored.
tl::expected<Link, std::string> read_link(nlohmann::json const& value)
{
    nlohmann::json query = nullptr;
    nlohmann::json handoff = nullptr;
    nlohmann::json draft = nullptr;
    if (value.is_array()) {
        if (value.size() != 3)
            return tl::unexpected(fmt::format("invalid length {}, expected an array of 3 elements", value.size()));
        query = value[0];
        handoff = value[1];
        draft = value[2];
    } else if (value.is_object()) {
        // Must come before the lookup: operator[] on a const json does not insert a missing key,
        // and using it on one is undefined.
        if (!value.contains("query"))
            return tl::unexpected(std::string("missing field `query`"));
        query = value["query"];
        handoff = value.value("handoff", nlohmann::json(nullptr));
        draft = value.value("draft", nlohmann::json(nullptr));
    } else {
        return tl::unexpected(fmt::format("invalid type: {}, expected struct Link", value.type_name()));
    }
    if (!query.is_string())
        return tl::unexpected(fmt::format("invalid type for `query`: {}, expected a string", query.type_name()));
    auto handoff_text = optional_text(handoff, "handoff");
    if (!handoff_text)
        return tl::unexpected(handoff_text.error());
    auto draft_text = optional_text(draft, "draft");
    if (!draft_text)
        return tl::unexpected(draft_text.error());
    return Link { query.get<std::string>(), std::move(*handoff_text), std::move(*draft_text) };
}

// The outer result says whether the value was well formed, the inner optional whether it held a
// link. A missing or null "link" is therefore success with nothing in it.
tl::expected<std::optional<Link>, std::string> read_shown(nlohmann::json const& value)
{
    if (!value.is_object())
        return tl::unexpected(fmt::format("invalid type: {}, expected struct Shown", value.type_name()));
    auto link = value.find("link");
    if (link == value.end() || link->is_null())
        return std::nullopt;
    auto read = read_link(*link);
    if (!read)
        return tl::unexpected(read.error());
    return std::move(*read);
}

// Drops a link whole rather than cutting it. One with three empty texts goes too, while an empty
// query with the draft "hi" counts 2 bytes and stays.
std::optional<Link> bounded(std::optional<Link> link)
{
    if (!link)
        return std::nullopt;
    std::size_t bytes = link->query.size() + link->handoff.value_or("").size() + link->draft.value_or("").size();
    if (bytes < 1 || bytes > max_link_bytes)
        return std::nullopt;
    return link;
}

Here::Here(std::chrono::milliseconds show_wait)
    : m_stack(std::make_unique<detail::Stack>())
    , m_show_wait(show_wait)
{
}

// Defined here because deleting the Stack needs its complete type, which here/stack.h provides.
Here::~Here() = default;

// The chat may be used only while the returned lock lives, so callers keep both in one scope.
Here::Locked Here::lock()
{
    return { std::unique_lock(m_mutex), m_chat };
}

bool is_own_page(url::URL const& url)
{
    return url.scheme() == app_config::chat_scheme && url.serialized_host() == "localhost";
}

// The slash keeps out paths that merely begin with the same letters: chat_path followed by "/a"
// matches, chat_path followed by "s" does not.
bool is_chat(url::URL const& url)
{
    if (!is_own_page(url))
        return false;
    auto path = url.serialize_path();
    return path == chat_path || path.starts_with(std::string(chat_path) + "/");
}

// The label alone is not enough, since a webview can navigate elsewhere; the document it shows now
// must be the app's own too. A URL that cannot be read or parsed counts as no.
bool is_here(framework::Webview const& webview)
{
    if (webview.label() != label)
        return false;
    auto href = webview.url();
    if (!href)
        return false;
    auto parsed = url::parse(*href);
    return parsed && is_own_page(*parsed);
}

std::optional<url::URL> shown_vantrel(framework::App const& app)
{
    auto main = app.webview(lib::main_label);
    if (!main)
        return std::nullopt;
    auto href = main->url();
    if (!href)
        return std::nullopt;
    auto parsed = url::parse(*href);
    if (!parsed || !policy::is_dashboard(*parsed))
        return std::nullopt;
    auto root = policy::origin_root(*parsed);
    if (!root)
        return std::nullopt;
    return std::move(*root);
}

// Gives the bound root only while the main webview still shows a dashboard of that same root. The
// lock is released before shown_vantrel, whose URL question may wait for the main thread, and that
// thread may want the lock.
std::optional<url::URL> vantrel(framework::App const& app)
{
    std::optional<url::URL> bound;
    {
        auto [hold, chat] = app.state<Here>().lock();
        bound = chat.vantrel;
    }
    if (!bound)
        return std::nullopt;
    auto shown = shown_vantrel(app);
    if (!shown || !same_root(*shown, *bound))
        return std::nullopt;
    return bound;
}

// Reports that the chat is meant to be visible, not that it is in front: sync also waits for the
// page to be ready.
std::optional<framework::Webview> visible(framework::App const& app)
{
    {
        auto [hold, chat] = app.state<Here>().lock();
        if (!chat.visible)
            return std::nullopt;
    }
    return app.webview(label);
}

// Maps a URL to a page of the bound root. One already under that root comes back unchanged and
// another site's gives nothing. A URL on the app's own origin keeps its path, query and fragment
// but moves to the root, so "/a?b=1" there becomes "/a?b=1" on the dashboard's origin.
std::optional<url::URL> vantrel_page(framework::App const& app, url::URL const& url)
{
    auto root = vantrel(app);
    if (!root)
        return std::nullopt;
    if (!is_own_page(url)) {
        auto url_root = policy::origin_root(url);
        if (url_root && same_root(*url_root, *root))
            return url;
        return std::nullopt;
    }
    std::string reference = url.serialize_path();
    if (url.query())
        reference += "?" + *url.query();
    if (url.fragment())
        reference += "#" + *url.fragment();
    auto page = url::parse(reference, &*root);
    // A path such as "//elsewhere.example/x" resolves to another site.
    if (!page || page->origin() != root->origin())
        return std::nullopt;
    return std::move(*page);
}

// Moves the dashboard by an event to its running page instead of loading a new one. When the URL
// is not a page of the bound root, or the main webview is gone, the original href goes to the
// browser.
void go(framework::App const& app, std::string const& href)
{
    auto parsed = url::parse(href);
    auto page = parsed ? vantrel_page(app, *parsed) : std::nullopt;
    auto main = app.webview(lib::main_label);
    if (!page || !main) {
        lib::open_in_browser(app, href);
        return;
    }
    // The target goes into the script through dump(), which quotes and escapes it, so a quote in
    // the URL cannot end the string early.
    std::string target = page->serialize_path();
    if (page->query())
        target += "?" + *page->query();
    (void)main->eval(fmt::format("window.dispatchEvent(new CustomEvent('quenderly:navigate', {{ detail: {} }}))",
        nlohmann::json(target).dump()));
}

// A page of the bound root only hides the chat, which keeps its state. Anything else, including an
// unparsable href or no binding at all, ends it.
void page_loading(framework::App const& app, std::string const& href)
{
    std::optional<url::URL> bound;
    {
        auto [hold, chat] = app.state<Here>().lock();
        bound = chat.vantrel;
    }
    auto parsed = url::parse(href);
    auto root = parsed ? policy::origin_root(*parsed) : Result<url::URL>(fail(ErrorCode::Invalid));
    if (bound && root && same_root(*root, *bound))
        return conceal(app);
    close(app);
}

// Binds the chat to root, ending first a chat bound to a different one. close takes the lock
// itself and clears the binding, so the lock is let go before it and the new root is stored after
// it.
void claim(framework::App const& app, url::URL const& root)
{
    auto& here = app.state<Here>();
    bool other = false;
    {
        auto [hold, chat] = here.lock();
        other = chat.vantrel && !same_root(*chat.vantrel, root);
    }
    if (other)
        close(app);
    auto [hold, chat] = here.lock();
    chat.vantrel = root;
}

void close(framework::App const& app)
{
    auto& here = app.state<Here>();
    std::shared_ptr<Surface> ended;
    {
        auto [hold, chat] = here.lock();
        // Swapping in a fresh Chat resets every field in one step under the lock, and the old
        // surface is carried out to be ended once the lock is released.
        ended = std::exchange(chat, Chat {}).surface;
    }
    // A show still waiting on the old chat answers now; a late answer for it changes nothing.
    ended->end();
    vantrel::end_all(app);
    // One task, so that a placement posted before the reset cannot come after it.
    auto view_part = [app, &here] {
        here.stack().reset();
        if (auto view = app.webview(label))
            (void)view->close();
    };
    if (app.is_main_thread())
        view_part();
    else
        (void)app.post(view_part);
}

// Drops the undelivered link but keeps the binding and the shown and ready generations. The lock
// is held through sync, so the placement matches the state just written.
void conceal(framework::App const& app)
{
    auto [hold, chat] = app.state<Here>().lock();
    chat.visible = false;
    chat.link.reset();
    sync(app, chat);
}

// Brings the view in line with chat. Callers hold the lock, so this must not take it again.
void sync(framework::App const& app, Chat const& chat)
{
    auto view = app.webview(label);
    if (!view)
        return;
    // The chat comes forward only when the page has drawn the current generation: with shown at 4
    // and ready at 3 it stays behind, so an outdated drawing is not brought up.
    bool front = chat.visible && chat.ready && *chat.ready == chat.shown;
    (void)view->eval(front ? uninert_script : inert_script);
    auto request = front ? detail::Request::Front : detail::Request::Back;
    auto& stack = app.state<Here>().stack();
    // Off the main thread, the task carries the request already decided, not the chat, which is
    // only guarded while the caller holds the lock.
    if (app.is_main_thread())
        stack.place(app, *view, request);
    else
        (void)app.post([app, view = *view, request, &stack] { stack.place(app, view, request); });
}

void tell(framework::Webview const& view)
{
    (void)view.eval(show_script);
}

// The factor is set before the event, so a page that reacts to it does so after the zoom was
// requested.
void zoomed(framework::App const& app, double factor)
{
    auto view = app.webview(label);
    if (!view)
        return;
    (void)view->set_zoom(factor);
    tell(*view);
}

Result<nlohmann::ordered_json> shown(framework::App const& app, framework::Webview const& caller)
{
    if (!is_here(caller))
        return fail(ErrorCode::Refused, "Only Quenderly for Mac's own chat reads how it is shown.");
    auto main = app.window(lib::main_label);
    auto [hold, chat] = app.state<Here>().lock();
    auto full_screen = main ? main->is_fullscreen() : Result<bool>(false);
    double zoom = lib::zoom_level(app);
    // Reading the link also removes it, so it is delivered once: a second call gets null unless a
    // new link was stored in between.
    auto link = std::exchange(chat.link, std::nullopt);
    nlohmann::ordered_json object;
    object["link"] = link ? to_json(*link) : nlohmann::ordered_json(nullptr);
    object["shown"] = chat.shown;
    object["vantrel"] = chat.vantrel ? nlohmann::ordered_json(chat.vantrel->origin().serialize()) : nlohmann::ordered_json(nullptr);
    // Dividing by the zoom keeps the inset the same size on screen: at zoom 2 the page gets half
    // the number. Full screen gives null, and a failed full-screen question counts as not full
    // screen.
    object["titlebar"] = full_screen && *full_screen ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(lib::titlebar_inset / zoom);
    object["zoom"] = zoom;
    return object;
}

// A report for an earlier generation is ignored yet succeeds: with shown at 5, generation 4
// changes nothing. A matching one is stored before sync, which reads it to decide whether to bring
// the chat forward.
Result<void> ready(framework::App const& app, framework::Webview const& caller, std::uint64_t generation)
{
    if (!is_here(caller))
        return fail(ErrorCode::Refused, "Only Quenderly for Mac's own chat says it has drawn the chat.");
    auto [hold, chat] = app.state<Here>().lock();
    if (generation == chat.shown) {
        chat.ready = generation;
        sync(app, chat);
    }
    return {};
}

} // namespace quenderly::here
