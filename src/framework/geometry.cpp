/*
 * Keeps window placement in one JSON object, m_saved, which is loaded from a file at construction
 * and written back whole. restore applies a label's entry to a window, and record copies a
 * window's present state into its entry. changed records at once but leaves the write to a posted
 * save_all, while save records and writes immediately. Of the methods that touch windows, only
 * save_all consults the filter; the others act on whichever window they are given.
 */
#include "framework/detail/geometry.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "common/diag.h"
#include "framework/detail/core.h"
#include "framework/detail/json.h"

namespace quenderly::framework::detail {

namespace {

nlohmann::json read_file(std::filesystem::path const& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return nlohmann::json::object();
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions off, malformed text yields a discarded value, which is not an object and so
    // ends as the empty one. m_saved thus starts as an object, which indexing it by label relies
    // on.
    auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
    return parsed.is_object() ? parsed : nlohmann::json::object();
}

double number_or(nlohmann::json const& entry, char const* key, double fallback)
{
    auto found = entry.find(key);
    return found != entry.end() && found->is_number() ? found->get<double>() : fallback;
}

bool flag(nlohmann::json const& entry, char const* key)
{
    auto found = entry.find(key);
    return found != entry.end() && found->is_boolean() && found->get<bool>();
}

} // namespace

Geometry::Geometry(Core& core, std::filesystem::path file, WindowFilter filter)
    : m_core(core)
    , m_file(std::move(file))
    , m_filter(std::move(filter))
    , m_saved(read_file(m_file))
{
}

// An empty filter admits no window.
bool Geometry::admits(std::string_view label) const
{
    return m_filter && m_filter(label);
}

void Geometry::restore(WindowImpl& window)
{
    auto found = m_saved.find(window.label());
    if (found == m_saved.end() || !found->is_object())
        return;
    auto const& entry = *found;
    double width = number_or(entry, "width", 0);
    double height = number_or(entry, "height", 0);
    // A missing or non-numeric width or height reads as 0, and then the window keeps the size it
    // has.
    if (width > 0 && height > 0)
        window.set_inner_size(LogicalSize { width, height });
    if (entry.contains("x") && entry.contains("y"))
        window.move_to(LogicalPosition { number_or(entry, "x", 0), number_or(entry, "y", 0) });
    if (flag(entry, "maximized"))
        window.set_maximized(true);
    if (flag(entry, "fullscreen"))
        window.set_fullscreen(true);
}

void Geometry::record(WindowImpl& window)
{
    // Indexing adds a null entry for a new label; the check below turns that into an object.
    auto& entry = m_saved[window.label()];
    if (!entry.is_object())
        entry = nlohmann::json::object();
    bool maximized = window.is_maximized();
    bool fullscreen = window.is_fullscreen();
    // A maximised or full-screen window keeps the size and place it will return to.
    if (!maximized && !fullscreen) {
        // A window recorded at 800 by 600 and then maximised keeps 800 and 600 here and only its
        // flag changes, so restore sets that size before maximising.
        auto size = window.restorable_size();
        entry["width"] = size.width;
        entry["height"] = size.height;
        if (auto position = window.position()) {
            entry["x"] = position->x;
            entry["y"] = position->y;
        }
    }
    entry["maximized"] = maximized;
    entry["fullscreen"] = fullscreen;
}

void Geometry::write()
{
    std::error_code error;
    // An error here is not reported by itself: the open below then fails and prints the message.
    std::filesystem::create_directories(m_file.parent_path(), error);
    auto temporary = m_file;
    temporary += ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << dump_json(m_saved);
        if (!out) {
            diag::print("could not save the window geometry in {}", m_file.string());
            return;
        }
    }
    // The inner scope has closed the stream by now. Until this rename the previous file stays in
    // place.
    std::filesystem::rename(temporary, m_file, error);
    if (error)
        diag::print("could not save the window geometry in {}: {}", m_file.string(), error.message());
}

void Geometry::changed(std::string const& label)
{
    // Recorded now: the size to return to is the one before a later maximise or full screen.
    if (auto window = m_core.find_window(label))
        record(*window);
    if (m_save_pending)
        return;
    m_save_pending = true;
    // Resizing reports many changes in a row; they share one write.
    (void)m_core.post([core = m_core.weak_from_this()] {
        // The task holds only a weak reference, so it does not keep the core alive and does
        // nothing once the core is gone.
        auto self = core.lock();
        if (!self)
            return;
        if (auto* geometry = self->geometry())
            geometry->save_all();
    });
}

void Geometry::save(WindowImpl& window)
{
    record(window);
    write();
}

void Geometry::save_all()
{
    // Cleared first, so a later change posts a new write.
    m_save_pending = false;
    // Entries of windows no longer open stay in m_saved and are written again.
    for (auto const& window : m_core.all_windows()) {
        if (admits(window->label()))
            record(*window);
    }
    write();
}

} // namespace quenderly::framework::detail
