// A stand-in for the computer service. Options, then a mode:
//   --log <file>        appends every line it reads to the file, and "pid <n>" at the start
//   --emit <file>       writes the file's bytes to standard output at the start
//   --errors <file>     writes the file's bytes to standard error at the start
//   --close-output      closes standard output after that
//   --grandchild        starts a process in its group that waits for ever ("grandchild <n>")
//   --wait-for <file>   reads nothing until the file exists
//   --sip <n> <file>    reads n bytes of its input ("sipped <n>"), then nothing until the file exists
// Modes:
//   exit <code>         ends at once
//   serve               answers lines until the end of its input, then ends: {"t":"exit"} ends it;
//                       a call line answers by its body: "reply" (lines written as they stand),
//                       "hold" (no answer), "exit" (ends without an answer), "size" (a body text
//                       of that many bytes), else the body itself with status 200
//   linger              reads until the end of its input, then waits for ever
//   deaf                never reads; waits for ever
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/write_all.h"

namespace {

std::string g_log;

void log(std::string const& line)
{
    if (g_log.empty())
        return;
    int fd = ::open(g_log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

void wait_for(char const* file)
{
    while (::access(file, F_OK) != 0)
        ::usleep(1000);
}

void write_or_exit(int fd, std::string_view bytes)
{
    if (!quenderly::write_all(fd, bytes))
        std::exit(3);
}

std::string contents(char const* path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

[[noreturn]] void wait_for_ever()
{
    for (;;)
        ::pause();
}

void answer(nlohmann::json const& call)
{
    auto const& body = call.contains("body") ? call["body"] : nlohmann::json();
    if (body.is_object() && body.contains("reply")) {
        for (auto const& line : body["reply"])
            write_or_exit(1, line.get<std::string>() + "\n");
        return;
    }
    if (body.is_object() && body.contains("hold"))
        return;
    if (body.is_object() && body.contains("exit"))
        std::exit(0);
    nlohmann::json called { { "t", "called" }, { "id", call["id"] }, { "status", 200 } };
    if (body.is_object() && body.contains("size"))
        called["body"] = std::string(body["size"].get<std::size_t>(), 'x');
    else
        called["body"] = body;
    write_or_exit(1, called.dump() + "\n");
}

} // namespace

int main(int argc, char** argv)
{
    int at = 1;
    for (; at < argc && std::string_view(argv[at]).starts_with("--"); ++at) {
        std::string_view option = argv[at];
        if (option == "--log") {
            g_log = argv[++at];
            log("pid " + std::to_string(::getpid()));
        } else if (option == "--emit") {
            write_or_exit(1, contents(argv[++at]));
        } else if (option == "--errors") {
            write_or_exit(2, contents(argv[++at]));
        } else if (option == "--close-output") {
            ::close(1);
        } else if (option == "--grandchild") {
            pid_t pid = ::fork();
            if (pid == 0)
                wait_for_ever();
            log("grandchild " + std::to_string(pid));
        } else if (option == "--wait-for") {
            wait_for(argv[++at]);
        } else if (option == "--sip") {
            auto left = std::strtoull(argv[++at], nullptr, 10);
            std::string sipped(left, '\0');
            for (std::size_t at_byte = 0; left > 0;) {
                auto got = ::read(0, sipped.data() + at_byte, left);
                if (got <= 0)
                    return 3;
                at_byte += static_cast<std::size_t>(got);
                left -= static_cast<std::size_t>(got);
            }
            log("sipped " + std::to_string(sipped.size()));
            wait_for(argv[++at]);
        }
    }
    std::string_view mode = at < argc ? argv[at] : "";
    if (mode == "exit")
        return at + 1 < argc ? std::atoi(argv[at + 1]) : 0;
    if (mode == "deaf")
        wait_for_ever();
    if (mode != "serve" && mode != "linger")
        return 2;
    for (std::string line; std::getline(std::cin, line);) {
        log(line);
        if (mode != "serve")
            continue;
        auto value = nlohmann::json::parse(line, nullptr, false);
        if (!value.is_object())
            continue;
        if (value.value("t", "") == "exit")
            return 0;
        if (value.value("t", "") == "call")
            answer(value);
    }
    if (mode == "linger")
        wait_for_ever();
    return 0;
}
