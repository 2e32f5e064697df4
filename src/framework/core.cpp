/*
 * Holds a running application's shared state and passes events between the platform backend, the
 * program's handlers and the window and webview objects. build() prepares the folders, backend,
 * states, menu and plugins, and start() runs the program's setup. post() queues work for GLib's
 * default main context from other threads; exits and menu updates take that path too. Windows and
 * webviews are kept by label in maps behind a mutex, which is released before a program handler
 * runs. Exiting closes the queue, after which post() fails.
 */
#include "framework/detail/core.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/diag.h"
#include "common/private_folder.h"
#include "framework/detail/channels.h"
#include "framework/detail/geometry.h"
#include "framework/detail/hand_off.h"

namespace quenderly::framework::detail {

namespace {

// The source carries a weak pointer, so a pending wake-up neither keeps the Core alive nor touches
// one that is gone. It runs once and is removed; post() makes a new source when it needs one.
gboolean run_posted_tasks(gpointer data)
{
    detail::take_over(data);
    if (auto core = static_cast<std::weak_ptr<Core>*>(data)->lock())
        core->run_posted();
    return G_SOURCE_REMOVE;
}

// GLib calls this when it lets go of the source's callback, whether or not the callback ran, so
// the weak pointer is freed once in both cases.
void forget_weak_core(gpointer data)
{
    detail::take_over(data);
    delete static_cast<std::weak_ptr<Core>*>(data);
}

// Walks the menu depth first with one list of ids for all levels, so an id must be unique in the
// whole menu: an item "open" clashes with a submenu "open" elsewhere. Accelerators are converted
// only to see that they can be, which reports a bad one before the menu is installed.
Result<void> check_menu(Menu const& menu, std::vector<std::string>& ids)
{
    for (auto const& item : menu) {
        if (item.kind == MenuItem::Kind::Custom || item.kind == MenuItem::Kind::Submenu) {
            if (item.id.empty())
                return fail(ErrorCode::Invalid, fmt::format("the menu item \"{}\" has no id", item.text));
            if (std::find(ids.begin(), ids.end(), item.id) != ids.end())
                return fail(ErrorCode::Invalid, fmt::format("two menu items have the id {}", item.id));
            ids.push_back(item.id);
        }
        if (item.accelerator) {
            auto converted = gtk_accelerator(*item.accelerator);
            if (!converted)
                return tl::unexpected(converted.error());
        }
        if (auto checked = check_menu(item.items, ids); !checked)
            return checked;
    }
    return {};
}

// Submenus are searched but never returned themselves, although their ids must be unique too. The
// pointer leads into menu, so it is good only while that menu is left unchanged.
MenuItem* find_item(Menu& menu, std::string_view id)
{
    for (auto& item : menu) {
        if (item.kind == MenuItem::Kind::Custom && item.id == id)
            return &item;
        if (auto* found = find_item(item.items, id))
            return found;
    }
    return nullptr;
}

} // namespace

Backend::~Backend() = default;

// The constructing thread is recorded as the main thread, so a Core must be created on the thread
// that runs GLib's default context. It must also be owned by a shared_ptr, since post() and the
// handles rely on weak_from_this().
Core::Core(BuilderSpec spec, context::Context context, Paths paths, BackendPtr backend)
    : m_spec(std::move(spec))
    , m_context(std::move(context))
    , m_paths(std::move(paths))
    , m_backend(std::move(backend))
    , m_main_thread(std::this_thread::get_id())
    , m_main_context(g_main_context_default())
    , m_channels(std::make_unique<Channels>(*this))
{
}

Core::~Core() = default;

// Queues a task for the main loop. Success means that it was queued, not that it has run: an exit
// that comes first drops it.
Result<void> Core::post(std::function<void()> task)
{
    std::lock_guard lock(m_posted_mutex);
    if (m_loop_ended)
        return fail(ErrorCode::Internal, "the event loop has ended");
    m_posted.push_back(std::move(task));
    // One source serves all tasks queued before it runs, so three quick posts make one wake-up.
    // The flag shares the queue's mutex, so a task cannot slip in unseen between the emptying of
    // the queue and the reset of the flag.
    if (!m_posted_scheduled) {
        m_posted_scheduled = true;
        auto* source = g_idle_source_new();
        // Idle sources get a lower priority by default and would wait for as long as ordinary
        // events keep coming.
        g_source_set_priority(source, G_PRIORITY_DEFAULT);
        auto* core = new std::weak_ptr<Core>(weak_from_this());
        detail::hand_off(core);
        g_source_set_callback(source, run_posted_tasks, core, forget_weak_core);
        g_source_attach(source, m_main_context);
        // Attaching gave the context its own reference; this drops the one from creation, so the
        // source is freed after it has run.
        g_source_unref(source);
    }
    return {};
}

void Core::run_posted()
{
    // Only the tasks posted so far: what they post runs on a later turn of the loop.
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(m_posted_mutex);
        batch.swap(m_posted);
        m_posted_scheduled = false;
    }
    // The tasks run with the mutex released, so they may call post() themselves.
    for (auto& task : batch)
        task();
}

// Each step returns its error at once, so a later step can count on the earlier ones. The states
// are in place before the menu builder runs, so the builder can already look them up.
Result<void> Core::build()
{
    // The webviews' cookies and caches and the program's state files are this user's alone:
    // their folders are private before the backend writes anything there.
    for (auto const* folder : { &m_paths.config, &m_paths.data, &m_paths.cache }) {
        if (auto made = files::make_private_folder(*folder); !made)
            return made;
    }
    if (auto attached = m_backend->attach(*this); !attached)
        return attached;
    // The values are moved out, so the emptied list is cleared afterwards. Of two states of the
    // same type, insert_state() keeps the first.
    for (auto& [type, value] : m_spec.states)
        insert_state(type, std::move(value));
    m_spec.states.clear();

    if (m_spec.menu_builder) {
        auto menu = m_spec.menu_builder(app());
        if (!menu)
            return tl::unexpected(menu.error());
        // The check comes before the installation, so the backend is not given a menu with
        // repeated ids or accelerators that cannot be converted.
        std::vector<std::string> ids;
        if (auto checked = check_menu(*menu, ids); !checked)
            return checked;
        if (auto installed = m_backend->install_menu(*menu); !installed)
            return installed;
        // Core keeps its own copy, which change_menu_item() edits before it tells the backend.
        std::lock_guard lock(m_menu_mutex);
        m_menu = std::move(*menu);
    }

    for (auto plugin : m_spec.plugins) {
        switch (plugin) {
        case PluginKind::Updater:
        case PluginKind::Opener:
            break;
        case PluginKind::Notifications:
            if (auto ready = m_backend->init_notifications(); !ready)
                return ready;
            break;
        // Without this plugin m_geometry stays null, which is why it is tested before each use.
        case PluginKind::Geometry:
            m_geometry = std::make_unique<Geometry>(*this, m_paths.config / "window-state.json", m_spec.geometry_filter);
            break;
        }
    }
    return {};
}

bool Core::has_plugin(PluginKind kind) const
{
    return std::find(m_spec.plugins.begin(), m_spec.plugins.end(), kind) != m_spec.plugins.end();
}

// Returns false if the setup failed. m_exit_requested is set by hand then, so an exit task that
// runs later returns early and leaves the code at 101.
bool Core::start()
{
    if (!m_spec.setup)
        return true;
    auto ready = m_spec.setup(app());
    if (ready)
        return true;
    diag::line("Failed to setup app: " + ready.error().detail);
    m_exit_requested = true;
    m_exit_code = 101;
    return false;
}

// The work is posted, so it happens on the main loop and not inside the caller. The first request
// wins: after exit(3) and then exit(0) the code is 3. A failed post can be ignored, because it
// means that the loop has ended already.
void Core::exit(int code)
{
    (void)post([self = shared_from_this(), code] {
        if (self->m_exit_requested)
            return;
        self->m_exit_requested = true;
        self->m_exit_code = code;
        // Geometry is saved before the backend is told to quit, while the windows can still be
        // asked for it.
        if (self->m_geometry)
            self->m_geometry->save_all();
        RunEvent event = ExitEvent {};
        self->emit(event);
        {
            // Ending the loop and emptying the queue happen under one lock. A post() from another
            // thread either comes before and is dropped here, or comes after and gets an error, so
            // no task stays queued unnoticed.
            std::lock_guard lock(self->m_posted_mutex);
            self->m_loop_ended = true;
            // Tasks that will never run are dropped here, which wakes anyone waiting for them.
            std::deque<std::function<void()>> dropped;
            dropped.swap(self->m_posted);
        }
        // Nobody can answer an alert any more: whoever waits for one hears none.
        auto open = std::move(self->m_alerts);
        // The map is emptied before the answers run, so a button reported late finds no entry and
        // nobody is answered twice. An answer that opens another alert is told at once that there
        // is none, as m_loop_ended is already set.
        self->m_alerts.clear();
        for (auto& [id, alert] : open)
            alert.second(std::nullopt);
        self->m_backend->quit();
    });
}

// The first program given is kept. It is stored before the exit is posted, so it can be read by
// the time the loop has ended.
void Core::request_restart(std::filesystem::path program)
{
    {
        std::lock_guard lock(m_restart_mutex);
        if (!m_restart_program)
            m_restart_program = std::move(program);
    }
    exit(0);
}

std::optional<std::filesystem::path> Core::restart_program() const
{
    std::lock_guard lock(m_restart_mutex);
    return m_restart_program;
}

void Core::emit(RunEvent& event)
{
    if (m_run_handler)
        m_run_handler(app(), event);
}

// Returns false and keeps the old value when the type has one already.
bool Core::insert_state(std::type_index type, std::shared_ptr<void> value)
{
    std::lock_guard lock(m_states_mutex);
    return m_states.emplace(type, std::move(value)).second;
}

// The caller gets a borrowed pointer, or null for an unknown type. insert_state() does not replace
// a value, so a pointer handed out earlier stays good as more states are added.
void* Core::find_state(std::type_index type) const
{
    std::lock_guard lock(m_states_mutex);
    auto found = m_states.find(type);
    return found == m_states.end() ? nullptr : found->second.get();
}

Result<Window> Core::create_window(WindowSpec const& spec)
{
    // Both maps are searched because the window's own webview is registered as well, so a label
    // held by a webview cannot be given to a new window.
    if (find_window(spec.label) || find_webview(spec.label))
        return fail(ErrorCode::Invalid, fmt::format("a window labelled {} exists already", spec.label));
    auto made = m_backend->create_window(spec);
    if (!made)
        return tl::unexpected(made.error());
    auto window = std::move(*made);
    {
        // The window is registered before it is restored, shown or navigated, so events from those
        // steps can already find it by label.
        std::lock_guard lock(m_registry_mutex);
        m_windows.emplace(spec.label, window);
    }
    add_webview(window->own_webview());
    // Restoring before showing keeps the window from appearing in one place and then jumping to
    // another.
    if (m_geometry && m_geometry->admits(spec.label))
        m_geometry->restore(*window);
    if (spec.visible)
        window->show();
    // The page that asked for this window loads its URL into it itself.
    if (spec.webview.features.empty())
        (void)window->own_webview()->navigate(spec.webview.first_page);
    return window->handle();
}

void Core::add_webview(std::shared_ptr<WebviewImpl> const& webview)
{
    std::lock_guard lock(m_registry_mutex);
    m_webviews.emplace(webview->label(), webview);
}

void Core::remove_webview(WebviewImpl const& webview)
{
    {
        std::lock_guard lock(m_registry_mutex);
        auto found = m_webviews.find(webview.label());
        // The address is compared as well as the label, so a webview that goes away late cannot
        // remove a newer one that has taken its label.
        if (found != m_webviews.end() && found->second.get() == &webview)
            m_webviews.erase(found);
    }
    m_channels->page_gone(webview.label());
}

// The shared pointer keeps the window object alive for the caller even if the window is closed and
// removed from the map meanwhile.
std::shared_ptr<WindowImpl> Core::find_window(std::string_view label) const
{
    std::lock_guard lock(m_registry_mutex);
    auto found = m_windows.find(label);
    return found == m_windows.end() ? nullptr : found->second;
}

std::shared_ptr<WebviewImpl> Core::find_webview(std::string_view label) const
{
    std::lock_guard lock(m_registry_mutex);
    auto found = m_webviews.find(label);
    return found == m_webviews.end() ? nullptr : found->second;
}

// Returns a snapshot, so callers can go through the windows without the lock, and a window closed
// on the way does not upset their loop.
std::vector<std::shared_ptr<WindowImpl>> Core::all_windows() const
{
    std::lock_guard lock(m_registry_mutex);
    std::vector<std::shared_ptr<WindowImpl>> windows;
    for (auto const& [label, window] : m_windows)
        windows.push_back(window);
    return windows;
}

std::vector<std::shared_ptr<WebviewImpl>> Core::all_webviews() const
{
    std::lock_guard lock(m_registry_mutex);
    std::vector<std::shared_ptr<WebviewImpl>> webviews;
    for (auto const& [label, webview] : m_webviews)
        webviews.push_back(webview);
    return webviews;
}

// Asks the program first, then saves the geometry, removes the window and its webviews from the
// maps and destroys the window last. Once the platform window comes down, its labels no longer
// lead to it.
void Core::close_requested(std::string const& label)
{
    auto window = find_window(label);
    if (!window)
        return;
    RunEvent event = CloseRequested(label);
    emit(event);
    // The handler gets the event by reference, so its refusal is read from the same object.
    if (std::get<CloseRequested>(event).prevented())
        return;
    if (m_geometry && m_geometry->admits(label))
        m_geometry->save(*window);
    // The webviews are collected while the window is still whole; the list keeps them alive until
    // they have been removed.
    std::vector<std::shared_ptr<WebviewImpl>> webviews = window->child_webviews();
    webviews.push_back(window->own_webview());
    {
        std::lock_guard lock(m_registry_mutex);
        m_windows.erase(label);
    }
    for (auto const& webview : webviews)
        remove_webview(*webview);
    window->destroy();
}

void Core::window_resized(std::string const& label, PhysicalSize size)
{
    RunEvent event = WindowResized { label, size };
    emit(event);
    window_state_changed(label);
}

void Core::window_state_changed(std::string const& label)
{
    if (m_geometry && m_geometry->admits(label))
        m_geometry->changed(label);
}

void Core::activated_again()
{
    // True if at least one window is visible, and false when there are no windows at all.
    bool visible = false;
    for (auto const& window : all_windows())
        visible = visible || window->is_visible();
    RunEvent event = Reopen { visible };
    emit(event);
}

// Lists the same three groups that scheme_request() tells apart.
std::vector<std::string> Core::custom_schemes() const
{
    std::vector<std::string> schemes { std::string(ipc_scheme), m_context.app_scheme };
    for (auto const& scheme : m_spec.schemes)
        schemes.push_back(scheme.name);
    return schemes;
}

bool Core::is_program_scheme(std::string_view scheme) const
{
    for (auto const& program : m_spec.schemes) {
        if (program.name == scheme)
            return true;
    }
    return false;
}

// The reader is good for one use, as the body is moved out to done. With a limit of 10, a body of
// 10 bytes passes and one of 11 is refused; without a limit the size does not matter.
BodyReader body_in_memory(std::string body)
{
    return [body = std::move(body)](std::optional<std::size_t> limit, std::function<void(Result<std::string>)> done) mutable {
        if (limit && body.size() > *limit) {
            done(fail(ErrorCode::Refused, fmt::format("the body is larger than {} bytes", *limit)));
            return;
        }
        done(std::move(body));
    };
}

// The IPC and app schemes are tested first, so a program scheme of the same name would not be
// reached.
void Core::scheme_request(std::string const& scheme, SchemeRequest request, BodyReader body, SchemeResponder responder)
{
    if (scheme == ipc_scheme) {
        handle_ipc(std::move(request), body, std::move(responder));
        return;
    }
    if (scheme == m_context.app_scheme) {
        serve_app_origin(request, responder);
        return;
    }
    auto bare = [](int status) { return SchemeResponse { .status = status, .reason = {}, .headers = {}, .body = {} }; };
    for (auto const& program : m_spec.schemes) {
        if (program.name != scheme)
            continue;
        // A webview that may not ask must not make this process hold its body.
        if (program.callers && !program.callers(request.webview_label)) {
            responder.respond(bare(403));
            return;
        }
        // The handler runs when the body arrives, which may be after this function has returned.
        // It is captured by reference into m_spec, so the captured self must keep the Core alive
        // until then.
        body(scheme_body_limit,
            [self = shared_from_this(), &handler = program.handler, request = std::move(request), responder, bare](
                Result<std::string> bytes) mutable {
                if (!bytes) {
                    // Refused is the code for a body over the limit, which becomes 413; other read
                    // errors become 400.
                    responder.respond(bare(bytes.error().code == ErrorCode::Refused ? 413 : 400));
                    return;
                }
                request.body = std::move(*bytes);
                handler(self->app(), std::move(request), std::move(responder));
            });
        return;
    }
    responder.respond(bare(404));
}

std::shared_ptr<WindowImpl> Core::focused_window() const
{
    for (auto const& window : all_windows()) {
        if (window->is_focused())
            return window;
    }
    return nullptr;
}

void Core::menu_item_chosen(std::string const& id)
{
    if (m_spec.menu_handler)
        m_spec.menu_handler(app(), id);
}

void Core::standard_item_chosen(StandardItem item)
{
    // The focus is looked up once for all cases. Items that act on a window do nothing when none
    // has it.
    auto window = focused_window();
    switch (item) {
    case StandardItem::About:
        m_backend->show_about();
        return;
    case StandardItem::Quit:
        exit(0);
        return;
    case StandardItem::Hide:
        for (auto const& each : all_windows())
            each->hide();
        return;
    case StandardItem::CloseWindow:
        // Goes through close_requested(), so the program can refuse this just as it can refuse the
        // window's own close button.
        if (window)
            close_requested(window->label());
        return;
    case StandardItem::Fullscreen:
        if (window)
            window->set_fullscreen(!window->is_fullscreen());
        return;
    case StandardItem::Minimize:
        if (window)
            window->minimize();
        return;
    case StandardItem::Maximize:
        if (window)
            window->set_maximized(!window->is_maximized());
        return;
    case StandardItem::Undo:
    case StandardItem::Redo:
    case StandardItem::Cut:
    case StandardItem::Copy:
    case StandardItem::Paste:
    case StandardItem::SelectAll: {
        if (!window)
            return;
        // The child webview that holds the focus, else the window's own.
        auto target = window->own_webview();
        for (auto const& child : window->child_webviews()) {
            if (child->has_focus())
                target = child;
        }
        target->edit(item);
        return;
    }
    }
}

// Changes Core's copy under the lock, then posts a copy of the item so that the backend is updated
// on the main loop. Only custom items can be changed; the id of a submenu gives NotFound. The
// reference passed to change leads into m_menu and must not be kept after the call.
Result<void> Core::change_menu_item(std::string_view id, std::function<void(MenuItem&)> const& change)
{
    MenuItem changed;
    {
        std::lock_guard lock(m_menu_mutex);
        auto* item = find_item(m_menu, id);
        if (!item)
            return fail(ErrorCode::NotFound, fmt::format("no menu item has the id {}", id));
        change(*item);
        changed = *item;
    }
    return post([self = shared_from_this(), changed = std::move(changed)] { self->m_backend->update_menu_item(changed); });
}

Result<void> Core::set_notification_handler(notifications::ActionHandler handler)
{
    if (!has_plugin(PluginKind::Notifications))
        return fail(ErrorCode::NotFound, "the notification plugin is not registered");
    std::lock_guard lock(m_notification_mutex);
    m_notification_handler = std::move(handler);
    return {};
}

void Core::notification_action(std::string const& action)
{
    notifications::ActionHandler handler;
    {
        std::lock_guard lock(m_notification_mutex);
        // The handler is copied under the lock and called without it, so it may set a new handler,
        // and a replacement from another thread cannot destroy it while it runs.
        handler = m_notification_handler;
    }
    if (handler)
        handler(app(), action);
}

void Core::show_alert(alerts::Alert alert, std::optional<Window> const& parent, alerts::Answer answered)
{
    // m_alerts and m_next_alert have no mutex of their own; keeping to the main thread is what
    // protects them.
    QUENDERLY_VERIFY(is_main_thread());
    bool ended = false;
    {
        std::lock_guard lock(m_posted_mutex);
        ended = m_loop_ended;
    }
    if (ended) {
        // An alert after the end of the loop would never be answered, so the caller hears at once
        // that no button was chosen.
        answered(std::nullopt);
        return;
    }
    // If the parent has been closed meanwhile, the lookup gives null and the alert is shown
    // without one.
    std::shared_ptr<WindowImpl> over = parent ? find_window(parent->label()) : nullptr;
    auto id = m_next_alert++;
    // Registered before the backend is called, so an answer that comes during that call already
    // finds its entry. The number of buttons is kept to check the answer against.
    m_alerts.emplace(id, std::pair { alert.buttons.size(), std::move(answered) });
    m_backend->show_alert(alert, over.get(), [core = weak_from_this(), id](std::optional<std::size_t> button) {
        if (auto self = core.lock())
            self->finish_alert(id, button);
    });
}

// An unknown id means that the alert was answered before or was cleared by the exit, and is
// ignored. The entry is erased before the callback runs, so a second report cannot call it again.
void Core::finish_alert(std::uint64_t id, std::optional<std::size_t> button)
{
    auto found = m_alerts.find(id);
    if (found == m_alerts.end())
        return;
    auto [count, answered] = std::move(found->second);
    m_alerts.erase(found);
    // With two buttons 0 and 1 are valid; an index of 2 is passed on as no choice.
    if (button && *button >= count)
        button.reset();
    answered(button);
}

WebviewImpl::WebviewImpl(Core& core, WebviewSpec spec, std::string window_label)
    : m_core(core)
    , m_spec(std::move(spec))
    , m_window_label(std::move(window_label))
{
}

WebviewImpl::~WebviewImpl() = default;

// The handle holds weak pointers, so a program that keeps it does not keep the webview or the Core
// alive.
Webview WebviewImpl::handle()
{
    return Webview(m_core.weak_from_this(), weak_from_this(), label(), m_window_label);
}

NavigationDecision WebviewImpl::navigation_requested(NavigationRequest const& request)
{
    // The hook is program code and may close this webview's window, which can drop the last other
    // reference. keep holds the object until the call returns; the other hook calls do the same.
    auto keep = shared_from_this();
    if (!m_spec.hooks.navigation)
        return NavigationDecision::Allow;
    auto decision = m_spec.hooks.navigation(m_core.app(), handle(), request);
    // Asking again makes sense only while the frame is unknown; a known one gets no second asking.
    if (decision == NavigationDecision::AskWhenFrameKnown && request.frame != Frame::Unknown)
        return NavigationDecision::Cancel;
    return decision;
}

// Without a hook the request is answered with no window.
std::optional<Window> WebviewImpl::new_window_requested(NewWindowRequest const& request)
{
    auto keep = shared_from_this();
    if (!m_spec.hooks.new_window)
        return std::nullopt;
    return m_spec.hooks.new_window(m_core.app(), handle(), request);
}

void WebviewImpl::load_started(std::string const& url)
{
    auto keep = shared_from_this();
    if (m_spec.hooks.page_load)
        m_spec.hooks.page_load(m_core.app(), handle(), url, PageLoad::Started);
}

// At the commit a new document takes the old one's place, so the old page's channels end now.
// Ending them when the load starts would be too early, as the old page stays if that load fails or
// is cancelled.
void WebviewImpl::load_committed()
{
    m_core.channels().page_gone(label());
}

void WebviewImpl::load_finished(std::string const& url)
{
    auto keep = shared_from_this();
    if (m_spec.hooks.page_load)
        m_spec.hooks.page_load(m_core.app(), handle(), url, PageLoad::Finished);
}

void WebviewImpl::title_changed(std::string const& title)
{
    auto keep = shared_from_this();
    if (m_spec.hooks.title)
        m_spec.hooks.title(m_core.app(), handle(), title);
}

// Without a hook the decision is Default, neither granting nor denying on the program's behalf.
PermissionDecision WebviewImpl::permission_requested(PermissionKind kind)
{
    auto keep = shared_from_this();
    if (!m_spec.hooks.permission)
        return PermissionDecision::Default;
    return m_spec.hooks.permission(m_core.app(), handle(), kind);
}

// The event goes to the hook by reference, so the hook can change it as well as answer. Without a
// hook the answer is true.
bool WebviewImpl::download_event(DownloadEvent& event)
{
    auto keep = shared_from_this();
    if (!m_spec.hooks.download)
        return true;
    return m_spec.hooks.download(m_core.app(), handle(), event);
}

WindowImpl::WindowImpl(Core& core, std::string label)
    : m_core(core)
    , m_label(std::move(label))
{
}

WindowImpl::~WindowImpl() = default;

Window WindowImpl::handle()
{
    return Window(m_core.weak_from_this(), weak_from_this(), m_label);
}

} // namespace quenderly::framework::detail
