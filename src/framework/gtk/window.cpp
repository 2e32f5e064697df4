/*
 * Builds a top-level GTK window as one overlay: an empty base widget that sets the minimum size,
 * webviews above it, and on windows without a system title bar four round buttons on top. GTK
 * signals come in through small lambdas that get the window object as their data pointer; closing,
 * resizing and state changes are passed on to the core by label, and the core decides what
 * follows. Each layout of the surface updates the remembered content size, and each allocation of
 * the overlay asks the window where its webviews and buttons go. Sizes are logical inside and
 * multiplied by the scale factor where physical ones are reported. Teardown disconnects the signal
 * handlers before the GTK window is destroyed, since they hold a plain pointer to the object.
 */
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "framework/gtk/internal.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
#endif

namespace quenderly::framework::gtk {

namespace {

// Valid only for handlers connected with the window itself as their data. The pointer keeps
// nothing alive, so destroy() has to disconnect those handlers before the object goes.
NativeWindow* self(gpointer data)
{
    return static_cast<NativeWindow*>(data);
}

// Small round buttons in the corner, drawn over the page, which paints its own title bar.
constexpr char button_style[] = R"(
button.quenderly-window-button {
  min-width: 12px;
  min-height: 12px;
  padding: 0;
  margin: 0;
  border-radius: 9999px;
  border: none;
  box-shadow: none;
}
button.quenderly-window-button.close { background: #ff5f57; }
button.quenderly-window-button.minimize { background: #febc2e; }
button.quenderly-window-button.maximize { background: #28c840; }
button.quenderly-window-button .mark { opacity: 0; }
button.quenderly-window-button:hover .mark { opacity: 0.6; }
button.quenderly-window-button.menu { background: #8e8e93; color: #ffffff; }
button.quenderly-window-button.menu .mark { opacity: 1; }
button.quenderly-window-button.menu:hover { background: #6e6e73; }
)";

// Travels to draw_mark as an integer inside the draw function's data pointer, so there is nothing
// to allocate or free for it.
enum class Mark { Close, Minimize, Maximize, Menu };
// Both the pixel size a glyph asks for and the side of the square grid that the coordinates in
// draw_mark are written in.
constexpr int mark_size = 8;

// The marks are drawn here rather than taken from the icon theme: its symbolic icons are SVG,
// and the first one shown would load an SVG renderer into the program for three small glyphs.
void draw_mark(GtkDrawingArea* area, cairo_t* cairo, int width, int height, gpointer data)
{
    // The colour comes from the button's CSS, so the menu button's white applies to its mark
    // without a case for it here.
    GdkRGBA color;
    gtk_style_context_get_color(gtk_widget_get_style_context(GTK_WIDGET(area)), &color);
    gdk_cairo_set_source_rgba(cairo, &color);
    // Fits the grid into the largest centred square. An area of 20 by 16 gives size 16, a shift of
    // 2 to the right and none down, and a scale of 2, so grid point 4 lands 8 units into the
    // square.
    double const size = std::min(width, height);
    cairo_translate(cairo, (width - size) / 2, (height - size) / 2);
    cairo_scale(cairo, size / mark_size, size / mark_size);
    // Set after scaling, so the line grows with the mark: at a scale of 2 it is 2.5 units wide.
    cairo_set_line_width(cairo, 1.25);
    switch (static_cast<Mark>(GPOINTER_TO_INT(data))) {
    case Mark::Close:
        cairo_move_to(cairo, 1.5, 1.5);
        cairo_line_to(cairo, 6.5, 6.5);
        cairo_move_to(cairo, 6.5, 1.5);
        cairo_line_to(cairo, 1.5, 6.5);
        break;
    case Mark::Minimize:
        cairo_move_to(cairo, 1, 4);
        cairo_line_to(cairo, 7, 4);
        break;
    case Mark::Maximize:
        cairo_rectangle(cairo, 1.5, 1.5, 5, 5);
        break;
    case Mark::Menu:
        for (double y : { 2.0, 4.0, 6.0 }) {
            cairo_move_to(cairo, 1.5, y);
            cairo_line_to(cairo, 6.5, y);
        }
        break;
    }
    // The cases above only build a path; this one call draws it, with the same colour and width
    // for each mark.
    cairo_stroke(cairo);
}

// Returns a button nobody owns yet (a floating reference); the overlay it is added to takes it
// over. The kind is a CSS class and must match one in button_style, or the button gets no
// background of its own there.
GtkWidget* window_button(Mark mark, char const* kind)
{
    GtkWidget* glyph = gtk_drawing_area_new();
    gtk_drawing_area_set_content_width(GTK_DRAWING_AREA(glyph), mark_size);
    gtk_drawing_area_set_content_height(GTK_DRAWING_AREA(glyph), mark_size);
    gtk_drawing_area_set_draw_func(GTK_DRAWING_AREA(glyph), draw_mark, GINT_TO_POINTER(static_cast<int>(mark)), nullptr);
    gtk_widget_set_halign(glyph, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(glyph, GTK_ALIGN_CENTER);
    gtk_widget_add_css_class(glyph, "mark");
    GtkWidget* button = gtk_button_new();
    gtk_button_set_child(GTK_BUTTON(button), glyph);
    gtk_widget_add_css_class(button, "quenderly-window-button");
    gtk_widget_add_css_class(button, kind);
    return button;
}

// The style belongs to the display, not to a window, so the first window with its own buttons
// loads it and later ones find it there. The plain static flag relies on calls coming from the
// main thread.
void load_button_style()
{
    static bool loaded = false;
    if (loaded)
        return;
    loaded = true;
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, button_style, -1);
    gtk_style_context_add_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(provider),
        GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The display holds its own reference to the provider, so the style stays in force after ours
    // is dropped.
    g_object_unref(provider);
}

// A window has no surface until it is realized; it then counts as having no state at all, so the
// callers' flag tests come out false.
GdkToplevelState toplevel_state(GtkWindow* window)
{
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
    if (!surface || !GDK_IS_TOPLEVEL(surface))
        return GdkToplevelState(0);
    return gdk_toplevel_get_state(GDK_TOPLEVEL(surface));
}

// F10 or the menu button opens the whole application menu as a popover, GTK's way to a primary
// menu, as no menu bar shows on this desktop.
gboolean on_menu_key(GtkWidget*, GVariant*, gpointer data)
{
    // False, when there is no menu, tells GTK that the key was not handled, so F10 goes on to the
    // page.
    return self(data)->show_application_menu();
}

} // namespace

// The order of construction matters: the base must exist before the minimum size is set on it, and
// the webview is added before the buttons because later overlay children are drawn over earlier
// ones.
NativeWindow::NativeWindow(GtkBackend& backend, WindowSpec const& spec)
    : WindowImpl(backend.core(), spec.label)
    , m_backend(backend)
{
    // GTK keeps its own reference to a top-level window until that is destroyed. The one taken
    // here keeps m_window a valid object from then until the destructor drops it.
    m_window = GTK_WINDOW(g_object_ref_sink(gtk_application_window_new(backend.application())));
    // Stands in as the content size until the first layout, which also uses it to correct for the
    // frame.
    m_restorable = spec.inner_size;
    // The menu works through its shortcuts; a menu bar would push the page down under its own title bar.
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(m_window), FALSE);
    gtk_window_set_title(m_window, spec.title.c_str());
    gtk_window_set_default_size(m_window, static_cast<int>(std::lround(spec.inner_size.width)),
        static_cast<int>(std::lround(spec.inner_size.height)));
    if (spec.title_bar == TitleBar::Overlay) {
        // An empty title bar: no title, no system buttons; the page fills the window.
        GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
        // The hidden box still counts as the window's title bar, so GTK adds none of its own.
        gtk_widget_set_visible(bar, FALSE);
        gtk_window_set_titlebar(m_window, bar);
    }

    // The box is the overlay's main child and fills it, though it shows nothing. Webviews and
    // buttons are overlay children, so child_position() can place them freely and they do not
    // affect the window's minimum size.
    m_overlay = gtk_overlay_new();
    m_base = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_hexpand(m_base, TRUE);
    gtk_widget_set_vexpand(m_base, TRUE);
    gtk_overlay_set_child(GTK_OVERLAY(m_overlay), m_base);
    gtk_window_set_child(m_window, m_overlay);
    auto* menu_key = gtk_shortcut_controller_new();
    // In the capture phase the window sees F10 before the focused webview does, which could
    // otherwise take the key for the page.
    gtk_event_controller_set_propagation_phase(menu_key, GTK_PHASE_CAPTURE);
    gtk_shortcut_controller_add_shortcut(GTK_SHORTCUT_CONTROLLER(menu_key),
        gtk_shortcut_new(gtk_keyval_trigger_new(GDK_KEY_F10, GdkModifierType(0)),
            gtk_callback_action_new(on_menu_key, this, nullptr)));
    gtk_widget_add_controller(GTK_WIDGET(m_window), menu_key);
    if (spec.min_inner_size)
        set_min_size(*spec.min_inner_size);

    m_webview = std::make_shared<NativeWebview>(backend, spec.webview, spec.label);
    gtk_overlay_add_overlay(GTK_OVERLAY(m_overlay), m_webview->widget());

    // With the system's title bar, m_buttons stays null; place_window_buttons(),
    // window_button_size(), reorder() and show_application_menu() rely on that to tell the two
    // kinds of window apart.
    if (spec.title_bar == TitleBar::Overlay) {
        load_button_style();
        m_buttons[0] = window_button(Mark::Close, "close");
        m_buttons[1] = window_button(Mark::Minimize, "minimize");
        m_buttons[2] = window_button(Mark::Maximize, "maximize");
        m_buttons[3] = window_button(Mark::Menu, "menu");
        for (auto* button : m_buttons) {
            // None takes the focus, which belongs to the page: the window has keys for each
            // (F10 opens the menu).
            gtk_widget_set_focusable(button, FALSE);
            g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkWidget* button, gpointer data) {
                self(data)->button_clicked(button);
            }), this);
            gtk_overlay_add_overlay(GTK_OVERLAY(m_overlay), button);
        }
        gtk_widget_set_tooltip_text(m_buttons[3], "Menu (F10)");
        gtk_accessible_update_property(GTK_ACCESSIBLE(m_buttons[3]), GTK_ACCESSIBLE_PROPERTY_LABEL, "Menu", -1);
        gtk_accessible_update_property(GTK_ACCESSIBLE(m_buttons[3]), GTK_ACCESSIBLE_PROPERTY_HAS_POPUP, TRUE, -1);
    }

    g_signal_connect(m_overlay, "get-child-position", G_CALLBACK(+[](GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation, gpointer data) {
        return self(data)->child_position(widget, allocation);
    }), this);
    g_signal_connect(m_window, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer data) -> gboolean {
        auto* window = self(data);
        // The run-event handler decides; the core destroys the window when nobody prevents it.
        window->core().close_requested(window->label());
        // TRUE stops GTK from destroying the window by itself, whatever the core decides.
        return TRUE;
    }), this);
    // The surface reports every new size, the user's included (GTK keeps the default size as
    // it was asked for).
    g_signal_connect_after(m_window, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
        // The surface exists only while the window is realized, so its handler cannot be connected
        // in the constructor. Each realization brings a new surface and connects again.
        GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(widget));
        g_signal_connect_after(surface, "layout", G_CALLBACK(+[](GdkSurface*, int, int, gpointer data) {
            self(data)->laid_out();
        }), data);
    }), this);
    g_signal_connect(m_window, "unrealize", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
        // Runs before GTK's own unrealize step, while the surface can still be looked up.
        g_signal_handlers_disconnect_by_data(gtk_native_get_surface(GTK_NATIVE(widget)), data);
    }), this);
    auto changed = +[](GObject*, GParamSpec*, gpointer data) {
        auto* window = self(data);
        window->core().window_state_changed(window->label());
    };
    g_signal_connect(m_window, "notify::maximized", G_CALLBACK(changed), this);
    g_signal_connect(m_window, "notify::fullscreened", G_CALLBACK(changed), this);
}

// Covers a window dropped without an explicit destroy(). The reference goes last because destroy()
// still works on m_window.
NativeWindow::~NativeWindow()
{
    if (!m_destroyed)
        destroy();
    g_object_unref(m_window);
}

// In the order they were added, which reorder() does not change, so this says nothing about which
// child is in front. The window's own webview is not among them.
std::vector<std::shared_ptr<detail::WebviewImpl>> NativeWindow::child_webviews() const
{
    return { m_children.begin(), m_children.end() };
}

std::string NativeWindow::title() const
{
    char const* title = gtk_window_get_title(m_window);
    return title ? title : "";
}

void NativeWindow::set_title(std::string const& title)
{
    gtk_window_set_title(m_window, title.c_str());
}

void NativeWindow::set_min_size(LogicalSize size)
{
    // Set on the base because an overlay takes its size from its main child. Being the content's
    // minimum, it needs no allowance for the frame.
    gtk_widget_set_size_request(m_base, static_cast<int>(std::lround(size.width)), static_cast<int>(std::lround(size.height)));
}

PhysicalSize NativeWindow::inner_size() const
{
    int width = gtk_widget_get_width(m_overlay);
    int height = gtk_widget_get_height(m_overlay);
    // Not laid out yet: the size it is about to get.
    if (width <= 0 || height <= 0)
        gtk_window_get_default_size(m_window, &width, &height);
    // GTK sizes are logical: 800 by 600 at a scale of 2 is reported as 1600 by 1200. A default
    // size may be -1 where none is set, so negatives become 0 before the conversion to unsigned.
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(m_window));
    return { static_cast<std::uint32_t>(std::max(width, 0) * scale), static_cast<std::uint32_t>(std::max(height, 0) * scale) };
}

LogicalSize NativeWindow::restorable_size() const
{
    return m_restorable;
}

void NativeWindow::set_inner_size(LogicalSize size)
{
    // Remembered without the frame, so that laid_out() can ask for the same content size again
    // once it knows the frame. Until then the frame counts as zero.
    m_restorable = size;
    int frame_width = m_frame ? m_frame->first : 0;
    int frame_height = m_frame ? m_frame->second : 0;
    gtk_window_set_default_size(m_window, static_cast<int>(std::lround(size.width)) + frame_width,
        static_cast<int>(std::lround(size.height)) + frame_height);
}

// Runs after each layout of the surface, also when the size is unchanged, and calls the core only
// for a size that differs from the last one reported.
void NativeWindow::laid_out()
{
    int width = gtk_widget_get_width(m_overlay);
    int height = gtk_widget_get_height(m_overlay);
    // The frame can be learned only in the normal state: a maximised or full-screen content size
    // has no relation to the default size it is compared with.
    bool normal = !is_maximized() && !is_fullscreen();
    if (!m_frame && normal) {
        // The default size counts the frame GTK draws around the content (resize borders);
        // sizes here are the content's, so learn the frame once and ask again.
        int default_width = 0;
        int default_height = 0;
        gtk_window_get_default_size(m_window, &default_width, &default_height);
        // If 800 was asked for and the content got 780, the frame is 20, and asking again for 800
        // sets a default of 820. The frame is stored before that call, which reads it, and which
        // also keeps this branch from running twice.
        m_frame = std::pair { default_width - width, default_height - height };
        if (m_frame->first != 0 || m_frame->second != 0) {
            set_inner_size(m_restorable);
            return;
        }
    }
    if (width == m_laid_out.first && height == m_laid_out.second)
        return;
    // Starts as -1 by -1, which no layout can give, so the first size that gets here is reported.
    m_laid_out = { width, height };
    // A maximised or full-screen window keeps the size it will return to.
    if (normal)
        m_restorable = { static_cast<double>(width), static_cast<double>(height) };
    core().window_resized(label(), inner_size());
}

std::optional<LogicalPosition> NativeWindow::position() const
{
    // GTK 4 leaves a window's place on the screen to the window manager.
    return std::nullopt;
}

void NativeWindow::move_to(LogicalPosition)
{
    // See position(): there is no place to restore.
}

double NativeWindow::scale_factor() const
{
    return gtk_widget_get_scale_factor(GTK_WIDGET(m_window));
}

std::optional<Monitor> NativeWindow::current_monitor() const
{
    // There is no surface before the window is realized, and hence no monitor to name.
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(m_window));
    if (!surface)
        return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_monitor_at_surface(gdk_surface_get_display(surface), surface);
    if (!monitor)
        return std::nullopt;
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
#ifdef GDK_WINDOWING_X11
    // The part not taken by panels, where X11 says.
    if (GDK_IS_X11_MONITOR(monitor))
        gdk_x11_monitor_get_workarea(monitor, &area);
#endif
    // GDK gives the area in logical units: 1920 by 1080 at a scale of 2 becomes 3840 by 2160
    // physical pixels.
    int scale = gdk_monitor_get_scale_factor(monitor);
    return Monitor {
        .work_area = { static_cast<std::uint32_t>(area.width * scale), static_cast<std::uint32_t>(area.height * scale) },
        .scale_factor = static_cast<double>(scale),
    };
}

void NativeWindow::show()
{
    gtk_widget_set_visible(GTK_WIDGET(m_window), TRUE);
}

void NativeWindow::hide()
{
    gtk_widget_set_visible(GTK_WIDGET(m_window), FALSE);
}

void NativeWindow::minimize()
{
    gtk_window_minimize(m_window);
}

void NativeWindow::unminimize()
{
    gtk_window_unminimize(m_window);
}

void NativeWindow::set_focus()
{
    // Presenting also shows a hidden window and asks for it to be raised; whether it gets the
    // focus is up to the window manager.
    gtk_window_present(m_window);
}

void NativeWindow::clear_focus()
{
    // Only takes the focus from the widget inside the window; the window itself stays active.
    gtk_window_set_focus(m_window, nullptr);
}

void NativeWindow::set_maximized(bool maximized)
{
    // Only a request to the window manager. The outcome arrives later through notify::maximized,
    // so is_maximized() may still give the old answer right after this call.
    if (maximized)
        gtk_window_maximize(m_window);
    else
        gtk_window_unmaximize(m_window);
}

void NativeWindow::set_fullscreen(bool fullscreen)
{
    if (fullscreen)
        gtk_window_fullscreen(m_window);
    else
        gtk_window_unfullscreen(m_window);
}

Result<void> NativeWindow::start_dragging()
{
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(m_window));
    if (!surface || !GDK_IS_TOPLEVEL(surface))
        return fail(ErrorCode::Refused, "the window is not on screen");
    // The device stays null until NativeWebview::on_pressed() records a first press. It stores the
    // position in surface coordinates, as the call below expects them.
    if (!last_press.device)
        return fail(ErrorCode::Refused, "no pointer button was pressed in the window");
    gdk_toplevel_begin_move(GDK_TOPLEVEL(surface), last_press.device, last_press.button, last_press.x, last_press.y,
        last_press.time);
    return {};
}

void NativeWindow::request_attention()
{
#ifdef GDK_WINDOWING_X11
    // The hint exists only on X11; on other displays the call does nothing, as it does for a
    // window that is already active.
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(m_window));
    if (gtk_window_is_active(m_window) || !surface || !GDK_IS_X11_SURFACE(surface))
        return;
    gdk_x11_surface_set_urgency_hint(surface, TRUE);
    // One watch serves any number of requests; a second request before the window becomes active
    // only sets the hint again.
    if (m_attention_watch)
        return;
    m_attention_watch = g_signal_connect(m_window, "notify::is-active", G_CALLBACK(+[](GtkWindow* window, GParamSpec*, gpointer data) {
        if (!gtk_window_is_active(window))
            return;
        auto* native = self(data);
        if (GdkSurface* shown = gtk_native_get_surface(GTK_NATIVE(window)); shown && GDK_IS_X11_SURFACE(shown))
            gdk_x11_surface_set_urgency_hint(shown, FALSE);
        // The watch removes itself after one activation. Clearing the id lets the next request
        // connect a new one.
        g_signal_handler_disconnect(window, native->m_attention_watch);
        native->m_attention_watch = 0;
    }), this);
#endif
}

bool NativeWindow::is_visible() const
{
    return gtk_widget_get_visible(GTK_WIDGET(m_window));
}

bool NativeWindow::is_minimized() const
{
    return (toplevel_state(m_window) & GDK_TOPLEVEL_STATE_MINIMIZED) != 0;
}

bool NativeWindow::is_focused() const
{
    return gtk_window_is_active(m_window);
}

bool NativeWindow::is_maximized() const
{
    return gtk_window_is_maximized(m_window);
}

bool NativeWindow::is_fullscreen() const
{
    return gtk_window_is_fullscreen(m_window) || (toplevel_state(m_window) & GDK_TOPLEVEL_STATE_FULLSCREEN);
}

Result<void> NativeWindow::place_window_buttons(WindowButtonPlacement placement)
{
    if (!m_buttons[0])
        return fail(ErrorCode::Invalid, "the window has the system's title bar");
    // Only stored here. The allocation queued next makes the overlay ask child_position(), which
    // reads the new points.
    m_placement = placement;
    gtk_widget_queue_allocate(m_overlay);
    return {};
}

LogicalSize NativeWindow::window_button_size() const
{
    if (!m_buttons[0])
        return {};
    // Natural sizes, the height measured for the width just found. The close button stands for all
    // four, as they share the style rules that set their size.
    int width = 0;
    int height = 0;
    gtk_widget_measure(m_buttons[0], GTK_ORIENTATION_HORIZONTAL, -1, nullptr, &width, nullptr, nullptr);
    gtk_widget_measure(m_buttons[0], GTK_ORIENTATION_VERTICAL, width, nullptr, &height, nullptr, nullptr);
    return { static_cast<double>(width), static_cast<double>(height) };
}

// Answers the overlay for one child at a time. TRUE means the allocation is filled in; FALSE, for
// a widget not known here, leaves the placing to GTK.
gboolean NativeWindow::child_position(GtkWidget* widget, GdkRectangle* allocation)
{
    int width = gtk_widget_get_width(m_overlay);
    int height = gtk_widget_get_height(m_overlay);
    // Must keep the order of m_buttons, since one index serves both.
    LogicalPosition const* points[] = { &m_placement.close, &m_placement.minimize, &m_placement.maximize, &m_placement.menu };
    for (int i = 0; i < 4; ++i) {
        if (widget != m_buttons[i])
            continue;
        auto size = window_button_size();
        *allocation = GdkRectangle { static_cast<int>(std::lround(points[i]->x)), static_cast<int>(std::lround(points[i]->y)),
            static_cast<int>(size.width), static_cast<int>(size.height) };
        return TRUE;
    }
    if (widget == m_webview->widget()) {
        *allocation = GdkRectangle { 0, 0, width, height };
        return TRUE;
    }
    for (auto const& child : m_children) {
        if (widget != child->widget())
            continue;
        // A child added while the window had no size has nothing to scale against, and dividing by
        // zero would follow; it keeps its fixed place instead.
        if (!child->spec().auto_resize || child->window_size.width <= 0 || child->window_size.height <= 0) {
            *allocation = GdkRectangle { static_cast<int>(child->position.x), static_cast<int>(child->position.y),
                static_cast<int>(child->size.width), static_cast<int>(child->size.height) };
            return TRUE;
        }
        // Auto-resize keeps the child at the same share of the window.
        double x_scale = width / child->window_size.width;
        // A child at x 100 and 400 wide, added to a window 800 wide, gets x 150 and width 600 once
        // the window is 1200 wide. Scaling from the values at the time of adding keeps rounding
        // errors from building up over many resizes.
        double y_scale = height / child->window_size.height;
        *allocation = GdkRectangle {
            static_cast<int>(std::lround(child->position.x * x_scale)),
            static_cast<int>(std::lround(child->position.y * y_scale)),
            static_cast<int>(std::lround(child->size.width * x_scale)),
            static_cast<int>(std::lround(child->size.height * y_scale)),
        };
        return TRUE;
    }
    return FALSE;
}

Result<std::shared_ptr<detail::WebviewImpl>> NativeWindow::add_child(WebviewSpec const& spec, LogicalPosition position, LogicalSize size)
{
    auto child = std::make_shared<NativeWebview>(m_backend, spec, label());
    child->position = position;
    child->size = size;
    auto inner = inner_size();
    double scale = scale_factor();
    // Physical size divided by the scale gives logical units again, the ones child_position()
    // compares with.
    child->window_size = { inner.width / scale, inner.height / scale };
    // Listed before it joins the overlay, because child_position() finds a child's place through
    // m_children.
    m_children.push_back(child);
    gtk_overlay_add_overlay(GTK_OVERLAY(m_overlay), child->widget());
    // A child starts behind the window's own webview.
    reorder(*child, Order::Behind);
    return std::shared_ptr<detail::WebviewImpl>(child);
}

// Siblings are drawn in order, the first at the bottom. Behind puts the child right after the
// base, below all other webviews: base, A, own becomes base, B, A, own. In front puts it just
// before the close button; with no buttons that sibling is null, which GTK takes as the end of the
// list, so the child is on top.
void NativeWindow::reorder(NativeWebview& child, Order order)
{
    if (order == Order::Behind) {
        gtk_widget_insert_after(child.widget(), m_overlay, m_base);
        return;
    }
    // In front of every webview, still under the window buttons.
    gtk_widget_insert_before(child.widget(), m_overlay, m_buttons[0]);
}

// Does nothing for a webview that is not a child of this window, its own webview included.
void NativeWindow::remove_child(detail::WebviewImpl& child)
{
    auto found = std::find_if(m_children.begin(), m_children.end(), [&](auto const& each) { return each.get() == &child; });
    if (found == m_children.end())
        return;
    // The widget leaves the overlay before the list lets go of the child. Erasing may drop the
    // last reference to it, so the parameter must not be used afterwards.
    gtk_overlay_remove_overlay(GTK_OVERLAY(m_overlay), (*found)->widget());
    m_children.erase(found);
}

bool NativeWindow::show_application_menu()
{
    auto* model = gtk_application_get_menubar(gtk_window_get_application(m_window));
    if (!model)
        return false;
    // Made anew for each opening from the application's current menu model, and given a parent
    // before it can pop up.
    GtkWidget* popover = gtk_popover_menu_new_from_model(model);
    if (m_buttons[3] && gtk_widget_get_mapped(m_buttons[3])) {
        gtk_widget_set_parent(popover, m_buttons[3]);
    } else {
        gtk_widget_set_parent(popover, m_overlay);
        // A single point at the top-left for the popover to hang from; without it, it would point
        // at the whole overlay and open below the window's content.
        GdkRectangle const corner { 0, 0, 1, 1 };
        gtk_popover_set_pointing_to(GTK_POPOVER(popover), &corner);
    }
    gtk_popover_set_position(GTK_POPOVER(popover), GTK_POS_BOTTOM);
    gtk_popover_set_has_arrow(GTK_POPOVER(popover), FALSE);
    // Unparented later: a chosen item's action runs after the popover has closed.
    g_signal_connect(popover, "closed", G_CALLBACK(+[](GtkPopover* closed, gpointer) {
        g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, +[](gpointer data) -> gboolean {
            // The parent holds the popover, so taking it away is what frees it.
            gtk_widget_unparent(GTK_WIDGET(data));
            return G_SOURCE_REMOVE;
        }, closed, nullptr);
    }), nullptr);
    gtk_popover_popup(GTK_POPOVER(popover));
    return true;
}

// Close takes the same way through the core as the window manager's close request, so it can be
// prevented too. The last branch is the maximise button, which toggles.
void NativeWindow::button_clicked(GtkWidget* button)
{
    if (button == m_buttons[3])
        show_application_menu();
    else if (button == m_buttons[0])
        core().close_requested(label());
    else if (button == m_buttons[1])
        minimize();
    else
        set_maximized(!is_maximized());
}

// May be called more than once: the flag is set before anything else, so the destructor or a
// nested call finds the work done.
void NativeWindow::destroy()
{
    if (m_destroyed)
        return;
    m_destroyed = true;
    // Has to happen here: the unrealize handler that normally does it is disconnected next, and
    // after gtk_window_destroy() the surface can no longer be looked up.
    if (GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(m_window)))
        g_signal_handlers_disconnect_by_data(surface, this);
    g_signal_handlers_disconnect_by_data(m_window, this);
    g_signal_handlers_disconnect_by_data(m_overlay, this);
    for (auto* button : m_buttons) {
        if (button)
            g_signal_handlers_disconnect_by_data(button, this);
    }
    // Makes GTK drop its own reference. Ours remains until the destructor, so m_window still
    // points to an object, though no longer to a window on screen.
    gtk_window_destroy(m_window);
}

} // namespace quenderly::framework::gtk
