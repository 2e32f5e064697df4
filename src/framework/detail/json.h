// Internal: JSON text for pages. Strings that are not UTF-8 become U+FFFD instead of throwing.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace quenderly::framework::detail {

inline std::string dump_json(nlohmann::json const& value)
{
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace quenderly::framework::detail
