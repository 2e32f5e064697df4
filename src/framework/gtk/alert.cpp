// Alerts as GTK message dialogs: modal, attached to their parent, without a loop of their own.

#include <vector>

#include "framework/gtk/internal.h"

namespace quenderly::framework::gtk {

namespace {

constexpr char finish_key[] = "quenderly-alert-finish";
constexpr char ready_key[] = "quenderly-alert-ready";
// A page that types into its own field when the alert comes up must not answer it: keys and
// clicks count only after this long on screen.
constexpr guint answer_delay_ms = 1000;

struct Delay {
    std::vector<GtkWidget*> buttons;  // owned by the dialog
    guint source { 0 };
};

detail::AlertFinish& finish_of(gpointer dialog)
{
    return *static_cast<detail::AlertFinish*>(g_object_get_data(G_OBJECT(dialog), finish_key));
}

bool ready(gpointer dialog)
{
    return g_object_get_data(G_OBJECT(dialog), ready_key) != nullptr;
}

gboolean choose_button(GtkWidget* dialog, GVariant* args, gpointer)
{
    if (!ready(dialog))
        return TRUE;
    int button = g_variant_get_int32(args);
    if (button >= 0)
        gtk_dialog_response(GTK_DIALOG(dialog), button);
    return TRUE;
}

// A key that chooses a button, whichever widget has the focus, as in the macOS alert; -1
// takes the key away from the dialog's own handling and does nothing.
void bind_key(GtkShortcutController* keys, guint key, int button)
{
    GtkShortcut* shortcut = gtk_shortcut_new(gtk_keyval_trigger_new(key, GdkModifierType(0)),
        gtk_callback_action_new(choose_button, nullptr, nullptr));
    gtk_shortcut_set_arguments(shortcut, g_variant_new_int32(button));
    gtk_shortcut_controller_add_shortcut(keys, shortcut);
}

// The buttons start insensitive, so that none has the focus (Space would press it) and a click
// does nothing; the keys wait for the same moment.
void delay_answers(GtkWidget* dialog, std::vector<GtkWidget*> buttons)
{
    for (auto* button : buttons)
        gtk_widget_set_sensitive(button, FALSE);
    auto* delay = new Delay { .buttons = std::move(buttons) };
    g_object_set_data_full(G_OBJECT(dialog), "quenderly-alert-delay", delay, [](gpointer data) {
        auto* delay = static_cast<Delay*>(data);
        if (delay->source)
            g_source_remove(delay->source);
        delete delay;
    });
    g_signal_connect(dialog, "map", G_CALLBACK(+[](GtkWidget* dialog, gpointer data) {
        auto* delay = static_cast<Delay*>(data);
        if (delay->source || ready(dialog))
            return;
        delay->source = g_timeout_add_once(answer_delay_ms, [](gpointer dialog) {
            auto* delay = static_cast<Delay*>(g_object_get_data(G_OBJECT(dialog), "quenderly-alert-delay"));
            // Keys and clicks made in time but still queued behind a busy main loop are
            // handled first, and still count as too early.
            delay->source = g_idle_add_full(G_PRIORITY_LOW, [](gpointer dialog) {
                auto* delay = static_cast<Delay*>(g_object_get_data(G_OBJECT(dialog), "quenderly-alert-delay"));
                delay->source = 0;
                g_object_set_data(G_OBJECT(dialog), ready_key, GINT_TO_POINTER(1));
                for (auto* button : delay->buttons)
                    gtk_widget_set_sensitive(button, TRUE);
                return G_SOURCE_REMOVE;
            }, dialog, nullptr);
        }, dialog);
    }), delay);
}

} // namespace

void GtkBackend::show_alert(alerts::Alert const& alert, detail::WindowImpl* parent, detail::AlertFinish finish)
{
    GtkWindow* over = nullptr;
    if (auto* native = dynamic_cast<NativeWindow*>(parent))
        over = native->window();
    GtkWidget* dialog = gtk_message_dialog_new(over, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", alert.title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", alert.message.c_str());
    int count = static_cast<int>(alert.buttons.size());
    std::vector<GtkWidget*> buttons;
    for (int i = 0; i < count; ++i)
        buttons.push_back(gtk_dialog_add_button(GTK_DIALOG(dialog), alert.buttons[static_cast<std::size_t>(i)].c_str(), i));
    delay_answers(dialog, std::move(buttons));

    auto* keys = GTK_SHORTCUT_CONTROLLER(gtk_shortcut_controller_new());
    gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(keys), GTK_PHASE_CAPTURE);
    if (count > 0) {
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
        bind_key(keys, GDK_KEY_Return, 0);
        bind_key(keys, GDK_KEY_KP_Enter, 0);
    }
    // GtkDialog's own Escape closes it, which would count as no answer.
    bind_key(keys, GDK_KEY_Escape, count >= 2 ? count - 1 : -1);
    gtk_widget_add_controller(dialog, GTK_EVENT_CONTROLLER(keys));

    g_object_set_data_full(G_OBJECT(dialog), finish_key, new detail::AlertFinish(std::move(finish)),
        [](gpointer data) { delete static_cast<detail::AlertFinish*>(data); });
    // A negative response is the window manager's close or GTK's own closing.
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* dialog, int response, gpointer) {
        finish_of(dialog)(response >= 0 ? std::optional<std::size_t>(static_cast<std::size_t>(response)) : std::nullopt);
        gtk_window_destroy(GTK_WINDOW(dialog));
    }), nullptr);
    // Destroyed without a response, with its parent for one: no answer. After a response the
    // answer has been given and this one is ignored.
    g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget* dialog, gpointer) { finish_of(dialog)(std::nullopt); }), nullptr);
    gtk_window_present(GTK_WINDOW(dialog));
}

} // namespace quenderly::framework::gtk
