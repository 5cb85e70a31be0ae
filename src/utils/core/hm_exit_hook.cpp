#include "utils/core/hm_exit_hook.h"

#include <atomic>

namespace {
std::atomic<hm_exit_hook_fn> exit_hook{nullptr};
// A path that ends the process may go through another (cld_exit ends in
// hm_exit): the hook is called for the first only.
std::atomic<bool> exit_hook_called{false};
} // namespace

void hm_set_exit_hook(hm_exit_hook_fn fn) { exit_hook.store(fn, std::memory_order_release); }

void hm_exit_hook_call(int code, const char *what)
{
    hm_exit_hook_fn fn = exit_hook.load(std::memory_order_acquire);
    if (fn != nullptr && !exit_hook_called.exchange(true, std::memory_order_acq_rel))
        fn(code, what);
}
