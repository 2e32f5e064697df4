// Internal: the script every frame of every webview gets before its own scripts, which gives
// the page `window.quenderlyShell` (see commands.h for what it offers).
#pragma once

#include <string_view>

namespace quenderly::framework::detail {

std::string_view page_script();

} // namespace quenderly::framework::detail
