// Feeds arbitrary datagrams to the receive path of a configured, started
// membership module (local member 1 of 1..4, id 9 configured too so that
// masks are two bytes long), interleaved with timer pops and quorum
// answers. Nothing may crash, leak, read outside the datagram, or reach
// an assertion or a fatal stop.
//
// Input: records of [op, arg, len, bytes...]: op % 4 == 0 or 1 delivers
// `len` bytes as a heartbeat from member arg % 10; 2 pops timer arg % 9
// (index: member); 3 answers quorum with one of the states 1..6 that the
// quorum module reports with a sequence, and the current lock sequence.
#include <cstdint>
#include <cstring>
#include <string>

#include "cm2/cm2.h"
#include "gmsg/gmsg.h"
#include "quorum/quorum.h"
#include "utils/core/cl_event.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"

namespace {

uint64_t now_usec = 1000000000ull;
int q_send(const uint32_t *, uint32_t, const void *, uint32_t, cl_clogh *) { return 0; }
void q_bind(cl_event_queue *, cl_clogh *) {}
void q_unbind(cl_clogh *) {}
void q_start(const char *, int32_t, uint32_t) {}
void q_stop(const char *, int32_t, int) {}
void q_now(tsb *t) { *t = tsb{0, (now_usec += 10000) / kepd_tick_usec()}; }
int q_update(uint64_t, uint64_t, int *ok) { return *ok = 1, 0; }
int q_disarm() { return 0; }
void q_void() {}
uint32_t answer = CL_QUORUM_SATISFIED;
uint32_t q_resolve(cl_list2 *, uint32_t, uint32_t, int, const char *, cl_clogh *) { return answer; }
void q_log(cl_clogh *) {}
void q_halting(uint32_t, cl_clogh *) {}
void q_halt(int) {}
uint32_t q_site() { return CM2_SITE_UNKNOWN; }
const cm2_env quiet = {q_send, q_bind,  q_unbind, q_start, q_stop, q_now,    q_update, q_disarm,
                       q_void, q_resolve, q_log,  q_log,   q_log,  q_halting, q_halt,  q_halt, q_site};

const char *const timers[9] = {"cm2 heartbeat", "cm2 member",  "cm2 health", "cm2 align", "cm2 aligned",
                               "cm2 quiesce",   "cm2 safety",  "cm2 sequence update", "cm2 heartbeat"};

void setup()
{
    cm2_set_env(&quiet);
    cl_quorum_init(nullptr);
    cl_cm2_init(nullptr);
    yo *map = yo_map_create();
    yo_map_set(map, "member_timeout", yo_string_create("10"));
    yo *list = yo_list_create();
    for (uint32_t id : {1u, 2u, 3u, 4u, 9u}) {
        yo *m = yo_map_create();
        yo_map_set(m, "name", yo_string_create(("n" + std::to_string(id)).c_str()));
        yo_map_set(m, "id", yo_string_create(std::to_string(id).c_str()));
        yo_list_append(list, m);
    }
    yo_map_set(map, "members", list);
    cl_cm2_configure(map, 1, nullptr);
    yo_delete(&map);
    cl_cm2_start(nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool events = false;
    if (!events) {
        cl_event_init();
        events = true;
    }
    setup();
    size_t at = 0;
    while (at + 3 <= size) {
        uint8_t op = data[at] % 4, arg = data[at + 1], len = data[at + 2];
        at += 3;
        if (op <= 1) {
            size_t n = len < size - at ? len : size - at;
            auto *req = static_cast<gmsg_request *>(hm_malloc(sizeof(gmsg_request)));
            std::memset(req, 0, sizeof(*req));
            req->sender = arg % 10;
            req->data = hm_malloc(n ? n : 1);
            if (n)
                std::memcpy(req->data, data + at, n);
            req->data_length = uint32_t(n);
            at += n;
            cm2_receive(req, nullptr);
        } else if (op == 2) {
            uint32_t t = arg % 9;
            if (t == 6 || t == 5)
                continue; // exits and quiescence checks are the device's side
            cm2_timer_pop(timers[t], (t == 1 || t == 2) ? arg % 5 : 0, nullptr);
        } else {
            uint32_t len_word = 0;
            const uint8_t *hb = cm2_local_heartbeat(&len_word);
            uint32_t seq = hb ? cm2_hb_get(hb, CM2_HB_LOCK_SEQUENCE) : 0;
            uint32_t st = 1 + arg % 6; // the states the quorum module reports with a sequence
            answer = st;
            cm2_quorum_event(st, seq, nullptr);
        }
        if (cl_cm2_is_shutdown_completed())
            break;
    }
    cl_cm2_cleanup(nullptr);
    cl_quorum_shutdown(nullptr);
    return 0;
}
