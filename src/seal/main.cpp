// quenderly-seal: seals an application bundle and checks a seal, with the argument shape of the
// code-signing tool it stands in for:
//   quenderly-seal -d -r- <bundle>            prints the bundle's designated requirement
//   quenderly-seal --verify --deep --strict -R =<requirement> <bundle>
//   quenderly-seal --seal <identifier> <public key file> <bundle>
// Exit 0 on success; 1 with one line on standard error when the answer is no; 2 for a misuse.
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "minisign/minisign.h"
#include "seal/seal.h"

namespace {

using namespace quenderly;

int refuse(std::string_view why)
{
    fmt::print(stderr, "quenderly-seal: {}\n", why);
    return 1;
}

int usage()
{
    fmt::print(stderr,
        "usage: quenderly-seal -d -r- <bundle>\n"
        "       quenderly-seal --verify --deep --strict -R =<requirement> <bundle>\n"
        "       quenderly-seal --seal <identifier> <public key file> <bundle>\n");
    return 2;
}

int show_requirement(std::string const& bundle)
{
    auto requirement = seal::designated(bundle);
    if (!requirement)
        return refuse(requirement.error().detail);
    fmt::print("designated => {}\n", requirement->text());
    return 0;
}

int verify(std::string_view requirement_argument, std::string const& bundle)
{
    if (!requirement_argument.starts_with('='))
        return refuse("malformed requirement");
    auto requirement = seal::Requirement::parse(requirement_argument.substr(1));
    if (!requirement)
        return refuse(requirement.error().detail);
    if (auto verified = seal::verify(bundle, *requirement); !verified)
        return refuse(verified.error().detail);
    return 0;
}

int seal_bundle(std::string const& identifier, std::string const& key_file, std::string const& bundle)
{
    std::ifstream in(key_file, std::ios::binary);
    std::string const text { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
    auto key = minisign::parse_public_key_file(text);
    if (!in || !key)
        return refuse(fmt::format("{}: not a minisign public-key file", key_file));
    if (auto written = seal::write_manifest(bundle, { identifier, key->line() }); !written)
        return refuse(written.error().detail);
    return 0;
}

int run(std::span<char*> const args)
{
    auto const is = [&](std::size_t i, std::string_view text) { return args[i] == text; };
    if (args.size() == 3 && is(0, "-d") && is(1, "-r-"))
        return show_requirement(args[2]);
    if (args.size() == 6 && is(0, "--verify") && is(1, "--deep") && is(2, "--strict") && is(3, "-R"))
        return verify(args[4], args[5]);
    if (args.size() == 4 && is(0, "--seal"))
        return seal_bundle(args[1], args[2], args[3]);
    return usage();
}

} // namespace

int main(int argc, char** argv)
{
    // The caller shows the reason for a "no": whatever fails, there is one.
    try {
        return run({ argv + 1, static_cast<std::size_t>(argc > 0 ? argc - 1 : 0) });
    } catch (std::exception const& error) {
        return refuse(error.what());
    } catch (...) {
        return refuse("an unknown error ended the check");
    }
}
