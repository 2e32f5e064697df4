/*
 * Checks the application's settings folder and turns it into one C++ source holding the
 * configuration, the window icon's pixels and the command access table. generate_config drives the
 * work: read_manifests maps permission identifiers to commands, resolve_capabilities uses that map
 * to collect grants per command, and Emitter prints the result as constexpr arrays. Grants refer
 * to remote patterns by index until they are printed. Bad input ends in fault(), and the code
 * after each such call relies on the checked condition, so fault() must not return. Files are read
 * in sorted order and commands kept in ordered maps, which keeps the output stable.
 */
#include "config_gen.h"

#include <array>
#include <map>
#include <regex>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>
#include <png.h>

#include "common/base64.h"
#include "emit.h"

namespace quenderly::context_gen {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// --- reading JSON with messages that name the file and key ---

json parse_json(fs::path const& path)
{
    auto const text = read_file(path);
    // With exceptions off, a syntax error comes back as a discarded value, so the message can name
    // the file. Insisting on an object here lets callers look up keys straight away.
    auto parsed = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || !parsed.is_object())
        fault("{}: not a JSON object", path.string());
    return parsed;
}

// Turns a misspelt optional key into a fault. Without it, "remotes" in a capability would be
// ignored and the capability would quietly lose its remote contexts.
void only_keys(json const& object, std::set<std::string> const& known, fs::path const& where)
{
    for (auto const& [key, value] : object.items())
        if (!known.contains(key))
            fault("{}: unknown key \"{}\"", where.string(), key);
}

// The result refers into object, which must outlive it. Only presence is checked here; if object
// is not a JSON object at all, contains() is false and the key is reported as missing.
json const& member(json const& object, std::string const& key, fs::path const& where)
{
    if (!object.contains(key))
        fault("{}: \"{}\" is missing", where.string(), key);
    return object.at(key);
}

// An empty string is accepted; only a missing key or a value of another type is a fault.
std::string string_at(json const& object, std::string const& key, fs::path const& where)
{
    auto const& value = member(object, key, where);
    if (!value.is_string())
        fault("{}: \"{}\" must be a string", where.string(), key);
    return value.get<std::string>();
}

// A missing key means an empty list, not a fault, so callers that need at least one entry check
// for that themselves.
std::vector<std::string> strings_at(json const& object, std::string const& key, fs::path const& where)
{
    if (!object.contains(key))
        return {};
    auto const& value = object.at(key);
    std::vector<std::string> out;
    if (value.is_array())
        for (auto const& item : value)
            if (item.is_string())
                out.push_back(item.get<std::string>());
    // Items that are not strings were skipped above and show up here as a difference in size:
    // ["a", 1] collects one item out of two.
    if (!value.is_array() || out.size() != value.size())
        fault("{}: \"{}\" must be a list of strings", where.string(), key);
    return out;
}

// The value given as absent applies only when the key is missing; a present key of another type,
// such as the string "true", is a fault.
bool bool_at(json const& object, std::string const& key, bool absent, fs::path const& where)
{
    if (!object.contains(key))
        return absent;
    if (!object.at(key).is_boolean())
        fault("{}: \"{}\" must be true or false", where.string(), key);
    return object.at(key).get<bool>();
}

// The search resumes after the inserted text, so a replacement that contains from is not expanded
// again. from must not be empty: an empty string is found at every position and the loop would not
// end.
std::string replace_all(std::string text, std::string_view from, std::string_view to)
{
    for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
    return text;
}

std::vector<fs::path> json_files(fs::path const& folder)
{
    std::vector<fs::path> out;
    // A folder that cannot be opened gives an end iterator and sets ec, so the loop body is
    // skipped and the fault below reports the reason. Subfolders are not searched, and an empty
    // folder yields an empty list.
    std::error_code ec;
    for (auto const& entry : fs::directory_iterator(folder, ec))
        if (entry.is_regular_file() && entry.path().extension() == ".json")
            out.push_back(entry.path());
    if (ec)
        fault("cannot list {}: {}", folder.string(), ec.message());
    // Directory order is unspecified. Sorting fixes the order of patterns and grants, so the same
    // input generates the same text on every machine.
    std::ranges::sort(out);
    return out;
}

// --- package, updater, icons ---

void check_semantic_version(std::string const& version, fs::path const& where)
{
    // Leading zeros are refused in the three numbers and in numeric pre-release parts:
    // "1.2.3-rc.1+build5" passes, "01.2.3" and "1.0.0-01" do not. Being static, the expression is
    // compiled once.
    static std::regex const semver(
        R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(-((0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*)(\.(0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*))*))?(\+([0-9a-zA-Z-]+(\.[0-9a-zA-Z-]+)*))?$)");
    if (!std::regex_match(version, semver))
        fault("{}: version \"{}\" is not a semantic version", where.string(), version);
}

// The updater verifies against a minisign public-key file: a comment line and a line with the
// Base64 of "Ed", an 8-byte key id and the 32-byte Ed25519 key. The setting is that whole file
// in standard Base64.
std::string updater_pubkey(fs::path const& path)
{
    auto const text = read_file(path);
    auto const newline = text.find('\n');
    // Everything after the first line break counts as the key line, less one final line break. A
    // file with a single line leaves it empty and is refused below.
    auto key_line = newline == std::string::npos ? std::string() : text.substr(newline + 1);
    if (!key_line.empty() && key_line.back() == '\n')
        key_line.pop_back();
    auto const key = base64::decode(key_line);
    // The 42 bytes are 2 for "Ed", 8 for the key id and 32 for the key. The decoded form serves
    // only this check; what is returned encodes the original text, comment line included.
    if (!text.starts_with("untrusted comment: ") || !key || key->size() != 42 || !key->starts_with("Ed"))
        fault("{}: not a minisign public-key file", path.string());
    return base64::encode(text);
}

std::array<std::uint8_t, 32 * 32 * 4> decode_window_icon(fs::path const& path)
{
    png_image image {};
    // libpng's simplified API requires a zeroed structure with its version set before the first
    // call.
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        fault("{}: {}", path.string(), image.message);
    // This check must come before the pixels are read: png_image_finish_read writes as many rows
    // and columns as the image has, and the buffer holds exactly 32 * 32 * 4 = 4096 bytes.
    if (image.width != 32 || image.height != 32) {
        // png_image_finish_read releases the decoder's state itself, so a path that stops between
        // the two calls has to free it. Width and height remain readable for the message.
        png_image_free(&image);
        fault("{}: the window icon must be 32x32, not {}x{}", path.string(), image.width, image.height);
    }
    // Choosing the format after the header is read makes libpng convert palette, grey or opaque
    // images to four bytes per pixel. The row stride of 0 below means tightly packed rows, top to
    // bottom.
    image.format = PNG_FORMAT_RGBA;
    std::array<std::uint8_t, 32 * 32 * 4> pixels {};
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr))
        fault("{}: {}", path.string(), image.message);
    return pixels;
}

// --- permissions and capabilities ---

enum class Effect { Allow, Deny };

struct Permission {
    // The name by which pages call the command, plugin prefix included, rather than the
    // permission's identifier, which is the map's key.
    std::string command;
    Effect effect;
};

// Each manifest lists commands; every command gets "allow-<name>" and "deny-<name>" with "_"
// written as "-", prefixed "<prefix>:" for a plugin's manifest. A plugin's command is called
// "<prefix>.<name>" by pages.
std::map<std::string, Permission> read_manifests(fs::path const& folder)
{
    std::map<std::string, Permission> permissions;
    for (auto const& path : json_files(folder)) {
        auto const manifest = parse_json(path);
        only_keys(manifest, { "prefix", "description", "commands" }, path);
        auto const prefix = manifest.contains("prefix") ? string_at(manifest, "prefix", path) : std::string();
        auto const commands = strings_at(manifest, "commands", path);
        // A manifest without the key ends up here too, since strings_at returns an empty list for
        // it.
        if (commands.empty())
            fault("{}: \"commands\" lists nothing", path.string());
        for (auto const& command : commands) {
            auto const dashed = replace_all(command, "_", "-");
            auto const id_prefix = prefix.empty() ? std::string() : prefix + ":";
            auto const name = prefix.empty() ? command : prefix + "." + command;
            for (auto [word, effect] : { std::pair { "allow-", Effect::Allow }, std::pair { "deny-", Effect::Deny } }) {
                auto const id = id_prefix + word + dashed;
                // emplace leaves an existing entry alone and reports false. Besides true
                // duplicates across manifests, this catches "a_b" next to "a-b", which both become
                // "allow-a-b".
                if (!permissions.emplace(id, Permission { name, effect }).second)
                    fault("{}: permission {} is defined twice", path.string(), id);
            }
        }
    }
    return permissions;
}

struct Pattern {
    std::string text;
    std::string scheme;
    std::string host_prefix;
    std::string host_suffix;
    // Needed because an empty suffix is ambiguous: the hosts "api" and "api*" both have the prefix
    // "api" and no suffix, yet only the second matches longer names.
    bool wildcard;
};

// Remote patterns are kept to "<scheme>://<host>" with at most one "*" in the host: enough for
// the dashboards, and simple enough to match without a pattern engine at run time.
Pattern parse_pattern(std::string const& text, fs::path const& where)
{
    // Only lower-case schemes and hosts pass, and there is no room for a port, path or user name
    // in the pattern.
    static std::regex const shape(R"(^([a-z][a-z0-9+.-]*)://([a-z0-9.*-]+)$)");
    std::smatch match;
    auto const host = std::regex_match(text, match, shape) ? match[2].str() : std::string();
    auto const star = host.find('*');
    // An empty host also stands for text that failed the expression, because the expression itself
    // demands at least one host character. The second search looks for another "*" after the
    // first.
    if (host.empty() || (star != std::string::npos && host.find('*', star + 1) != std::string::npos))
        fault("{}: remote pattern \"{}\" is not of the form scheme://host with at most one \"*\"", where.string(),
              text);
    if (star == std::string::npos)
        return { text, match[1].str(), host, {}, false };
    // The "*" itself is dropped: "api-*.test" splits into "api-" and ".test".
    return { text, match[1].str(), host.substr(0, star), host.substr(star + 1), true };
}

struct GrantSpec {
    std::optional<std::size_t> remote;  // index into the patterns; nothing for local
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
};

struct Resolved {
    // Grants hold indexes into this list, so entries may be appended but not removed or reordered.
    std::vector<Pattern> patterns;
    std::map<std::string, std::vector<GrantSpec>> allowed;
    std::map<std::string, std::vector<GrantSpec>> denied;
};

// Returns the existing index when the same text was seen before, so capabilities that share a
// remote pattern share one entry. Comparing the text is enough because the other fields are
// derived from it.
std::size_t pattern_index(Resolved& resolved, Pattern pattern)
{
    for (std::size_t i = 0; i < resolved.patterns.size(); ++i)
        if (resolved.patterns[i].text == pattern.text)
            return i;
    // Appending may move the elements, which is why grants keep an index rather than a pointer
    // until the array is emitted.
    resolved.patterns.push_back(std::move(pattern));
    return resolved.patterns.size() - 1;
}

// A capability grants its permissions to its windows and webviews, once for the local context
// when "local" is true and once for each remote pattern ("${serviceDomain}" stands for each of
// the service domains in turn).
Resolved resolve_capabilities(fs::path const& folder, std::map<std::string, Permission> const& permissions,
                              std::vector<std::string> const& service_domains)
{
    Resolved resolved;
    std::set<std::string> identifiers;
    for (auto const& path : json_files(folder)) {
        auto const capability = parse_json(path);
        only_keys(capability, { "identifier", "description", "local", "remote", "windows", "webviews", "permissions" },
                  path);
        auto const identifier = string_at(capability, "identifier", path);
        // Identifiers must be unique across all the capability files, not just within one.
        if (!identifiers.insert(identifier).second)
            fault("{}: capability {} is defined twice", path.string(), identifier);

        // One entry per context, where an empty optional means local. With "local" true and one
        // "${serviceDomain}" pattern over three distinct domains there are four contexts, so two
        // permissions add eight grants.
        std::vector<std::optional<std::size_t>> contexts;
        if (bool_at(capability, "local", false, path))
            contexts.emplace_back();
        for (auto const& text : strings_at(capability, "remote", path)) {
            auto const expands = text.find("${serviceDomain}") != std::string::npos;
            // A pattern without the placeholder loops once over a single empty string, which
            // replace_all then has nothing to substitute for.
            for (auto const& domain : expands ? service_domains : std::vector<std::string> { {} })
                contexts.emplace_back(pattern_index(resolved, parse_pattern(replace_all(text, "${serviceDomain}", domain), path)));
        }
        auto const windows = strings_at(capability, "windows", path);
        auto const webviews = strings_at(capability, "webviews", path);
        auto const granted = strings_at(capability, "permissions", path);
        // Either windows or webviews may be empty, but not both. Refusing these cases reports a
        // capability that would otherwise generate no usable grant.
        if (contexts.empty() || (windows.empty() && webviews.empty()) || granted.empty())
            fault("{}: a capability needs a context, a window or webview, and a permission", path.string());
        for (auto const& label : windows)
            if (label.empty())
                fault("{}: empty window label pattern", path.string());
        for (auto const& label : webviews)
            if (label.empty())
                fault("{}: empty webview label pattern", path.string());

        for (auto const& id : granted) {
            auto const found = permissions.find(id);
            if (found == permissions.end())
                fault("{}: no manifest defines the permission {}", path.string(), id);
            // The permission's effect picks the map. Grants for the same command pile up across
            // capability files in file order; a later file adds to earlier ones and replaces
            // nothing.
            auto& map = found->second.effect == Effect::Allow ? resolved.allowed : resolved.denied;
            for (auto const& context : contexts)
                map[found->second.command].push_back({ context, windows, webviews });
        }
    }
    return resolved;
}

// --- emitting ---

struct Emitter {
    // Text in declaration order: a constant must be appended before anything that names it, so
    // string lists come before the grants that use them, and grants before their command table.
    std::string declarations;
    // Maps each list to the constant already emitted for it, so equal lists share one array.
    std::map<std::vector<std::string>, std::string> string_lists;

    std::string strings(std::vector<std::string> const& values)
    {
        // The size is read before the insertion, so names run strings_0, strings_1 and so on. For
        // a list already present the new name is discarded and the first one returned.
        auto [it, inserted] = string_lists.try_emplace(values, fmt::format("strings_{}", string_lists.size()));
        if (inserted) {
            std::string items;
            for (auto const& value : values)
                items += fmt::format(" {},", cpp_literal(value));
            // Doubled braces are literal in a format string, so four of them write the two that
            // open a std::array and its inner array.
            declarations += fmt::format("constexpr std::array<std::string_view, {}> {} {{{{{} }}}};\n", values.size(),
                                        it->second, items);
        }
        return it->second;
    }

    std::string command_map(std::string const& name, std::map<std::string, std::vector<GrantSpec>> const& map)
    {
        std::string rows;
        std::size_t index = 0;
        // The map iterates in key order, which gives the rows the order by command that
        // AccessTable requires.
        for (auto const& [command, grants] : map) {
            std::string items;
            for (auto const& grant : grants) {
                // strings() may append to declarations, so the grant rows are gathered in items
                // and appended only after the loop, behind the lists they name.
                auto const windows = strings(grant.windows);
                auto const webviews = strings(grant.webviews);
                items += grant.remote
                    ? fmt::format("    Grant {{ Origin::Remote, &patterns[{}], {}, {} }},\n", *grant.remote, windows, webviews)
                    : fmt::format("    Grant {{ Origin::Local, nullptr, {}, {} }},\n", windows, webviews);
            }
            // The number counts commands within one table: "allowed" yields allowed_0, allowed_1
            // and so on, and the prefix keeps them apart from those of "denied".
            auto const grants_name = fmt::format("{}_{}", name, index++);
            declarations += fmt::format("constexpr std::array<Grant, {}> {} {{{{\n{}}}}};\n", grants.size(), grants_name, items);
            rows += fmt::format("    CommandGrants {{ {}, {} }},\n", cpp_literal(command), grants_name);
        }
        declarations += fmt::format("constexpr std::array<CommandGrants, {}> {} {{{{\n{}}}}};\n\n", map.size(), name, rows);
        return name;
    }
};

} // namespace

void generate_config(ConfigOptions const& options)
{
    auto const app_json_path = options.app_config / "app.json";
    // security, bundle and updater below are references into this object, so it has to live until
    // the output is formatted.
    auto const app = parse_json(app_json_path);
    auto const version = string_at(app, "version", app_json_path);
    check_semantic_version(version, app_json_path);

    auto const service_domains = strings_at(app, "serviceDomains", app_json_path);
    if (service_domains.size() != 3)
        fault("{}: \"serviceDomains\" must list three domains", app_json_path.string());
    auto const download_host = string_at(app, "downloadHost", app_json_path);

    auto const& security = member(app, "security", app_json_path);
    auto const csp = string_at(security, "csp", app_json_path);
    auto const& bundle = member(app, "bundle", app_json_path);
    auto const icons = strings_at(bundle, "icons", app_json_path);
    // This must precede icons.front() below, which is undefined on an empty list.
    if (icons.empty())
        fault("{}: \"bundle\" lists no icons", app_json_path.string());
    for (auto const& icon : icons)
        if (!fs::is_regular_file(options.app_config / icon))
            fault("{}: icon {} does not exist", app_json_path.string(), icon);
    auto const window_icon = decode_window_icon(options.app_config / icons.front());

    auto const& updater = member(member(app, "plugins", app_json_path), "updater", app_json_path);
    only_keys(updater, { "endpoints", "pubkeyFile", "requireSignedVersion", "allowDowngrades" }, app_json_path);
    if (options.update_platform.empty())
        fault("the update platform is not given");
    auto endpoints = strings_at(updater, "endpoints", app_json_path);
    // Only the "${...}" placeholders are filled in at build time. "{{current_version}}" stays in
    // the text for the updater to replace at run time.
    for (auto& endpoint : endpoints)
        endpoint = replace_all(replace_all(endpoint, "${downloadHost}", download_host), "${updatePlatform}",
            options.update_platform);
    auto const pubkey = updater_pubkey(options.app_config / string_at(updater, "pubkeyFile", app_json_path));

    // The manifests come first because resolve_capabilities refuses a permission identifier that
    // is not in this map.
    auto const permissions = read_manifests(options.app_config / "permissions");
    auto const resolved = resolve_capabilities(options.app_config / "capabilities", permissions, service_domains);

    Emitter emit;
    std::string patterns;
    for (auto const& p : resolved.patterns)
        patterns += fmt::format("    RemotePattern {{ {}, {}, {}, {}, {} }},\n", cpp_literal(p.text), cpp_literal(p.scheme),
                                cpp_literal(p.host_prefix), cpp_literal(p.host_suffix), p.wildcard);
    // Must be appended before the command maps, whose remote grants take the address of an element
    // of patterns.
    emit.declarations += fmt::format("constexpr std::array<RemotePattern, {}> patterns {{{{\n{}}}}};\n\n",
                                     resolved.patterns.size(), patterns);
    emit.command_map("allowed", resolved.allowed);
    emit.command_map("denied", resolved.denied);
    // These calls may add to declarations as well, so they have to be made before the text is
    // formatted below.
    auto const endpoints_name = emit.strings(endpoints);
    auto const icons_name = emit.strings(icons);

    std::string pixels;
    // Each output line holds 32 values, that is eight pixels, so the 4096 bytes fill 128 lines.
    for (std::size_t i = 0; i < window_icon.size(); ++i)
        pixels += fmt::format("{}{}", window_icon[i], i % 32 == 31 ? ",\n" : ", ");

    // The initialiser of config is positional, so its lines must follow the field order of
    // GeneratedConfig; two text fields swapped would still compile. Literal braces are doubled in
    // the template, while the values go in as arguments and keep theirs, as "{{current_version}}"
    // needs.
    auto const cpp = fmt::format(R"(// Generated by quenderly_context_gen from {source}; edit the files there instead.
#include <array>
#include <cstdint>
#include <string_view>

#include "framework/context/generated.h"

namespace quenderly::framework::context::detail {{

namespace {{

{declarations}
constexpr std::array<std::uint8_t, 32 * 32 * 4> window_icon {{{{
{pixels}}}}};

constexpr GeneratedConfig config {{
    {product_name},
    {version},
    {identifier},
    {description},
    {package_name},
    {app_scheme},
    {csp},
    {endpoints},
    {pubkey},
    {require_signed},
    {allow_downgrades},
    {icons},
    window_icon,
}};

constexpr AccessTable table {{ allowed, denied }};

}} // namespace

GeneratedConfig const& generated_config()
{{
    return config;
}}

AccessTable const& access_table()
{{
    return table;
}}

}} // namespace quenderly::framework::context::detail
)",
        fmt::arg("source", options.app_config.generic_string()), fmt::arg("declarations", emit.declarations),
        fmt::arg("pixels", pixels), fmt::arg("product_name", cpp_literal(string_at(app, "productName", app_json_path))),
        fmt::arg("version", cpp_literal(version)),
        fmt::arg("identifier", cpp_literal(string_at(app, "identifier", app_json_path))),
        fmt::arg("description", cpp_literal(string_at(app, "description", app_json_path))),
        fmt::arg("package_name", cpp_literal(string_at(app, "packageName", app_json_path))),
        fmt::arg("app_scheme", cpp_literal(string_at(app, "appScheme", app_json_path))),
        fmt::arg("csp", cpp_literal(csp)), fmt::arg("endpoints", endpoints_name), fmt::arg("pubkey", cpp_literal(pubkey)),
        fmt::arg("require_signed", bool_at(updater, "requireSignedVersion", false, app_json_path)),
        fmt::arg("allow_downgrades", bool_at(updater, "allowDowngrades", false, app_json_path)),
        fmt::arg("icons", icons_name));
    // Written last: the remaining settings are checked while the arguments above are evaluated, so
    // a fault in the input stops the run before the output is touched.
    write_if_changed(options.cpp, cpp);
}

} // namespace quenderly::context_gen
