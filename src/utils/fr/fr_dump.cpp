// Dumps of the recorder's region: automatic ones after errors (one second
// later, rotating files, at most five in ten minutes) and manual ones.
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <new>

#include "dfa/dfa.h"
#include "utils/core/cl_dlog.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/cl_timer.h"
#include "utils/fr/fr.h"
#include "utils/core/hm_alloc.h"
#include "utils/linux/deadman.h"
#include "utils/core/platform_vars.h"

fr_dump_cntl_t fr_dump_cntl;
void (*fr_manual_dump_completed)(void *key, int result) = nullptr;
int (*fr_time_since_boot)(tsb *now) = cl_kepd_query_current_time;
uint64_t (*fr_tick_usec)(void) = kepd_tick_usec;

#define FR_LOG(cat, level, ...) cl_clog(NULL, (cat), (level), CL_MOD_UTL, __VA_ARGS__)

namespace {

constexpr const char *DUMP_TIMER = "hmfr dump timer";
constexpr int PATH_BUF = 4096;

// Guards the dump control; never held while logging (a log line may ask
// for a dump).
std::mutex fr_dump_mutex;
fr_dump_fns dump_fns;
cl_event_queue *hxcored_dump_evq;
fr_dump_req *hxcored_auto_dump_ev; // waiting for its delay
bool dump_timer_running;

bool recorder_on()
{
    hm_thread_mutex_lock(&log_mutex);
    bool on = fr_cntl.initialized && fr_cntl.config.enabled && !fr_cntl.terminated;
    hm_thread_mutex_unlock(&log_mutex);
    return on;
}

void free_req(void *p) { delete static_cast<fr_dump_req *>(p); }

int slot_path(int slot, char *out, size_t size)
{
    char raw[PATH_BUF];
    snprintf(raw, sizeof raw, "$HMRUN/frdump.%s.%d", fr_dump_cntl.component, slot);
    return expand_platform_vars(raw, out, size);
}

// Next automatic slot from the files on disk: -1 when a path cannot be made.
int fr_load_dump_info()
{
    int best = -1;
    int64_t best_time = 0;
    for (int i = 0; i < FR_DUMP_SLOTS; i++) {
        char path[PATH_BUF];
        if (slot_path(i, path, sizeof path) != 0) {
            FR_LOG(CL_LOG_INTERNAL_ERROR, 1,
                   "Failed to read automatic dump file %s: Error while expanding platform environment variable.\n",
                   path);
            return -1;
        }
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        unsigned char head[FR_HEADER_SIZE];
        ssize_t got = 0;
        while (got < (ssize_t)sizeof head) {
            ssize_t n = read(fd, head + got, sizeof head - (size_t)got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                if (n < 0)
                    got = -1;
                break;
            }
            got += n;
        }
        int err = errno;
        close(fd);
        if (got < 0) {
            FR_LOG(CL_LOG_EXTERNAL_ERROR, 1, "Failed to read automatic dump file %s: %s\n", path, cl_strerror(err));
            continue;
        }
        if (got < (ssize_t)sizeof head) {
            FR_LOG(CL_LOG_EXTERNAL_ERROR, 1, "Failed to read automatic dump file %s: too short\n", path);
            continue;
        }
        if (memcmp(head + offsetof(fr_region, magic), FR_MAGIC, FR_MAGIC_SIZE) != 0) {
            FR_LOG(CL_LOG_EXTERNAL_ERROR, 1, "Failed to read automatic dump file %s: corrupted\n", path);
            continue;
        }
        uint32_t version;
        memcpy(&version, head + offsetof(fr_region, version), sizeof version);
        if (version != FR_VERSION) {
            FR_LOG(CL_LOG_EXTERNAL_ERROR, 1, "Automatic dump file %s has incompatible version\n", path);
            continue;
        }
        int64_t when;
        memcpy(&when, head + offsetof(fr_region, dump_time), sizeof when);
        if (best < 0 || when >= best_time) {
            best = i;
            best_time = when;
        }
    }
    return best < 0 ? 0 : (best + 1) % FR_DUMP_SLOTS;
}

// Writes one dump; the request is freed.
void fr_dump_hxcored(fr_dump_req *req)
{
    FR_LOG(CL_LOG_ACTION, 2, "FR: start dump\n");
    bool automatic = req->type == 1;
    char path[PATH_BUF];
    int slot = 0;
    tsb now{};
    bool ok = false;
    do {
        if (automatic) {
            {
                std::lock_guard<std::mutex> g(fr_dump_mutex);
                slot = fr_dump_cntl.next_slot;
                fr_dump_cntl.scheduled = 0;
            }
            FR_LOG(CL_LOG_ACTION, 3, "Automatic dump is not scheduled now.\n");
            if (slot_path(slot, path, sizeof path) != 0)
                break;
            int rc = fr_time_since_boot(&now);
            if (rc != 0) {
                FR_LOG(CL_LOG_EVENT, 0, "Could not get time since boot: %d\n", rc);
                break;
            }
            int before = slot - FR_AUTO_DUMP_PER_WINDOW;
            if (before < 0)
                before += FR_DUMP_SLOTS;
            uint64_t hi = fr_dump_cntl.history_hi[before], low = fr_dump_cntl.history_low[before];
            if (hi != 0 || low != 0) {
                tsb since = tsb_sub(now, tsb{hi, low});
                uint64_t tick = fr_tick_usec();
                if (since.tsb_hi == 0 && since.tsb_low <= UINT64_MAX / tick &&
                    since.tsb_low * tick < FR_AUTO_DUMP_WINDOW_USEC) {
                    FR_LOG(CL_LOG_ACTION, 1, "The number of automatic dump exceeds limit.\n");
                    delete req;
                    return;
                }
            }
        } else {
            snprintf(path, sizeof path, "%s", req->path);
        }

        // The copy under the logging mutex is all that blocks writers: the
        // buffer is taken before it.
        size_t room = FR_HEADER_SIZE + FR_RING_SIZE;
        unsigned char *buf = static_cast<unsigned char *>(hm_alloc(room));
        if (buf == nullptr)
            break;
        // Its pages are faulted in here, not during the copy.
        memset(buf, 0, room);
        size_t len = 0;
        int end = 0;
        bool terminated;
        hm_thread_mutex_lock(&log_mutex);
        terminated = fr_cntl.terminated || fr_cntl.region == nullptr;
        if (!terminated) {
            fr_region *r = fr_cntl.region;
            r->dump_time = (int64_t)time(nullptr);
            int w = r->write_offset, m = r->mark;
            memcpy(buf, r, FR_HEADER_SIZE);
            len = FR_HEADER_SIZE;
            auto take = [&](int from, int to) {
                memcpy(buf + len, r->ring + from, (size_t)(to - from));
                len += (size_t)(to - from);
            };
            if (!automatic || m == -1) {
                take(w, FR_RING_SIZE);
                if (w != 0)
                    take(0, w);
            } else if (m < w) {
                take(m, w);
            } else {
                take(m, FR_RING_SIZE);
                take(0, w);
            }
            end = w;
        }
        hm_thread_mutex_unlock(&log_mutex);
        if (terminated) {
            hm_free(buf);
            break;
        }
        FR_LOG(CL_LOG_ACTION, 2, "FR: sending data to hxfiled\n");
        if (dfa_write(path, buf, (int)len, FR_DUMP_MODE) != 0) {
            FR_LOG(CL_LOG_INTERNAL_ERROR, 4, "FR: Failed to send file to hxfiled.\n");
            hm_free(buf);
            break;
        }
        if (automatic) {
            hm_thread_mutex_lock(&log_mutex);
            terminated = fr_cntl.terminated || fr_cntl.region == nullptr;
            if (!terminated)
                fr_cntl.region->mark = end;
            hm_thread_mutex_unlock(&log_mutex);
            if (terminated) {
                delete req;
                return;
            }
            std::lock_guard<std::mutex> g(fr_dump_mutex);
            fr_dump_cntl.history_hi[slot] = now.tsb_hi;
            fr_dump_cntl.history_low[slot] = now.tsb_low;
            fr_dump_cntl.next_slot = (slot + 1) % FR_DUMP_SLOTS;
        }
        ok = true;
    } while (false);
    if (dump_fns.completed != nullptr)
        dump_fns.completed(req, ok ? 0 : 5);
    delete req;
}

// ---- the daemon's dump functions

int fr_dump_init_hxcored()
{
    errno = 0;
    hxcored_dump_evq =
        cl_create_event_queue("Flight Recorder auto dump", fr_dump_hxcored_event_handler, CL_EVENT_QUEUE_LOW_PRIORITY);
    if (hxcored_dump_evq == nullptr) {
        FR_LOG(CL_LOG_INTERNAL_ERROR, 0, "Unable to create the Flight Recorder dump event queue (%s).\n",
               cl_strerror(errno));
        return -1;
    }
    return 0;
}

void fr_dump_terminate_hxcored()
{
    fr_dump_req *waiting;
    {
        std::lock_guard<std::mutex> g(fr_dump_mutex);
        fr_dump_cntl.scheduled = 0;
        waiting = hxcored_auto_dump_ev;
        hxcored_auto_dump_ev = nullptr;
    }
    delete waiting;
    if (hxcored_dump_evq != nullptr) {
        if (dump_timer_running)
            cl_timer2_stop_with_flush(hxcored_dump_evq, DUMP_TIMER);
        dump_timer_running = false;
        cl_delete_event_queue(hxcored_dump_evq);
        hxcored_dump_evq = nullptr;
    }
}

int fr_auto_dump_hxcored(fr_dump_req *req)
{
    bool discard;
    {
        std::lock_guard<std::mutex> g(fr_dump_mutex);
        discard = fr_dump_cntl.scheduled != 0 || hxcored_dump_evq == nullptr;
        if (!discard)
            fr_dump_cntl.scheduled = 1;
    }
    if (discard) {
        FR_LOG(CL_LOG_ACTION, 3, "Automatic dump is already scheduled: discard this request.\n");
        delete req;
        return 0;
    }
    cl_event *e = cl_create_event(CL_PRIVATE_EVENT, req, free_req);
    if (e == nullptr) {
        {
            std::lock_guard<std::mutex> g(fr_dump_mutex);
            fr_dump_cntl.scheduled = 0;
        }
        delete req;
        FR_LOG(CL_LOG_ACTION, 0, "Unable to create a Flight Recorder dump event\n");
        return -1;
    }
    cl_enqueue_event(hxcored_dump_evq, e);
    FR_LOG(CL_LOG_ACTION, 2, "fr_auto_dump_hxcored() queued an event\n");
    return 0;
}

int fr_manual_dump_hxcored(fr_dump_req *req)
{
    fr_dump_hxcored(req);
    return 0;
}

void fr_dump_completed_hxcored(fr_dump_req *req, int result)
{
    if (req->type == 2 && fr_manual_dump_completed != nullptr)
        fr_manual_dump_completed(req->key, result);
}

void fr_load_dump_functions(fr_dump_fns *fns)
{
    fns->init = fr_dump_init_hxcored;
    fns->terminate = fr_dump_terminate_hxcored;
    fns->auto_request = fr_auto_dump_hxcored;
    fns->manual_request = fr_manual_dump_hxcored;
    fns->completed = fr_dump_completed_hxcored;
}

fr_dump_req *new_req(int type)
{
    fr_dump_req *req = new (std::nothrow) fr_dump_req;
    if (req != nullptr) {
        req->type = type;
        req->path[0] = '\0';
        req->key = nullptr;
    }
    return req;
}

} // namespace

int fr_dump_init(void)
{
    int next = fr_load_dump_info();
    if (next < 0) {
        FR_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Failed to read automatic dump files.\n");
        return -1;
    }
    {
        std::lock_guard<std::mutex> g(fr_dump_mutex);
        fr_dump_cntl.next_slot = next;
        memset(fr_dump_cntl.history_hi, 0, sizeof fr_dump_cntl.history_hi);
        memset(fr_dump_cntl.history_low, 0, sizeof fr_dump_cntl.history_low);
        fr_dump_cntl.scheduled = 0;
        hxcored_auto_dump_ev = nullptr;
    }
    fr_load_dump_functions(&dump_fns);
    return dump_fns.init != nullptr ? dump_fns.init() : 0;
}

void fr_dump_terminate(void)
{
    if (dump_fns.terminate != nullptr)
        dump_fns.terminate();
}

int fr_auto_dump(void)
{
    if (!recorder_on())
        return 0;
    FR_LOG(CL_LOG_ACTION, 1, "Automatic dump request is issued.\n");
    fr_dump_req *req = new_req(1);
    if (req == nullptr) {
        FR_LOG(CL_LOG_EVENT, 0, "Failed to start automatic dump: ran out of memory.\n");
        return -1;
    }
    if (dump_fns.auto_request == nullptr) {
        delete req;
        return 0;
    }
    return dump_fns.auto_request(req);
}

int fr_manual_dump(const char *path, void *key)
{
    if (!recorder_on())
        return 13;
    FR_LOG(CL_LOG_ACTION, 1, "Manual dump request is issued.\n");
    fr_dump_req *req = new_req(2);
    if (req == nullptr) {
        FR_LOG(CL_LOG_EVENT, 0, "Failed to start manual dump: ran out of memory.\n");
        return 12;
    }
    snprintf(req->path, sizeof req->path, "%s", path != nullptr ? path : "");
    req->key = key;
    // Without a dump function nothing would ever answer the requester.
    if (dump_fns.manual_request == nullptr) {
        delete req;
        FR_LOG(CL_LOG_ACTION, 1, "Failed to start manual dump: no dump function is set up.\n");
        return 13;
    }
    return dump_fns.manual_request(req);
}

void fr_dump_hxcored_event_handler(cl_event *event)
{
    FR_LOG(CL_LOG_ACTION, 2, "fr_dump_hxcored_event_handler() get request\n");
    int type = cl_get_event_type(event);
    hm_thread_mutex_lock(&log_mutex);
    bool ended = fr_cntl.terminated || !fr_cntl.initialized;
    hm_thread_mutex_unlock(&log_mutex);
    if (ended) {
        cl_delete_event(event);
        return;
    }
    if (type == CL_PRIVATE_EVENT) {
        fr_dump_req *req = static_cast<fr_dump_req *>(cl_get_event(event));
        cl_set_event(event, nullptr, nullptr);
        bool keep;
        fr_dump_req *old = nullptr;
        {
            std::lock_guard<std::mutex> g(fr_dump_mutex);
            keep = fr_dump_cntl.scheduled != 0;
            if (keep) {
                old = hxcored_auto_dump_ev;
                hxcored_auto_dump_ev = req;
            }
        }
        delete old;
        if (keep) {
            dump_timer_running = true;
            cl_timer2_start_e(DUMP_TIMER, FR_AUTO_DUMP_DELAY_USEC, hxcored_dump_evq, nullptr);
            FR_LOG(CL_LOG_ACTION, 1, "Automatic dump is scheduled after %d usec.\n", FR_AUTO_DUMP_DELAY_USEC);
        } else {
            delete req;
            FR_LOG(CL_LOG_ACTION, 3, "Automatic dump has been canceled??\n");
        }
    } else if (type == CL_TIMER2_EVENT) {
        dump_timer_running = false;
        fr_dump_req *req;
        {
            std::lock_guard<std::mutex> g(fr_dump_mutex);
            req = hxcored_auto_dump_ev;
            hxcored_auto_dump_ev = nullptr;
        }
        if (req != nullptr)
            fr_dump_hxcored(req);
        else
            FR_LOG(CL_LOG_ACTION, 3, "Automatic dump has been canceled??\n");
    } else {
        FR_LOG(CL_LOG_INTERNAL_ERROR, 0, "Unexpected event type: %d\n", type);
        cl_cassfail(NULL, CL_MOD_UTL, "Unexpected event type", __FILE__, __LINE__);
    }
    cl_delete_event(event);
}
