// Custom URL schemes: requests that webviews make to a scheme the program registered, answered
// asynchronously with a complete response.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenderly::framework {

class App;

// HTTP header fields in the order they came; names compare without regard to ASCII case.
class Headers {
public:
    using Field = std::pair<std::string, std::string>;

    Headers() = default;
    Headers(std::initializer_list<Field> fields)
        : m_fields(fields)
    {
    }

    // The first value of the field, if any.
    std::optional<std::string_view> get(std::string_view name) const;
    void add(std::string name, std::string value) { m_fields.emplace_back(std::move(name), std::move(value)); }
    // Replaces every field of that name with one.
    void set(std::string name, std::string value);

    std::vector<Field> const& fields() const { return m_fields; }
    bool empty() const { return m_fields.empty(); }

private:
    std::vector<Field> m_fields;
};

struct SchemeRequest {
    std::string method;
    std::string url;  // the whole URL, query included
    Headers headers;
    std::string body;  // bytes
    std::string webview_label;  // the webview that made the request
};

struct SchemeResponse {
    int status { 200 };
    std::string reason;  // empty: the standard phrase for the status
    Headers headers;
    std::string body;  // bytes
};

namespace detail {
struct ResponderState;
}

// Answers one scheme request, exactly once, from any thread; later answers are ignored. If every
// copy is dropped without answering, the request is answered with an empty 500.
class SchemeResponder {
public:
    void respond(SchemeResponse response) const;
    bool answered() const;

    // For the framework's own code: finish runs on the main thread with the one answer.
    SchemeResponder(App const& app, std::function<void(SchemeResponse)> finish);

private:
    std::shared_ptr<detail::ResponderState> m_state;
};

// Called on the main thread for every request to the scheme; answers now or later.
using SchemeHandler = std::function<void(App const& app, SchemeRequest request, SchemeResponder responder)>;
// Which webviews, by label, may make requests to a program scheme. Any other is answered 403
// before a byte of its body is read. Empty: every webview.
using SchemeCallers = std::function<bool(std::string_view webview_label)>;
// The largest request body a program scheme takes, as much as the chat bridge takes back from
// the Vantrel; a larger one is answered 413 before the program holds more than this of it.
inline constexpr std::size_t scheme_body_limit = 64 * 1024 * 1024;

} // namespace quenderly::framework
