// Decoding page-command arguments: for any JSON a page sends, every decoder either gives a value
// or fails with the error text that names the key and the command.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "framework/commands.h"

namespace {

using namespace quenderly;

[[noreturn]] void fault(std::string const& what)
{
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

template<typename T>
void decode(framework::PageCommand const& command, std::string const& key, bool is_null)
{
    auto const expected = "invalid args `" + key + "` for command `fuzz`: ";
    auto required = framework::arg<T>(command, key);
    if (!required && !required.error().detail.starts_with(expected))
        fault("arg: " + required.error().detail);
    auto optional = framework::optional_arg<T>(command, key);
    if (!optional && !optional.error().detail.starts_with(expected))
        fault("optional_arg: " + optional.error().detail);
    // Null is a value to arg<nlohmann::json> but absent to optional_arg.
    if (required.has_value() && !is_null && !(optional.has_value() && optional->has_value()))
        fault("a value that arg takes, optional_arg refused: " + key);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto value = nlohmann::json::parse(data, data + size, nullptr, false);
    if (value.is_discarded())
        return 0;
    std::vector<std::string> keys { "missing" };
    if (value.is_object()) {
        for (auto const& item : value.items())
            keys.push_back(item.key());
    }
    // A webview of an application that has ended: channels cannot be made, everything else can.
    framework::PageCommand command { "fuzz", framework::Webview({}, {}, "main", "main"), "quenderly://localhost/", value, {},
        framework::Resolver([](auto) {}, "dropped") };
    for (auto const& key : keys) {
        bool is_null = value.is_object() && value.contains(key) && value.at(key).is_null();
        decode<std::string>(command, key, is_null);
        decode<bool>(command, key, is_null);
        decode<std::uint64_t>(command, key, is_null);
        decode<std::int64_t>(command, key, is_null);
        decode<double>(command, key, is_null);
        decode<nlohmann::json>(command, key, is_null);
        decode<std::vector<std::string>>(command, key, is_null);
        decode<framework::Channel>(command, key, is_null);
    }
    return 0;
}
