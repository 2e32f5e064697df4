// quenderly_context_gen: the build step that turns app_config/ and web/ into generated C++.
//
//   quenderly_context_gen config --app-config DIR --cpp OUT.cpp --platform linux-x86_64
//   quenderly_context_gen content --web DIR --cpp OUT.cpp --blob OUT.bin --cache DIR
//                                 --function NAME [--quality 0..11]
#include <cstdio>
#include <map>
#include <regex>
#include <string>

#include "config_gen.h"
#include "content_gen.h"
#include "emit.h"

using namespace quenderly::context_gen;

namespace {

// Starts at 2 because argv[1] names the step. "--cpp out.cpp" is stored as "cpp" with the value
// "out.cpp"; if a name is repeated, the last value wins.
std::map<std::string, std::string> read_options(int argc, char** argv)
{
    std::map<std::string, std::string> options;
    for (int i = 2; i < argc; i += 2) {
        std::string const name = argv[i];
        // A name at the very end has no value and is refused here, which also keeps argv[i + 1] in
        // range.
        if (!name.starts_with("--") || i + 1 >= argc)
            fault("expected --name value pairs, got \"{}\"", name);
        options[name.substr(2)] = argv[i + 1];
    }
    return options;
}

// Removes the option it returns. Whatever is left once a step has taken its own options is
// therefore unknown to that step, which is how run() finds misspelt names.
std::string take(std::map<std::string, std::string>& options, std::string const& name)
{
    auto const found = options.find(name);
    if (found == options.end())
        fault("--{} is required", name);
    auto value = found->second;
    options.erase(found);
    return value;
}

// Options are taken and checked before a generator is called, so a wrong command line fails before
// an output is written.
void run(int argc, char** argv)
{
    if (argc < 2)
        fault("usage: quenderly_context_gen config|content --option value ...");
    std::string const step = argv[1];
    auto options = read_options(argc, argv);
    if (step == "config") {
        ConfigOptions config;
        config.app_config = take(options, "app-config");
        config.cpp = take(options, "cpp");
        config.update_platform = take(options, "platform");
        if (!options.empty())
            fault("unknown option --{}", options.begin()->first);
        generate_config(config);
    } else if (step == "content") {
        ContentOptions content;
        content.web = take(options, "web");
        content.cpp = take(options, "cpp");
        content.blob = take(options, "blob");
        content.cache = take(options, "cache");
        content.function = take(options, "function");
        // The name is pasted into the generated C++ and into an assembler symbol, so the whole of
        // it must match.
        if (!std::regex_match(content.function, std::regex("[a-z_][a-z0-9_]*")))
            fault("--function must be a lower-case C++ identifier");
        // Without this option the default in ContentOptions stays.
        if (options.contains("quality")) {
            auto const quality = take(options, "quality");
            // The pattern admits 0 to 9, 10 and 11 and refuses "12" or "07", so std::stoi gets a
            // number it can convert.
            if (!std::regex_match(quality, std::regex("[0-9]|1[01]")))
                fault("--quality must be 0 to 11");
            content.quality = std::stoi(quality);
        }
        if (!options.empty())
            fault("unknown option --{}", options.begin()->first);
        generate_content(content);
    } else {
        fault("unknown step \"{}\"", step);
    }
}

} // namespace

// A thrown error becomes one line on stderr and exit status 1, which makes the build step fail.
int main(int argc, char** argv)
{
    try {
        run(argc, argv);
        return 0;
    } catch (std::exception const& error) {
        // Our own faults, and filesystem errors from the standard library.
        std::fprintf(stderr, "quenderly_context_gen: %s\n", error.what());
    }
    return 1;
}
