#include "support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace quenderly::framework::testing {

PageServer::PageServer(std::string html)
    : m_html(std::move(html))
{
    m_socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    ::listen(m_socket, 16);
    m_thread = std::thread([this] {
        for (;;) {
            int client = ::accept(m_socket, nullptr, nullptr);
            if (client < 0)
                return;
            // Reads the request head, whatever it asks for, then answers with the page.
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                auto got = ::read(client, buffer, sizeof buffer);
                if (got <= 0)
                    break;
                request.append(buffer, static_cast<std::size_t>(got));
            }
            std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\nContent-Length: "
                + std::to_string(m_html.size()) + "\r\n\r\n" + m_html;
            (void)::write(client, response.data(), response.size());
            ::close(client);
        }
    });
}

PageServer::~PageServer()
{
    ::shutdown(m_socket, SHUT_RDWR);
    ::close(m_socket);
    m_thread.join();
}

} // namespace quenderly::framework::testing

// Library leaks that LeakSanitizer sees at exit: font and JavaScript engine caches kept for the
// life of the process.
extern "C" char const* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-6.0.so\n";
}

// The webviews need a display. Without one, the tests run again under a virtual X server, so
// that CTest can start them like any other test.
int main(int argc, char** argv)
{
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing = listing || std::string_view(argv[i]).starts_with("--gtest_list_tests");
    if (!listing && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
        std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        std::vector<char*> args { const_cast<char*>("xvfb-run"), const_cast<char*>("-a"), self.data() };
        for (int i = 1; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execvp("xvfb-run", args.data());
        std::perror("xvfb-run");
        return 1;
    }
    // A virtual X server has only software GL; GTK then draws without it, which also keeps the
    // Mesa driver (whose leaks LeakSanitizer cannot name once it is unloaded) out of the process.
    ::setenv("GDK_DEBUG", "gl-disable", 0);
    // WebKit's web-process sandbox (bubblewrap) works here, as root in a container too, so no
    // sandbox override is set.
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
