/*
 * Collects a descriptor's bytes in a loop: test what has been gathered, wait in poll, then append
 * one chunk. The deadline is an absolute instant, so interrupted or repeated waits do not extend
 * it. Whatever ends the loop, the bytes gathered so far are returned with the reason.
 */
#include "process/process.h"

#include <algorithm>
#include <array>
#include <cerrno>

#include <poll.h>
#include <unistd.h>

namespace quenderly::process {

namespace {

int poll_timeout(std::optional<Instant> deadline)
{
    if (!deadline)
        return -1;
    // Rounded up, so 0.4 ms left waits 1 ms rather than spinning on 0. A passed deadline gives 0,
    // which still polls once; a distant one is cut to an hour and the caller's loop waits again.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60 * 60 * 1000));
}

} // namespace

Ready wait_readable(int fd, int stop, std::optional<Instant> deadline)
{
    std::array<pollfd, 2> watched { pollfd { fd, POLLIN, 0 }, pollfd { stop, POLLIN, 0 } };
    nfds_t count = stop >= 0 ? 2 : 1;
    for (;;) {
        int timeout = poll_timeout(deadline);
        int ready = ::poll(watched.data(), count, timeout);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return Ready::Failed;
        }
        // Tested first, so stop wins when both descriptors are ready.
        if (count == 2 && watched[1].revents != 0)
            return Ready::Stopped;
        // Hang-up and error flags count too; the following read tells which it was.
        if (watched[0].revents != 0)
            return Ready::Data;
        // poll rounds to whole milliseconds and may return a little early.
        if (deadline && std::chrono::steady_clock::now() >= *deadline)
            return Ready::TimedOut;
    }
}

Output read(int fd, std::optional<Instant> deadline, std::size_t cap, std::function<bool(std::string_view)> const& finished, int stop)
{
    Output output;
    std::array<char, 8192> buffer {};
    for (;;) {
        // Runs before the first read, on empty bytes, and ahead of the cap test.
        if (finished && finished(output.bytes)) {
            output.end = ReadEnd::Finished;
            return output;
        }
        if (output.bytes.size() > cap) {
            output.end = ReadEnd::TooLong;
            return output;
        }
        switch (wait_readable(fd, stop, deadline)) {
        case Ready::Data:
            break;
        case Ready::TimedOut:
            output.end = ReadEnd::TimedOut;
            return output;
        case Ready::Stopped:
            output.end = ReadEnd::Stopped;
            return output;
        case Ready::Failed:
            output.end = ReadEnd::Failed;
            return output;
        }
        // Never read past one byte over the cap, so a flood costs no more than the cap.
        auto room = cap - output.bytes.size();
        // With cap 10 and 4 bytes held, room is 6 and up to 7 are requested; an 11th byte means
        // TooLong on the next pass.
        auto wanted = room < buffer.size() ? room + 1 : buffer.size();
        auto got = ::read(fd, buffer.data(), wanted);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            output.end = ReadEnd::Failed;
            return output;
        }
        if (got == 0) {
            output.end = ReadEnd::EndOfFile;
            return output;
        }
        output.bytes.append(buffer.data(), static_cast<std::size_t>(got));
    }
}

} // namespace quenderly::process
