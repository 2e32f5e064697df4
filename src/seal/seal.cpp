/*
 * Writes a bundle's manifest and later decides whether the bundle still matches it. Sealing scans
 * the tree, turns each entry into JSON with to_json() and writes the result. Verifying reads that
 * file once, checks its signature with the requirement's key, and only then parses it, scans the
 * tree again and has compare() step through both lists. Both directions share detail::scan() and
 * to_json(), so order and format agree. The signature is not made here: it has to be in the seal
 * folder before verify() runs, and it must cover the manifest's exact bytes.
 */
#include "seal/seal.h"

#include <cerrno>
#include <cstring>
#include <regex>

#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "common/diag.h"
#include "minisign/minisign.h"
#include "seal/tree.h"

namespace quenderly::seal {

namespace {

using detail::Entry;
using detail::Kind;
using nlohmann::ordered_json;

std::filesystem::path seal_path(std::filesystem::path const& bundle, std::string_view name)
{
    return bundle / seal_folder / name;
}

// Reads a file of the seal folder, which must be a plain file (never a link).
Result<std::string> read_seal_file(std::filesystem::path const& bundle, std::string_view name)
{
    auto const path = seal_path(bundle, name);
    // O_NOFOLLOW makes the open fail on a link in the file's place, and the type is asked of the
    // open descriptor, so the file that was checked is the one that is read.
    int const fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        // errno is taken before close() can change it. Something that opened but is no plain file
        // counts as EINVAL, so only a missing path is reported as not sealed.
        auto const error = fd < 0 ? errno : EINVAL;
        if (fd >= 0)
            ::close(fd);
        if (error == ENOENT)
            return fail(ErrorCode::NotFound, fmt::format("{}: not sealed", diag::escaped(bundle.string())));
        return fail(ErrorCode::Io, fmt::format("{}: {}", diag::escaped(path.string()), std::strerror(error)));
    }
    std::string text;
    char buffer[65536];
    ssize_t got = 0;
    // An interrupted read goes round again without appending. The loop ends with 0 at the end of
    // the file or with -1 on another error, which the test of got below tells apart.
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR))
        if (got > 0)
            text.append(buffer, static_cast<std::size_t>(got));
    auto const error = errno;
    ::close(fd);
    if (got < 0)
        return fail(ErrorCode::Io, fmt::format("{}: {}", diag::escaped(path.string()), std::strerror(error)));
    return text;
}

// Builds the one form an entry has in the manifest, both for writing and for comparing, so
// changing a member's name or format makes existing seals fail. A folder or a link gets three
// members and a file four; a mode of 420 becomes the text "0644".
ordered_json to_json(Entry const& entry)
{
    ordered_json out { { "path", entry.path }, { "kind", detail::kind_name(entry.kind) } };
    if (entry.kind != Kind::Link)
        out["mode"] = fmt::format("{:04o}", entry.mode);
    if (entry.kind == Kind::File)
        out["sha256"] = entry.sha256;
    if (entry.kind == Kind::Link)
        out["target"] = entry.target;
    return out;
}

// The entries stay JSON rather than becoming Entry values, so that compare() can still notice
// members it does not know.
struct Manifest {
    Requirement requirement;
    std::vector<ordered_json> entries;
};

Result<Manifest> parse_manifest(std::string const& text)
{
    // With exceptions turned off, a syntax error gives a discarded value. In the test below each
    // contains() must come before its [], because reading a missing key of a const object is
    // undefined.
    auto const json = ordered_json::parse(text, nullptr, false);
    auto const bad = fail(ErrorCode::Invalid, "the seal's manifest is malformed");
    if (json.is_discarded() || !json.is_object() || !json.contains("identifier") || !json["identifier"].is_string()
        || !json.contains("key") || !json["key"].is_string() || !json.contains("entries") || !json["entries"].is_array())
        return bad;
    Manifest manifest { { json["identifier"].get<std::string>(), json["key"].get<std::string>() }, {} };
    for (auto const& entry : json["entries"]) {
        // compare() takes the path as a string without asking, so that is settled here. Other
        // members may have any type; a wrong one simply turns out unequal there.
        if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string())
            return bad;
        manifest.entries.push_back(entry);
    }
    return manifest;
}

// The first difference between what the manifest lists and what the tree holds; both are in
// byte order of the path.
Result<void> compare(std::vector<ordered_json> const& listed, std::vector<Entry> const& found)
{
    // At the first unequal pair, the smaller path is the one the other side lacks. With a, c
    // listed and a, b, c found, the second step sees c against b and reports b as not in the seal.
    std::size_t i = 0;
    for (; i < listed.size() && i < found.size(); ++i) {
        auto const& want = listed[i];
        auto const& have = found[i];
        auto const listed_path = want["path"].get<std::string>();
        if (listed_path != have.path) {
            auto const missing = listed_path < have.path;
            auto const& path = missing ? listed_path : have.path;
            return fail(ErrorCode::Refused,
                fmt::format("{}: {}", diag::escaped(path), missing ? "missing from the bundle" : "not in the seal"));
        }
        auto const actual = to_json(have);
        for (auto const& [field, what] : { std::pair { "kind", "kind" }, std::pair { "mode", "permission bits" },
                 std::pair { "sha256", "contents" }, std::pair { "target", "link target" } }) {
            // A member absent from one side reads as null. A folder has no sha256 on either side
            // and passes that turn, while a file listed without its digest does not.
            if (want.value(field, ordered_json()) != actual.value(field, ordered_json()))
                return fail(ErrorCode::Refused,
                    fmt::format("{}: {} differ from the seal", diag::escaped(have.path), what));
        }
        // The loop looks only at the members it knows. A folder listed with one more has four
        // against three and is refused here.
        if (want.size() != actual.size())
            return fail(ErrorCode::Refused, fmt::format("{}: malformed in the seal", diag::escaped(have.path)));
    }
    // One list ran out with all pairs equal, so at most one of the two still has entries, and its
    // next one is the first difference.
    if (i < listed.size())
        return fail(ErrorCode::Refused,
            fmt::format("{}: missing from the bundle", diag::escaped(listed[i]["path"].get<std::string>())));
    if (i < found.size())
        return fail(ErrorCode::Refused, fmt::format("{}: not in the seal", diag::escaped(found[i].path)));
    return {};
}

// The seal folder holds the manifest and its signature, nothing else.
Result<void> check_seal_folder(std::filesystem::path const& bundle)
{
    // scan() leaves the seal folder out, so an extra file in it would go unnoticed without this
    // check. A link in the folder's place is not followed and counts as not sealed. An absent
    // manifest or signature passes here and fails in read_seal_file().
    std::error_code error;
    auto const status = std::filesystem::symlink_status(bundle / seal_folder, error);
    if (error || !std::filesystem::is_directory(status))
        return fail(ErrorCode::NotFound, fmt::format("{}: not sealed", diag::escaped(bundle.string())));
    // Stepped with an error code: the range form throws when a step fails.
    for (std::filesystem::directory_iterator entry(bundle / seal_folder, error), end; !error && entry != end;
         entry.increment(error)) {
        auto const name = entry->path().filename().string();
        if (name != manifest_name && name != signature_name)
            return fail(ErrorCode::Refused, fmt::format("{}/{}: not part of a seal", seal_folder, diag::escaped(name)));
    }
    if (error)
        return fail(ErrorCode::Io, fmt::format("{}: {}", seal_folder, error.message()));
    return {};
}

} // namespace

std::string Requirement::text() const
{
    // parse() reads this wording back when identifier and key fit its pattern, so the two have to
    // change together.
    return fmt::format("identifier \"{}\" and key \"{}\"", identifier, key);
}

Result<Requirement> Requirement::parse(std::string_view text)
{
    // The three key forms all come to 56 characters: 54 and two "=", 55 and one, or 56. Only the
    // shape is tested; whether it is a usable key is left to minisign::parse_public_key_line() in
    // the callers that need one.
    static std::regex const shape(R"re(^identifier "([A-Za-z0-9.-]+)" and key "([A-Za-z0-9+/]{54}==|[A-Za-z0-9+/]{55}=|[A-Za-z0-9+/]{56})"$)re");
    std::match_results<std::string_view::const_iterator> match;
    if (!std::regex_match(text.begin(), text.end(), match, shape))
        return fail(ErrorCode::Invalid, "malformed requirement");
    return Requirement { match[1].str(), match[2].str() };
}

bool link_stays_inside(std::vector<std::string> const& folder, std::string_view target,
    std::function<bool(std::vector<std::string> const&)> const& is_folder)
{
    if (target.empty() || target.starts_with('/'))
        return false;
    // Holds the place reached so far. From folder a/b, the target "../../x" goes to a, to the
    // bundle and to x, and passes; one more ".." would find it empty and fail.
    auto at = folder;
    while (!target.empty()) {
        auto const end = target.find('/');
        auto const part = target.substr(0, end);
        target = end == std::string_view::npos ? std::string_view() : target.substr(end + 1);
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (at.empty())
                return false;
            at.pop_back();
            continue;
        }
        // The last component is not looked up, so a link to a file, to another link or to nothing
        // passes.
        at.emplace_back(part);
        // Only real folders may be passed through: a ".." after a link would leave from
        // wherever that link leads.
        if (!target.empty() && !is_folder(at))
            return false;
    }
    return true;
}

Result<void> write_manifest(std::filesystem::path const& bundle, Requirement const& requirement)
{
    // The key and the whole tree are checked before anything is written, so a refused bundle keeps
    // the seal folder it had, or none.
    if (auto key = minisign::parse_public_key_line(requirement.key); !key)
        return tl::unexpected(key.error());
    auto entries = detail::scan(bundle);
    if (!entries)
        return tl::unexpected(entries.error());
    ordered_json manifest { { "identifier", requirement.identifier }, { "key", requirement.key },
        { "entries", ordered_json::array() } };
    for (auto const& entry : *entries)
        manifest["entries"].push_back(to_json(entry));
    std::error_code error;
    // A folder that already exists is no error, so a bundle can be sealed again.
    std::filesystem::create_directory(bundle / seal_folder, error);
    if (error)
        return fail(ErrorCode::Io, fmt::format("{}: {}", seal_folder, error.message()));
    std::filesystem::permissions(bundle / seal_folder, std::filesystem::perms(0755), error);
    // The signature covers these bytes, so even a change of indentation or of the final line feed
    // would invalidate it.
    auto const text = manifest.dump(2) + "\n";
    auto const path = seal_path(bundle, manifest_name);
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return fail(ErrorCode::Io, fmt::format("{}: {}", path.string(), std::strerror(errno)));
    // A short count is treated as a failure, and so is a failing close(), which can be the first
    // to report a write error.
    auto const written = ::write(fd, text.data(), text.size());
    auto const closed = ::close(fd);
    if (written != static_cast<ssize_t>(text.size()) || closed != 0)
        return fail(ErrorCode::Io, fmt::format("{}: could not be written", path.string()));
    return {};
}

Result<Requirement> designated(std::filesystem::path const& bundle)
{
    // Neither the signature nor the folder's other contents are looked at, so this also answers
    // for a manifest that has yet to be signed.
    auto text = read_seal_file(bundle, manifest_name);
    if (!text)
        return tl::unexpected(text.error());
    auto manifest = parse_manifest(*text);
    if (!manifest)
        return tl::unexpected(manifest.error());
    return std::move(manifest->requirement);
}

Result<void> verify(std::filesystem::path const& bundle, Requirement const& requirement)
{
    auto const key = minisign::parse_public_key_line(requirement.key);
    if (!key)
        return fail(ErrorCode::Invalid, "malformed requirement");
    if (auto folder = check_seal_folder(bundle); !folder)
        return folder;
    // The signature check and the parser both use this one copy. Reading the file a second time
    // could parse bytes that were never verified.
    auto const text = read_seal_file(bundle, manifest_name);
    if (!text)
        return tl::unexpected(text.error());
    auto const signature_text = read_seal_file(bundle, signature_name);
    if (!signature_text)
        return tl::unexpected(signature_text.error());
    auto const signature = minisign::parse_signature_file(*signature_text);
    if (!signature)
        return fail(ErrorCode::Refused, "the seal's signature: " + signature.error().detail);
    if (auto verified = minisign::verify(*key, *signature, *text); !verified)
        return fail(ErrorCode::Refused, "the seal's signature: " + verified.error().detail);

    // From here on the manifest's text is known to be signed by the requirement's key.
    auto const manifest = parse_manifest(*text);
    if (!manifest)
        return tl::unexpected(manifest.error());
    if (manifest->requirement.identifier != requirement.identifier)
        return fail(ErrorCode::Refused,
            fmt::format("the seal names the identifier \"{}\", not \"{}\"",
                diag::escaped(manifest->requirement.identifier), requirement.identifier));
    // The texts are compared, so the manifest must spell the key just as the requirement does.
    if (manifest->requirement.key != requirement.key)
        return fail(ErrorCode::Refused, "the seal names another key than the requirement");

    // This reads and hashes the whole tree, so it comes after the cheaper checks.
    auto const found = detail::scan(bundle);
    if (!found)
        return tl::unexpected(found.error());
    return compare(manifest->entries, *found);
}

} // namespace quenderly::seal
