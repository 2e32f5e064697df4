#include "runtime/runtime.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <openssl/crypto.h>

#include "common/diag.h"
#include "runtime/io_context.h"

namespace quenderly::runtime {

namespace asio = boost::asio;

struct Runtime::Impl {
    explicit Impl(unsigned workers, unsigned blocking_threads)
        : io(static_cast<int>(workers))
        , work(asio::make_work_guard(io))
        , pool(blocking_threads)
    {
    }

    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::vector<std::thread> workers;

    asio::thread_pool pool;
    std::mutex pool_mutex;
    bool pool_closed { false };  // under pool_mutex
};

namespace {

void report_failed_task(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (std::exception const& error) {
        diag::print("a task failed: {}", error.what());
    } catch (...) {
        diag::line("a task failed with an unknown exception");
    }
}

// A task that throws (out of memory, say) is reported and dropped; the worker goes on with the
// next one. io_context::run may be called again after an exception left it.
void run_reporting_failures(asio::io_context& io)
{
    for (;;) {
        try {
            io.run();
            return;
        } catch (...) {
            report_failed_task(std::current_exception());
        }
    }
}

} // namespace

unsigned Runtime::default_workers()
{
    return std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
}

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : m_impl(std::make_unique<Impl>(std::max(workers, 1u), std::max(blocking_threads, 1u)))
{
    for (unsigned i = 0; i < std::max(workers, 1u); ++i)
        m_impl->workers.emplace_back([this] { run_reporting_failures(m_impl->io); });
}

Runtime::~Runtime()
{
    m_impl->work.reset();
    m_impl->io.stop();
    // Blocking work already handed over still runs: a task waiting in run_blocking gets its
    // answer and can finish, so joining the workers below cannot hang on it.
    {
        std::lock_guard lock(m_impl->pool_mutex);
        m_impl->pool_closed = true;
    }
    m_impl->pool.join();
    for (auto& worker : m_impl->workers)
        worker.join();
}

void Runtime::spawn(std::function<void()> task)
{
    asio::post(m_impl->io, std::move(task));
}

void Runtime::spawn_blocking(std::function<void()> work)
{
    {
        std::lock_guard lock(m_impl->pool_mutex);
        if (!m_impl->pool_closed) {
            asio::post(m_impl->pool, [work = std::move(work)] {
                try {
                    work();
                } catch (...) {
                    report_failed_task(std::current_exception());
                }
            });
            return;
        }
    }
    work();
}

Runtime& global()
{
    // Its threads do TLS. OpenSSL frees a thread's state as the thread ends, but not once its
    // own clean-up at exit has run; exit runs clean-ups last registered first, so OpenSSL's is
    // registered before this runtime's destructor, which joins the threads. (With no option
    // asked, OPENSSL_init_crypto returns before registering anything.)
    [[maybe_unused]] static bool const tls_cleanup_after_runtime = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;
    static Runtime runtime;
    return runtime;
}

asio::io_context& RuntimeAccess::io_context(Runtime& runtime)
{
    return runtime.m_impl->io;
}

} // namespace quenderly::runtime
