// Shell windows: a native window with one webview, showing a Vantrel dashboard or a built-in
// page, with the hooks that keep the navigation policy. "main" lives for the whole run; extra
// windows are labelled "window-1", "window-2", ... in the order they open.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "framework/app.h"
#include "framework/window.h"

namespace quenderly::lib {

inline constexpr char main_label[] = "main";

// The number of the next extra window, process-wide, taken with one relaxed fetch-and-add.
extern std::atomic<std::uint64_t> NEXT_WINDOW;

// The builder of a shell window with every setting and hook; the caller builds it. Its hooks
// find the application through their webview. Main thread.
framework::WindowBuilder shell_window(std::string label, framework::Page first_page);

// What every shell window needs once it exists: its window buttons kept in place and a
// transparent webview background (a failure to set it is ignored). Main thread.
void finish_shell_window(framework::Window const& window);

// Opens url in a new extra shell window; a failure is reported on standard error. Any thread.
void open_app_window(framework::App const& app, std::string const& url);

// Hands url to the system opener and waits for it; a failure is reported on standard error.
// Any thread.
void open_in_browser(framework::App const& app, std::string const& url);

// Unminimises, shows and focuses "main" and returns its webview; none when there is no "main".
// Main thread.
std::optional<framework::Webview> show_main(framework::App const& app);

// The user's download folder, created if missing; none when it cannot be found or created.
std::optional<std::filesystem::path> downloads_dir(framework::App const& app);

// The first of "name", "stem (1).ext", "stem (2).ext", ... in folder that names no entry. The
// extension starts at the first "." that does not begin the name.
std::filesystem::path unused_path(std::filesystem::path const& folder, std::string const& name);

} // namespace quenderly::lib
