// vantrel-server: parses the command line and runs the server until SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <pthread.h>
#include <string>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include "server/options.h"

namespace {

using namespace quenderly;

int complain(std::string_view text)
{
    fmt::print(stderr, "vantrel-server: {}\n", text);
    return 2;
}

// One line from standard input; on a terminal without echo, after a prompt.
std::optional<std::string> read_password()
{
    bool terminal = ::isatty(STDIN_FILENO) == 1;
    termios saved {};
    if (terminal && ::tcgetattr(STDIN_FILENO, &saved) == 0) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        fmt::print(stderr, "Password: ");
    }
    std::string line;
    bool got = static_cast<bool>(std::getline(std::cin, line));
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        fmt::print(stderr, "\n");
    }
    if (!got)
        return std::nullopt;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

int serve(server::Settings settings)
{
    // Block the stop signals before any thread starts, so only sigwait below receives them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    auto host = settings.public_host();
    auto started = server::Server::start(std::move(settings));
    if (!started)
        return complain(started.error().detail);
    auto& running = **started;
    if (!running.ca_file().empty())
        fmt::print(stderr, "vantrel-server: certificates from the CA in {}\n", running.ca_file().string());
    auto shown_address = running.address().find(':') == std::string::npos ? running.address() : "[" + running.address() + "]";
    // The public address a browser opens: the port is part of it unless it is the default one.
    auto public_address = running.port() == 443 ? host : fmt::format("{}:{}", host, running.port());
    // The one line on standard output: scripts wait for it to know the server is up.
    fmt::print("vantrel-server: listening on https://{}:{} as https://{}\n", shown_address, running.port(), public_address);
    std::fflush(stdout);

    int received = 0;
    sigwait(&stop_signals, &received);
    fmt::print(stderr, "vantrel-server: stopping ({})\n", received == SIGTERM ? "SIGTERM" : "SIGINT");
    running.stop();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    auto command = server::parse_command_line(std::span<char const* const>(argv + 1, static_cast<std::size_t>(argc - 1)));
    if (!command)
        return complain(command.error().detail);

    if (std::holds_alternative<server::ShowHelp>(*command)) {
        fmt::print("{}", server::usage());
        return 0;
    }
    if (auto* add = std::get_if<server::AddUser>(&*command)) {
        auto password = read_password();
        if (!password)
            return complain("no password on standard input");
        auto added = server::add_user(add->data_dir, add->name, *password);
        if (!added)
            return complain(added.error().detail);
        fmt::print(stderr, "vantrel-server: added {}\n", add->name);
        return 0;
    }
    return serve(std::move(std::get<server::Serve>(*command).settings));
}
