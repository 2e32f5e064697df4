// Internal: marks data that one thread hands to the main thread through GLib. GLib is not built
// with ThreadSanitizer, so the sanitizer cannot see the ordering its sources give; these marks
// tell it, in sanitizer builds only.
#pragma once

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace quenderly::framework::detail {

// On the handing thread, once the data is complete and before GLib takes it.
inline void hand_off(void* data)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_release(data);
#else
    (void)data;
#endif
}

// On the main thread, before the data is used.
inline void take_over(void* data)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(data);
#else
    (void)data;
#endif
}

} // namespace quenderly::framework::detail
