// Internal: the window-geometry plugin. Keeps size, position, maximised and full-screen state
// of the windows its filter admits in one JSON file, keyed by label. Main thread only.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/builder.h"

namespace quenderly::framework::detail {

class Core;
class WindowImpl;

class Geometry {
public:
    // Reads the file now; a file that cannot be read or parsed counts as empty.
    Geometry(Core& core, std::filesystem::path file, WindowFilter filter);

    bool admits(std::string_view label) const;
    void restore(WindowImpl& window);
    // Something changed: the file is written once on the loop's next turn.
    void changed(std::string const& label);
    // Records the window now and writes the file (the window is about to close).
    void save(WindowImpl& window);
    void save_all();

private:
    void record(WindowImpl& window);
    void write();

    Core& m_core;
    std::filesystem::path m_file;
    WindowFilter m_filter;
    nlohmann::json m_saved;
    bool m_save_pending { false };
};

} // namespace quenderly::framework::detail
