// The browser sign-in's application state: at most one attempt at a time, shared by the start
// screen's commands on the main thread and the attempt's waiting thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/result.h"
#include "sign_in/sign_in.h"
#include "url/url.h"

namespace quenderly::framework {
class App;
}

namespace quenderly::device_key {
class DeviceKey;
}

namespace quenderly::sign_in {

// Raised to end an attempt. The flag's identity also names the attempt: the waiting thread's
// result counts only while the attempt in SignIn holds the very same flag.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct Attempt {
    std::optional<Exchange> exchange;  // set once the browser handed the code over
    CancelFlag cancelled;
};

class SignIn {
public:
    SignIn() = default;
    // Raises every attempt's flag and waits for the waiting threads, which stop within one
    // idle pass or one connection's budget.
    ~SignIn();
    SignIn(SignIn const&) = delete;
    SignIn& operator=(SignIn const&) = delete;

    // Cancels any earlier attempt, then starts a new one for the Vantrel: a loopback listener
    // and a thread that waits on it for the browser. Gives the browser sign-in page to open.
    // Errors: "Can't wait for the browser: <why>", or the URL parser's text. Main thread.
    Result<url::URL> begin(framework::App const& app, url::URL const& origin_root);

    // Ends the attempt, if any, with any exchange it held. Any thread.
    void cancel();

    // Whether no attempt is in progress. Any thread.
    bool idle();

    // The waiting thread's result, delivered on the main thread: kept only when `flag` is still
    // the current attempt's; then the main window shows the start screen's exchange step.
    void handed_over(framework::App const& app, CancelFlag const& flag, Exchange exchange);

    // The handed-over exchange, once: taking it finishes the attempt. None while the browser
    // has not come back. Any thread.
    std::optional<Exchange> take_exchange();

private:
    struct Waiter {
        CancelFlag cancelled;
        std::shared_ptr<std::atomic<bool>> finished;
        std::jthread thread;
    };

    void keep_waiter(Waiter waiter);

    std::mutex m_mutex;  // guards m_attempt only; never held while a socket or key is used
    std::optional<Attempt> m_attempt;

    std::mutex m_waiters_mutex;
    std::vector<Waiter> m_waiters;  // finished ones are joined when the next attempt begins
};

// The device key the computer link holds, loaded by the first caller in the run (which may wait
// for the key store); null when it cannot be loaded, which is reported once and never retried.
// Any thread.
std::shared_ptr<device_key::DeviceKey const> shared_device_key(framework::App const& app);

} // namespace quenderly::sign_in
