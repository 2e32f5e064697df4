// pthread_create defined in the test program comes before the C library's, so std::thread
// reaches it; it refuses when asked to, else hands over to the next definition.
#include "thread_refusal.h"

#include <cerrno>
#include <utility>

#include <dlfcn.h>
#include <pthread.h>

namespace {

thread_local bool t_refuse_next = false;
thread_local bool t_refused = false;

using Create = int (*)(pthread_t*, pthread_attr_t const*, void* (*)(void*), void*);

} // namespace

extern "C" int pthread_create(pthread_t* __restrict thread, pthread_attr_t const* __restrict attributes, void* (*start)(void*),
    void* __restrict argument) noexcept
{
    if (std::exchange(t_refuse_next, false)) {
        t_refused = true;
        return EAGAIN;
    }
    static auto const next = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
    return next(thread, attributes, start, argument);
}

namespace quenderly::computer::testing {

ThreadRefusal::ThreadRefusal()
{
    t_refuse_next = true;
    t_refused = false;
}

ThreadRefusal::~ThreadRefusal()
{
    t_refuse_next = false;
}

bool ThreadRefusal::refused() const
{
    return t_refused;
}

} // namespace quenderly::computer::testing
