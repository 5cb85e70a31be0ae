#include "utils/core/hm_exit_hook.h"

#include <atomic>

namespace {
std::atomic<hm_exit_hook_fn> exit_hook{nullptr};
} // namespace

void hm_set_exit_hook(hm_exit_hook_fn fn) { exit_hook.store(fn, std::memory_order_release); }

void hm_exit_hook_call(int code, const char *what)
{
    hm_exit_hook_fn fn = exit_hook.load(std::memory_order_acquire);
    if (fn != nullptr)
        fn(code, what);
}
