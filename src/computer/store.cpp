// Reading and saving "computers.json".
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/diag.h"
#include "common/write_all.h"
#include "computer/link_store.h"

namespace quenderly::computer {

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// One lock for every read-modify-save in the process, so overlapping changes keep each other.
std::mutex store_lock;

struct Stored {
    Links links;
    // The file held something that did not become a link (not JSON, a bad link, no access to
    // it); saving over it would lose that, so the save keeps a copy first.
    bool unreadable { false };
};

// Marks the links that name a member twice, and a Vantrel named twice: the parser keeps only the
// last of each, so this has to be caught while parsing.
class DuplicateFinder {
public:
    bool operator()(int, Json::parse_event_t event, Json& parsed)
    {
        switch (event) {
        case Json::parse_event_t::object_start:
        case Json::parse_event_t::array_start:
            m_keys.emplace_back();
            break;
        case Json::parse_event_t::object_end:
        case Json::parse_event_t::array_end:
            m_keys.pop_back();
            break;
        case Json::parse_event_t::key: {
            auto const& key = parsed.get_ref<std::string const&>();
            if (m_keys.size() == 1)
                m_link = key;
            if (!m_keys.back().insert(key).second)
                m_bad.insert(m_link);
            break;
        }
        case Json::parse_event_t::value:
            break;
        }
        return true;
    }

    std::set<std::string> const& bad() const { return m_bad; }

private:
    std::vector<std::set<std::string>> m_keys; // keys seen, one set per open container
    std::string m_link;                        // the Vantrel whose link is being read
    std::set<std::string> m_bad;
};

std::optional<Link> link_from_json(Json const& value)
{
    if (!value.is_object())
        return std::nullopt;
    auto const computer_id = value.find("computer_id");
    auto const access = value.find("access");
    auto const terminal_sessions = value.find("terminal_sessions");
    if (computer_id == value.end() || !computer_id->is_string() || access == value.end() || !access->is_string()
        || terminal_sessions == value.end() || !terminal_sessions->is_boolean())
        return std::nullopt;
    Link link { computer_id->get<std::string>(), access->get<std::string>(), terminal_sessions->get<bool>(), {}, false };
    if (auto const connected = value.find("connected"); connected != value.end()) {
        if (!connected->is_object())
            return std::nullopt;
        for (auto const& [id, takes_messages] : connected->items()) {
            if (!takes_messages.is_boolean())
                return std::nullopt;
            link.connected.emplace(id, takes_messages.get<bool>());
        }
    }
    if (auto const all_listed = value.find("all_listed"); all_listed != value.end()) {
        if (!all_listed->is_boolean())
            return std::nullopt;
        link.all_listed = all_listed->get<bool>();
    }
    return link;
}

std::optional<std::string> read_whole(fs::path const& path, int& error)
{
    int const file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        error = errno;
        return std::nullopt;
    }
    std::string contents;
    char buffer[16384];
    for (;;) {
        auto const got = ::read(file, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            error = got < 0 ? errno : 0;
            ::close(file);
            if (got < 0)
                return std::nullopt;
            return contents;
        }
        contents.append(buffer, static_cast<std::size_t>(got));
    }
}

Stored read_stored(fs::path const& path)
{
    int error = 0;
    auto const contents = read_whole(path, error);
    if (!contents)
        return { {}, error != ENOENT };
    DuplicateFinder duplicates;
    auto const parsed = Json::parse(*contents, std::ref(duplicates), false);
    if (parsed.is_discarded() || !parsed.is_object())
        return { {}, true };
    Stored stored;
    for (auto const& [url, value] : parsed.items()) {
        auto link = duplicates.bad().contains(url) ? std::nullopt : link_from_json(value);
        if (link)
            stored.links.emplace(url, std::move(*link));
        else
            stored.unreadable = true;
    }
    return stored;
}

std::string serialise(Links const& links)
{
    nlohmann::ordered_json top = nlohmann::ordered_json::object();
    for (auto const& [url, link] : links) {
        nlohmann::ordered_json connected = nlohmann::ordered_json::object();
        for (auto const& [id, takes_messages] : link.connected)
            connected[id] = takes_messages;
        top[url] = {
            { "computer_id", link.computer_id },
            { "access", link.access },
            { "terminal_sessions", link.terminal_sessions },
            { "connected", std::move(connected) },
            { "all_listed", link.all_listed },
        };
    }
    return top.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string error_text(int error)
{
    return std::strerror(error);
}

// Creates folder and its missing parents, each private to the user.
bool make_folders(fs::path const& folder, int& error)
{
    if (folder.empty())
        return true;
    struct stat status { };
    if (::stat(folder.c_str(), &status) == 0)
        return true;
    if (folder.parent_path() != folder && !make_folders(folder.parent_path(), error))
        return false;
    if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST)
        return true;
    error = errno;
    return false;
}

// A temporary file of its own beside the target, then one rename: a reader sees the old file or
// the new one, and two savers never write into the same temporary file.
bool replace_file(fs::path const& target, std::string_view bytes, int& error)
{
    std::string temporary = target.string() + ".new.XXXXXX";
    int const file = ::mkostemp(temporary.data(), O_CLOEXEC); // made 0600
    if (file < 0) {
        error = errno;
        return false;
    }
    bool saved = write_all(file, bytes) && ::fsync(file) == 0;
    if (!saved)
        error = errno;
    if (::close(file) != 0 && saved) {
        saved = false;
        error = errno;
    }
    if (saved && ::rename(temporary.c_str(), target.c_str()) != 0) {
        saved = false;
        error = errno;
    }
    if (!saved)
        ::unlink(temporary.c_str());
    return saved;
}

// Keeps the file about to be replaced under "<name>.unreadable", replacing an older copy.
bool keep_unreadable(fs::path const& path, fs::path const& kept, int& error)
{
    std::string temporary = kept.string() + ".XXXXXX";
    int const placeholder = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (placeholder < 0) {
        error = errno;
        return false;
    }
    ::close(placeholder);
    ::unlink(temporary.c_str());
    // A hard link keeps the bytes without reading them, also when the file cannot be read.
    if (::link(path.c_str(), temporary.c_str()) == 0 && ::rename(temporary.c_str(), kept.c_str()) == 0)
        return true;
    error = errno;
    ::unlink(temporary.c_str());
    return false;
}

void save(fs::path const& path, Links const& links, bool over_unreadable)
{
    int error = 0;
    auto const failed = [&] { diag::print("couldn't write {}: {}", path.string(), error_text(error)); };
    if (!make_folders(path.parent_path(), error))
        return failed();
    if (over_unreadable) {
        fs::path kept = path;
        kept += ".unreadable";
        if (!keep_unreadable(path, kept, error))
            return failed();
        diag::print("{} held something that isn't a link; kept it as {}", path.string(), kept.string());
    }
    if (!replace_file(path, serialise(links), error))
        failed();
}

} // namespace

Links read_json(fs::path const& path)
{
    return read_stored(path).links;
}

bool modify_json(fs::path const& path, std::function<bool(Links&)> const& change)
{
    std::lock_guard lock(store_lock);
    auto stored = read_stored(path);
    if (!change(stored.links))
        return false;
    save(path, stored.links, stored.unreadable);
    return true;
}

bool change_json(fs::path const& path, std::string const& url, Json const& change)
{
    return modify_json(path, [&](Links& links) {
        auto const link = links.find(url);
        if (link == links.end())
            return false;
        auto const changed = link->second.choose(change);
        return changed.has_value() && *changed;
    });
}

} // namespace quenderly::computer
