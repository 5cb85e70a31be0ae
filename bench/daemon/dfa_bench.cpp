// The file-assist link under a slow hxfiled: 100 writes of one path while
// each confirmation takes 50 ms. Counters: transfers to hxfiled and whether
// the last transfer carried the newest contents (1) or not (0).
#include <benchmark/benchmark.h>

#include <stdint.h>
#include <string.h>
#include <sys/select.h>

#include <string>

#include "daemon/hxcored.h"
#include "dfa/dfa.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_select_loop.h"
#include "utils/core/cl_thread.h"
#include "utd/cl_utd_msg.h"
#include "utd/cld_utd_srv.h"
#include "utils/core/cl_timer.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"

namespace {

cl_event_queue *dfa_q;
int transfers;
std::string last_sent;
bool idle_after_reply;

void confirm(const char *, void *)
{
    auto *m = new cl_utd_reply_event{nullptr, 0, cl_utd_reply_msg_create("FILE_SAVE_REPLY", 0)};
    cl_enqueue_event(dfa_q, cl_create_event(CL_UTD_REPLY_EVENT, m, [](void *p) {
                         auto *r = static_cast<cl_utd_reply_event *>(p);
                         cl_utd_msg_free(&r->reply);
                         delete r;
                     }));
    idle_after_reply = true;
}

int start(const char *, const char *, cl_event_queue *q, int)
{
    dfa_q = q;
    auto *s = new cl_utd_status_event{CL_UTD_STATUS_INITIALIZED, 0, nullptr};
    cl_enqueue_event(q, cl_create_event(CL_UTD_STATUS_EVENT, s, [](void *p) {
                         delete static_cast<cl_utd_status_event *>(p);
                     }));
    return 0;
}

int send(const char *, const char *, yo *, const void *data, size_t len, int, void (*release)(void *),
         void *release_arg)
{
    transfers++;
    last_sent.assign(static_cast<const char *>(data), len);
    if (release != nullptr)
        release(release_arg);
    idle_after_reply = false;
    cl_timer2_start("bench hxfiled", 50000, confirm, nullptr); // 50 ms per file
    return 0;
}

int stop_loop(cl_chain *chain, void *, int *, uint32_t)
{
    cl_delete_chain(chain);
    return 0;
}

// Stops the loop once nothing is queued or in flight.
void check_done(const char *, void *)
{
    if (dfa_queued_count() == 0 && !dfa_in_flight() && idle_after_reply)
        cl_select_stop(nullptr, nullptr);
    else
        cl_timer2_start("bench check", 10000, check_done, nullptr);
}

void BM_DfaHundredWritesOfOnePath(benchmark::State &state)
{
    hm_thread_set_threaded(1);
    static bool once = (cl_event_init(), cl_select_init_threadedness(), cl_timer2_init(-1, 0), true);
    (void)once;
    cld_hooks = cld_hooks_t{};
    cld_hooks.utd_srv_start = start;
    cld_hooks.utd_srv_send = send;
    int final_ok = 0;
    for (auto _ : state) {
        dfa_reset();
        dfa_init();
        transfers = 0;
        idle_after_reply = false;
        cl_chain *c = cl_create_chain("start");
        cl_chain_add_link(c, "hxfiled", dfa_start, nullptr, nullptr);
        cl_chain_start(c, stop_loop, nullptr);
        while (cl_deliver_events() != 0) { // hxfiled reports itself up
        }
        std::string last;
        for (int i = 0; i < 100; i++) {
            last = "contents " + std::to_string(i);
            void *d = hm_alloc(last.size());
            memcpy(d, last.data(), last.size());
            dfa_write("/var/tmp/bench_dfa_file", d, (int)last.size(), 0100600);
            // Writes arrive over time, a few per confirmation period.
            if (i % 10 == 9) {
                struct timeval tv = {0, 10000};
                select(0, nullptr, nullptr, nullptr, &tv);
                cl_timer2_check(&tv); // confirmations due meanwhile
                while (cl_deliver_events() != 0) {
                }
            }
        }
        cl_timer2_start("bench check", 10000, check_done, nullptr);
        cl_select_loop();
        final_ok = last_sent == last ? 1 : 0;
    }
    state.counters["transfers"] = transfers;
    state.counters["final_is_newest"] = final_ok;
    dfa_reset();
    cld_hooks = cld_hooks_t{};
}
BENCHMARK(BM_DfaHundredWritesOfOnePath)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
