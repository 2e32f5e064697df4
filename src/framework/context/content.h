// The built-in web content: every file below web/ carried in the executable as one Brotli
// stream per file, with the rules for serving it at the app origin. Immutable data; every
// function here is safe on any thread at the same time.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quenderly::framework::context {

// One file of the content: its key ("/" + path below web/) and its stored Brotli stream.
struct Entry {
    std::string_view key;
    std::string_view stored;
};

// Every entry, ordered by key. The views point into the executable and never dangle.
std::span<Entry const> entries();

// The decoded bytes of the file under `key` ("/index.html"), or nothing when no such key exists.
std::optional<std::string> lookup(std::string_view key);

// Sources the framework adds to a page's security policy for its own machinery (for instance
// the IPC scheme of page commands in connect-src). A directive the policy lacks is created with
// default-src's sources first, so adding to it never widens what default-src allowed.
struct PolicySources {
    std::vector<std::string> script_src {};
    std::vector<std::string> connect_src {};
};

// A file chosen for a request, decoded, with what to answer it with.
struct Served {
    std::string key;           // the key that was found, with its leading "/"
    std::string content_type;  // see content_type_for()
    std::string body;          // the decoded file
    std::optional<std::string> csp;  // for HTML pages only
};

// Whether a path that names no file is answered with the start screen's "index.html".
enum class Fallback { StartScreen, None };

// Serves a request path at the app origin (also the chat scheme's asset lookup): drops one
// trailing "/", percent-decodes (invalid UTF-8 becomes U+FFFD), drops one leading "/", uses
// "index.html" for an empty path, then tries the path, path + ".html", path + "/index.html" and,
// with the start-screen fallback, "index.html". Nothing when none of them is in the content.
std::optional<Served> serve_app_origin(std::string_view request_path, PolicySources const& extra = {},
    Fallback fallback = Fallback::StartScreen);

// Sniffs the decoded bytes first (not for keys ending in ".svg", any case); when they say nothing
// or only "plain text", the key's extension decides; else "application/octet-stream".
std::string content_type_for(std::string_view key, std::string_view decoded);

// "'sha256-<base64>'" of every script file (".js", ".mjs"), ordered by key, then the inline
// scripts of the HTML page `html_key`, if it is one.
std::vector<std::string> script_hashes_for(std::string_view html_key);

// The built-in pages' policy with the page's script hashes and `extra` added.
std::string page_csp(std::string_view html_key, PolicySources const& extra = {});

} // namespace quenderly::framework::context
