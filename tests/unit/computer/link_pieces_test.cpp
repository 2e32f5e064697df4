// The small pieces of linking: system facts from files, the session cookie test, the page
// script, the request body and the diagnostic's rendering of an answer.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "common/base64.h"
#include "computer/exchange.h"
#include "platform/system_info.h"
#include "support/files.h"
#include "support/temporary_folder.h"

namespace quenderly::computer {
namespace {

using nlohmann::json;
using quenderly::testing::TemporaryFolder;
using quenderly::testing::write_file;

// A missing value means that the text does not assign the name, which differs from an empty
// assignment.
struct AssignmentCase {
    char const* name;
    std::string text;
    std::optional<std::string> value;
};

// The name has to match up to the equals sign, so PRETTY_NAME_X is not taken for PRETTY_NAME.
// Quotes are removed, a backslash inside double quotes escapes the next quote, and the last of
// several assignments wins, as it would in a shell.
TEST(SystemInfo, ReadsShellStyleAssignments)
{
    AssignmentCase const cases[] = {
        { "double quotes", "NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "Debian GNU/Linux 12 (bookworm)" },
        { "single quotes", "PRETTY_NAME='Fedora Linux 39'", "Fedora Linux 39" },
        { "bare", "PRETTY_NAME=Arch\n", "Arch" },
        { "escaped quote", R"(PRETTY_NAME="Alice \"A\" Mac")", "Alice \"A\" Mac" },
        { "last wins", "PRETTY_NAME=one\nPRETTY_NAME=two\n", "two" },
        { "comment", "# PRETTY_NAME=no\n", std::nullopt },
        { "prefix of another name", "PRETTY_NAME_X=no\n", std::nullopt },
        { "missing", "NAME=x\n", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::assignment(c.text, "PRETTY_NAME"), c.value);
    }
}

// A pretty name made only of white space counts as absent, just like a missing file, and both lead
// to the name from gethostname.
TEST(SystemInfo, PrettyHostnameElseTheHostName)
{
    TemporaryFolder folder;
    write_file(folder.path() / "machine-info", "PRETTY_HOSTNAME=\"Alice's Laptop\"\n");
    EXPECT_EQ(platform::computer_name(folder.path() / "machine-info"), "Alice's Laptop");

    // The array is zeroed and the call is told of one byte less, so the text stays terminated even
    // if the name is cut off. ASSERT stops the test here, because the comparisons below mean
    // nothing without the host name.
    char host[256] {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    write_file(folder.path() / "blank", "PRETTY_HOSTNAME=\"  \"\n");
    EXPECT_EQ(platform::computer_name(folder.path() / "blank"), std::string(host));
    EXPECT_EQ(platform::computer_name(folder.path() / "missing"), std::string(host));
}

// The file may hold bytes that are not UTF-8; each comes out as U+FFFD, so the name can go into
// JSON. Unlike computer_name, system_name has no second source and answers nothing when the file
// is missing.
TEST(SystemInfo, SystemNameFromOsReleaseWithBytesReplaced)
{
    TemporaryFolder folder;
    write_file(folder.path() / "os-release", "PRETTY_NAME=\"Debian \xff 12\"\n");
    EXPECT_EQ(platform::system_name(folder.path() / "os-release"), "Debian \xEF\xBF\xBD 12");
    EXPECT_EQ(platform::system_name(folder.path() / "missing"), std::nullopt);
}

constexpr char const* host = "web.acme.quenderly.space";
constexpr char const* key = "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEdevicekey==";

// Builds a cookie value in the shape that carries_key reads: JSON in unpadded Base64url, a dot,
// then more text. The part after the dot is the same for each payload, so the cases differ only in
// the JSON before it.
std::string session_value(json const& payload)
{
    return base64::encode_url(payload.dump()) + ".signature";
}

// Sets just the three members that the cases vary; the rest of the cookie keeps its defaults.
framework::Cookie cookie(std::string name, std::string value, std::string domain)
{
    framework::Cookie made;
    made.name = std::move(name);
    made.value = std::move(value);
    made.domain = std::move(domain);
    return made;
}

struct CookieCase {
    char const* name;
    std::vector<framework::Cookie> cookies;
    bool carries;
};

// One matching cookie is enough, whatever its name. It has to belong to the host itself, compared
// without regard to case and with or without the leading dot that marks a domain cookie. Its
// payload has to be a JSON object whose dk is text equal to the key. A value that fails at some
// step is passed over, and the search goes on with the next cookie.
TEST(CarriesKey, OnlyACookieOfTheVantrelsOwnHostNamingTheKey)
{
    auto with_key = session_value({ { "dk", key }, { "sub", 7 } });
    // The malformed values fail at successive steps: no dot, a plus sign outside the URL alphabet,
    // padding, broken JSON, an array instead of an object, and a dk that is a number. A cookie for
    // .quenderly.space is refused even with the right key, since it is not tied to this one host.
    CookieCase const cases[] = {
        { "no cookies", {}, false },
        { "no dot", { cookie("vantrel_session", base64::encode_url(json { { "dk", key } }.dump()), host) }, false },
        { "not Base64url", { cookie("vantrel_session", "e30+.x", host) }, false },
        { "padded Base64url", { cookie("vantrel_session", base64::encode_url(R"({"dk":"x"})") + "=.x", host) }, false },
        { "not JSON", { cookie("vantrel_session", base64::encode_url("{dk") + ".x", host) }, false },
        { "not an object", { cookie("vantrel_session", session_value(json::array({ key })), host) }, false },
        { "dk not text", { cookie("vantrel_session", session_value({ { "dk", 5 } }), host) }, false },
        { "another key", { cookie("vantrel_session", session_value({ { "dk", "another" } }), host) }, false },
        { "host-only with the key", { cookie("vantrel_session", with_key, host) }, true },
        { "host-only, host in capitals", { cookie("vantrel_session", with_key, "WEB.Acme.quenderly.space") }, true },
        { "any name", { cookie("whatever", with_key, host) }, true },
        { "parent domain with the key", { cookie("vantrel_session", with_key, ".quenderly.space") }, false },
        { "domain cookie of the exact host", { cookie("vantrel_session", with_key, std::string(".") + host) }, true },
        { "domain cookie of the exact host, in capitals", { cookie("vantrel_session", with_key, ".WEB.Acme.quenderly.space") }, true },
        { "domain cookie of a subdomain", { cookie("vantrel_session", with_key, std::string(".x.") + host) }, false },
        { "another host", { cookie("vantrel_session", with_key, "web.other.quenderly.space") }, false },
        { "a good one after a bad one",
            { cookie("a", "plain", host), cookie("b", session_value({ { "dk", "x" } }), host), cookie("c", with_key, host) }, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(carries_key(c.cookies, host, key), c.carries);
    }
}

// The script compares the origin in the page when it runs, so it does nothing if another site is
// loaded by then. The origin keeps the port, 8443 here, but not the path's slash. Without a code,
// the script removes the attribute.
TEST(Mark, ScriptSetsOrRemovesTheAttributeOnlyOnTheVantrelsOrigin)
{
    auto url = url::parse("https://web.acme.quenderly.space:8443/").value();
    EXPECT_EQ(mark_script(url, "BCDF-GHJK"),
        R"(if (location.origin === "https://web.acme.quenderly.space:8443") document.documentElement.setAttribute('data-desktop-computer-request', "BCDF-GHJK"))");
    EXPECT_EQ(mark_script(url, std::nullopt),
        R"(if (location.origin === "https://web.acme.quenderly.space:8443") document.documentElement.removeAttribute('data-desktop-computer-request'))");
    // The code is written as a quoted JavaScript string: the quote and the backslash in it get a
    // backslash, so neither can end the string early.
    EXPECT_EQ(mark_script(url, "A\"</script>\\"),
        R"(if (location.origin === "https://web.acme.quenderly.space:8443") document.documentElement.setAttribute('data-desktop-computer-request', "A\"</script>\\"))");
}

// Only the value of device_code is replaced; its key stays, so a reader sees that the answer had
// one. Answers that are not objects are shown as plain JSON.
TEST(ShownAnswer, HidesTheDeviceCodeAndStaysShort)
{
    EXPECT_EQ(shown_answer({ { "device_code", "secret-device-code" }, { "interval", 5 } }), R"({"device_code":"…","interval":5})");
    EXPECT_EQ(shown_answer(json::array({ 1, 2 })), "[1,2]");
    EXPECT_EQ(shown_answer("text"), "\"text\"");

    // The code is hidden before the text is cut to 300 bytes, and the cut falls among the x's, so
    // the result has exactly that size.
    auto long_answer = shown_answer({ { "device_code", "secret" }, { "note", std::string(1000, 'x') } });
    EXPECT_EQ(long_answer.size(), 300u);
    EXPECT_EQ(long_answer.find("secret"), std::string::npos);

    // 300 bytes would end inside a two-byte character: the cut comes before it.
    std::string two_byte;
    for (int i = 0; i < 200; ++i)
        two_byte += "é";
    // The opening {"nn":" takes 7 bytes, which leaves 293 of the 300. That is room for 146
    // characters of two bytes, or 292 bytes, so the result is 299 bytes long and the last byte
    // stays unused.
    auto cut = shown_answer({ { "nn", two_byte } });
    EXPECT_EQ(cut, "{\"nn\":\"" + two_byte.substr(0, 292));
}

// The list always has one entry for each row of the table, in table order, and says false for
// connected even for codex, which is installed. The path of codex is known here but does not
// appear in the request.
TEST(ComputerRequest, EveryToolOfTheTableNotConnectedKeysSorted)
{
    agents::Found found;
    // harnesses runs parallel to agents::table: the same index means the same tool. That is why
    // index 1 below is codex.
    for (std::size_t i = 0; i < agents::table.size(); ++i)
        found.harnesses[i].id = std::string(agents::table[i].id);
    found.harnesses[1].path = "/usr/bin/codex";
    found.harnesses[1].version = "0.9.1";
    About about { .name = "Alice's Laptop", .os = "Debian GNU/Linux 12 (bookworm)", .app_version = "0.2.0" };
    // The last raw string uses the delimiter j because its text contains a closing bracket
    // followed by a quote, which would end a plain raw string after bookworm.
    EXPECT_EQ(computer_request("KEY", about, found).dump(),
        R"({"client_name":"Quenderly for Mac","computer_request":{"app_version":"0.2.0","harnesses":[)"
        R"({"connected":false,"harness":"claude-code","installed":false,"version":null},)"
        R"({"connected":false,"harness":"codex","installed":true,"version":"0.9.1"},)"
        R"({"connected":false,"harness":"gemini-cli","installed":false,"version":null},)"
        R"({"connected":false,"harness":"opencode","installed":false,"version":null},)"
        R"({"connected":false,"harness":"pi","installed":false,"version":null},)"
        R"({"connected":false,"harness":"hermes","installed":false,"version":null},)"
        R"({"connected":false,"harness":"openclaw","installed":false,"version":null}],)"
        R"j("name":"Alice's Laptop","os":"Debian GNU/Linux 12 (bookworm)","public_key":"KEY"}})j");
}

} // namespace
} // namespace quenderly::computer
