// Membership protocol costs: processing one heartbeat on the coordinator of
// a formed cluster (which runs the coordinator step over every member),
// with the log at level 3 and at level 5 (the member table), and the
// alignment removal loop on random asymmetric views and on its worst case.
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cm2/cm2.h"
#include "gmsg/gmsg.h"
#include "quorum/quorum.h"
#include "utils/core/cl_event.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"

namespace {

uint64_t now_usec = 1000000000ull;
int n_sends;
int q_send(const uint32_t *, uint32_t, const void *, uint32_t, cl_clogh *) { return ++n_sends, 0; }
void q_bind(cl_event_queue *, cl_clogh *) {}
void q_unbind(cl_clogh *) {}
void q_start(const char *, int32_t, uint32_t) {}
void q_stop(const char *, int32_t, int) {}
void q_now(tsb *t) { *t = tsb{0, now_usec / kepd_tick_usec()}; }
int q_update(uint64_t, uint64_t, int *ok) { return *ok = 1, 0; }
int q_disarm() { return 0; }
void q_void() {}
uint32_t q_resolve(cl_list2 *, uint32_t, uint32_t, int, const char *, cl_clogh *) { return CL_QUORUM_SATISFIED; }
void q_log(cl_clogh *) {}
void q_halting(uint32_t, cl_clogh *) {}
void q_halt(int) {}
uint32_t q_site() { return CM2_SITE_UNKNOWN; }
const cm2_env quiet = {q_send, q_bind,  q_unbind, q_start, q_stop, q_now,    q_update, q_disarm,
                       q_void, q_resolve, q_log,  q_log,   q_log,  q_halting, q_halt,  q_halt, q_site};

void discard(void *, int, int, int, const char *, va_list) {}

void set_log_level(int level)
{
    static cl_clog_output out;
    cl_clog_output_setup(&out, nullptr, nullptr, discard);
    cl_clog_set_global_output(&out);
    clog_global_max_level = level;
}

void put(uint8_t *b, uint32_t off, uint32_t v) { cm2_hb_set(b, off, v); }

// An echo of the local heartbeat from `sender`, as a received request.
gmsg_request *echo(uint32_t sender)
{
    uint32_t len = 0;
    const uint8_t *l = cm2_local_heartbeat(&len);
    auto *req = static_cast<gmsg_request *>(hm_malloc(sizeof(gmsg_request)));
    std::memset(req, 0, sizeof(*req));
    auto *d = static_cast<uint8_t *>(hm_malloc(len));
    std::memcpy(d, l, len);
    put(d, CM2_HB_SENDER, sender);
    req->sender = sender;
    req->data = d;
    req->data_length = len;
    return req;
}

gmsg_request *own(uint32_t sender, uint32_t n)
{
    gmsg_request *r = echo(sender);
    auto *d = static_cast<uint8_t *>(r->data);
    put(d, CM2_HB_STATE, CM2_ALIGNING);
    put(d, CM2_HB_COORDINATOR, sender);
    put(d, CM2_HB_INCARNATION, 0);
    uint32_t L = cm2_hb_get(d, CM2_HB_ACTIVE_MASK_LENGTH);
    std::memset(d + 84, 0, 2 * L);
    d[84 + sender / 8] |= uint8_t(1u << (sender % 8));
    d[84 + L + sender / 8] |= uint8_t(1u << (sender % 8));
    (void)n;
    return r;
}

void form(uint32_t n)
{
    static bool events = false;
    if (!events) {
        cl_event_init();
        events = true;
    }
    cm2_set_env(&quiet);
    cl_quorum_init(nullptr);
    cl_cm2_init(nullptr);
    yo *map = yo_map_create();
    yo_map_set(map, "member_timeout", yo_string_create("10"));
    yo *list = yo_list_create();
    for (uint32_t id = 1; id <= n; id++) {
        yo *m = yo_map_create();
        yo_map_set(m, "name", yo_string_create(("n" + std::to_string(id)).c_str()));
        yo_map_set(m, "id", yo_string_create(std::to_string(id).c_str()));
        yo_list_append(list, m);
    }
    yo_map_set(map, "members", list);
    cl_cm2_configure(map, 1, nullptr);
    yo_delete(&map);
    cl_cm2_start(nullptr);
    for (uint32_t id = 2; id <= n; id++) {
        cm2_receive(own(id, n), nullptr);
        cm2_receive(own(id, n), nullptr);
    }
    for (int round = 0; round < 40 && cm2_local_state() != CM2_STABLE; round++)
        for (uint32_t id = 2; id <= n; id++)
            cm2_receive(echo(id), nullptr);
}

void BM_ProcessHeartbeat(benchmark::State &state)
{
    uint32_t n = uint32_t(state.range(0));
    set_log_level(0);
    form(n);
    if (cm2_local_state() != CM2_STABLE) {
        state.SkipWithError("did not form");
        return;
    }
    set_log_level(int(state.range(1)));
    uint32_t next = 2;
    for (auto _ : state) {
        cm2_receive(echo(next), nullptr);
        next = next == n ? 2 : next + 1;
    }
    set_log_level(0);
    cl_cm2_cleanup(nullptr);
    cl_quorum_shutdown(nullptr);
    cm2_set_env(nullptr);
}
BENCHMARK(BM_ProcessHeartbeat)->ArgsProduct({{8, 32, 64}, {3, 5}});

std::vector<cm2_align_member> random_views(uint32_t n, std::mt19937 &rng)
{
    std::vector<cm2_align_member> v;
    uint32_t L = (n + 8) / 8;
    for (uint32_t a = 1; a <= n; a++) {
        cm2_align_member m{a, std::vector<uint8_t>(L, 0), false, 0, false};
        for (uint32_t b = 1; b <= n; b++)
            if (a == b || a == 1 || rng() % 16 != 0)
                m.peer_members[b / 8] |= uint8_t(1u << (b % 8));
        v.push_back(m);
    }
    return v;
}

// Everybody but the local node lacks one other member: a removal per pass.
std::vector<cm2_align_member> worst_views(uint32_t n)
{
    std::vector<cm2_align_member> v;
    uint32_t L = (n + 8) / 8;
    for (uint32_t a = 1; a <= n; a++) {
        cm2_align_member m{a, std::vector<uint8_t>(L, 0), false, 0, false};
        for (uint32_t b = 1; b <= n; b++)
            if (a == 1 || b != (a % n) + 1 || b == 1)
                m.peer_members[b / 8] |= uint8_t(1u << (b % 8));
        v.push_back(m);
    }
    return v;
}

void BM_FindAlignable(benchmark::State &state)
{
    set_log_level(0);
    uint32_t n = uint32_t(state.range(0));
    std::mt19937 rng(42);
    for (auto _ : state) {
        state.PauseTiming();
        auto v = state.range(1) ? worst_views(n) : random_views(n, rng);
        std::vector<uint8_t> out;
        state.ResumeTiming();
        benchmark::DoNotOptimize(cm2_find_alignable_membership(1, v, &out, nullptr));
    }
}
BENCHMARK(BM_FindAlignable)->ArgsProduct({{8, 64}, {0, 1}})->Unit(benchmark::kMicrosecond);

} // namespace


