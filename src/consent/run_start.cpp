/*
 * Decides whether a request to the computer service starts an agent run and, if so, settles its
 * folder. run_of takes the request apart, asked_folder turns the folder into an absolute path by
 * text alone, and the file system then has the last word on whether it exists.
 */
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "consent/consent.h"
#include "consent/internal.h"

namespace quenderly::consent {

namespace {

// The pointer leads into object and is valid only as long as that is. Null also when object is no
// JSON object.
nlohmann::json const* member(nlohmann::json const& object, char const* name)
{
    if (!object.is_object())
        return nullptr;
    auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> text_member(nlohmann::json const& object, char const* name)
{
    auto const* found = member(object, name);
    if (!found || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

// The folder the run asks for, before the file system is asked; none when it names no
// absolute path.
std::optional<std::string> asked_folder(nlohmann::json const& body, std::string const& home)
{
    auto const* folder = member(body, "folder");
    if (!folder || folder->is_null())
        return home;
    if (!folder->is_string())
        return std::nullopt;
    auto const& text = folder->get_ref<std::string const&>();
    if (text == "~")
        return home;
    // With home "/home/a", "~/x/../y" becomes "/home/a/y". A path that starts with a slash keeps
    // its dots here and leaves them to canonical in run_of.
    if (text.starts_with("~/"))
        return lexical(home + "/" + text.substr(2));
    if (text.starts_with('/'))
        return text;
    return std::nullopt;
}

} // namespace

nlohmann::json ErrorAnswer::to_json() const
{
    return { { "status", status }, { "body", { { "error", error } } } };
}

std::vector<std::string_view> components(std::string_view path)
{
    std::vector<std::string_view> found;
    std::size_t start = 0;
    while (start <= path.size()) {
        // Without a further slash find gives npos, which min cuts to the end. "//a/" gives only
        // "a", as the other pieces are empty. The views point into path, which must outlive them.
        auto end = std::min(path.find('/', start), path.size());
        if (end > start)
            found.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return found;
}

std::string lexical(std::string_view path)
{
    std::vector<std::string_view> kept;
    for (auto component : components(path)) {
        if (component == ".")
            continue;
        if (component == "..") {
            // A ".." with nothing before it is dropped: "/../a" gives "/a".
            if (!kept.empty())
                kept.pop_back();
            continue;
        }
        kept.push_back(component);
    }
    std::string resolved = path.starts_with('/') ? "/" : "";
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0)
            resolved += '/';
        resolved += kept[i];
    }
    return resolved;
}

std::string home_folder()
{
    char const* home = std::getenv("HOME");
    return home ? home : "/";
}

RunRequest run_of(nlohmann::json const& request, std::string const& home)
{
    if (text_member(request, "method") != "POST" || text_member(request, "path") != "/v1/runs")
        return NotARunStart {};
    // Gives body something to refer to when the request has none; a null body leads to the home
    // folder.
    static nlohmann::json const no_body;
    auto const* given_body = member(request, "body");
    auto const& body = given_body ? *given_body : no_body;
    auto folder = asked_folder(body, home);
    if (!folder)
        return ErrorAnswer { .status = 400, .error = "invalid_run" };
    std::error_code error;
    auto canonical = std::filesystem::canonical(*folder, error);
    // canonical fails for a path that does not exist, and is_directory is false for a file: both
    // answer 404.
    if (error || !std::filesystem::is_directory(canonical, error))
        return ErrorAnswer { .status = 404, .error = "folder_not_found" };
    return Run {
        .engine = text_member(request, "engine").value_or(""),
        .session_id = text_member(body, "sessionId").value_or(""),
        .folder = canonical.string(),
        .chat_mode = text_member(body, "chatMode"),
    };
}

} // namespace quenderly::consent
