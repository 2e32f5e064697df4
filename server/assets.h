// The dashboard's style sheet and script, compiled in from server/web so the server is one file.
#pragma once

#include <string_view>

namespace quenderly::server::assets {

extern std::string_view const stylesheet;
extern std::string_view const dashboard_script;

} // namespace quenderly::server::assets
