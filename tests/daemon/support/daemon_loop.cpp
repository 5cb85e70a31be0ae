#include "daemon/support/daemon_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/events_once.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_select_loop.h"
#include "utils/core/cl_thread.h"
#include "utils/core/cl_timer.h"

namespace hmtest {

void daemon_loop_setup()
{
    static bool once = (hm_thread_set_threaded(1), events_init_once(), cl_select_init_threadedness(),
                        cl_timer2_init(-1, 0), true);
    (void)once;
}

void daemon_loop_run()
{
    using namespace std::chrono_literals;
    std::atomic<bool> done{false};
    std::thread guard([&] {
        for (int i = 0; i < 3000 && !done; i++)
            std::this_thread::sleep_for(10ms);
        if (!done) {
            ADD_FAILURE() << "the loop did not stop";
            cl_select_stop(nullptr, nullptr);
            cl_select_wakeup();
        }
    });
    cl_select_loop();
    done = true;
    guard.join();
}

void daemon_loop_teardown() { cl_select_drop_fd_user("select wakeup"); }

} // namespace hmtest
