// A child for the process tests. The first argument chooses what it does:
//   report            prints what it was given: "env <entry>" lines, "cwd", "fd" per open
//                     descriptor, "blocked" and "ignored" signal masks, "session", "group",
//                     "pid" and "tty" (whether /dev/tty opens)
//   grandchild-wait   starts a grandchild in its group, prints "grandchild <pid>", then waits
//   grandchild-exit   the same, then exits at once
//   hang              prints "x" and waits for ever
//   flood <n>         prints n bytes of "y"
//   echo              copies standard input to standard output
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

extern char** environ;

namespace {

void report()
{
    for (char** entry = environ; *entry; ++entry)
        std::printf("env %s\n", *entry);
    char cwd[4096];
    std::printf("cwd %s\n", ::getcwd(cwd, sizeof cwd) ? cwd : "?");
    DIR* fds = ::opendir("/proc/self/fd");
    while (auto* item = ::readdir(fds)) {
        if (item->d_name[0] != '.' && std::atoi(item->d_name) != ::dirfd(fds))
            std::printf("fd %s\n", item->d_name);
    }
    ::closedir(fds);
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("SigBlk:"))
            std::printf("blocked %s\n", line.substr(line.find_first_not_of(" \t", 7)).c_str());
        if (line.starts_with("SigIgn:"))
            std::printf("ignored %s\n", line.substr(line.find_first_not_of(" \t", 7)).c_str());
    }
    std::printf("session %d\ngroup %d\npid %d\n", ::getsid(0), ::getpgrp(), ::getpid());
    int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY);
    std::printf("tty %s\n", tty >= 0 ? "yes" : "no");
}

pid_t start_grandchild()
{
    pid_t pid = ::fork();
    if (pid == 0) {
        for (;;)
            ::pause();
    }
    std::printf("grandchild %d\n", pid);
    std::fflush(stdout);
    return pid;
}

} // namespace

int main(int argc, char** argv)
{
    std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "report") {
        report();
    } else if (mode == "grandchild-wait" || mode == "grandchild-exit") {
        start_grandchild();
        if (mode == "grandchild-exit")
            return 0;
        for (;;)
            ::pause();
    } else if (mode == "hang") {
        std::printf("x");
        std::fflush(stdout);
        for (;;)
            ::pause();
    } else if (mode == "flood" && argc > 2) {
        std::string bytes(std::strtoul(argv[2], nullptr, 10), 'y');
        std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    } else if (mode == "echo") {
        char buffer[4096];
        ssize_t got;
        while ((got = ::read(0, buffer, sizeof buffer)) > 0)
        {
            std::fwrite(buffer, 1, static_cast<std::size_t>(got), stdout);
            std::fflush(stdout);
        }
    } else {
        return 2;
    }
    return 0;
}
