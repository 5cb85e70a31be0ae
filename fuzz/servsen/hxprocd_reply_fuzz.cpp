// Arbitrary bytes as what hxprocd writes on its channel to hxcored, read
// by the channel's frame reader and handed to the service monitor while
// five requests wait (run a, halt b, reset_restart_count c,
// start_maintenance d, run e: one on the channel, the rest queued behind
// it). Frames with short, overlong or lying lengths, texts that are no
// map, unknown ops, fields and names, results that are no number: nothing
// may crash, stop the process, read past the bytes or leak. A frame the
// reader refuses ends the input (the channel counts as lost). And the
// monitor answers exactly as the channel's rule says: a message answers
// the request on the channel when it has its op and service name and a
// decimal result within 32 bits; each such message gives that request's
// requester its answer (in request order, with that result) and puts the
// next request on the channel; any other message changes nothing.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "servsen/cld_servsen.h"
#include "utd/cl_utd2.h"
#include "utils/core/cl_event.h"
#include "utils/core/yo.h"

namespace {

struct Request {
    const char *op;
    const char *name;
    int type;    // the answer's event type
    void *cookie;
};
const Request kRequests[] = {
    {"run", "a", CL_SERVICE_EVENT, reinterpret_cast<void *>(1)},
    {"halt", "b", CL_SERVICE_EVENT, reinterpret_cast<void *>(2)},
    {"reset_restart_count", "c", CL_SERVICE_RESET_RC_EVENT, reinterpret_cast<void *>(3)},
    {"start_maintenance", "d", CL_SERVICE_MAINTENANCE_EVENT, nullptr},
    {"run", "e", CL_SERVICE_EVENT, reinterpret_cast<void *>(5)},
};
const size_t kCount = sizeof kRequests / sizeof kRequests[0];

struct Answer {
    int type;
    void *cookie;
    std::string name;
    int32_t result;
};
std::vector<Answer> answers;
cl_event_queue *queue;

void record(cl_event *e)
{
    Answer a{cl_get_event_type(e), nullptr, "", 0};
    void *p = cl_get_event(e);
    if (a.type == CL_SERVICE_EVENT) {
        auto *s = static_cast<ss_service_event *>(p);
        a.cookie = s->cookie;
        a.result = s->result;
    } else if (a.type == CL_SERVICE_RESET_RC_EVENT) {
        auto *s = static_cast<ss_reset_rc_event *>(p);
        a = Answer{a.type, s->cookie, s->service_name, s->result};
    } else if (a.type == CL_SERVICE_MAINTENANCE_EVENT) {
        auto *s = static_cast<ss_maintenance_event *>(p);
        a = Answer{a.type, s->cookie, s->service_name, s->result};
    } else {
        abort();
    }
    answers.push_back(a);
    cl_delete_event(e);
}

void free_map(void *p)
{
    yo *m = static_cast<yo *>(p);
    yo_delete(&m);
}

const char *text(yo *m, const char *key)
{
    yo *n = yo_map_get(m, key);
    return n != nullptr && yo_is_string(n) ? yo_string_get(n) : nullptr;
}

// The channel's rule for the request on it: the result the message
// answers it with, or false.
bool answers_head(yo *m, const Request &head, int32_t *result)
{
    const char *op = text(m, "op"), *name = text(m, "service_name"), *r = text(m, "result");
    if (op == nullptr || name == nullptr || r == nullptr || strcmp(op, head.op) != 0 || strcmp(name, head.name) != 0)
        return false;
    char *end = nullptr;
    errno = 0;
    long v = strtol(r, &end, 10);
    if (errno != 0 || end == r || *end != '\0' || v < INT32_MIN || v > INT32_MAX)
        return false;
    *result = int32_t(v);
    return true;
}

void queue_requests()
{
    for (const Request &r : kRequests) {
        int rc;
        if (strcmp(r.op, "run") == 0)
            rc = ss_service_start_e(r.name, 0, 0, "", "true", "", nullptr, 0, 0, SS_SDB_PKG_SERVICE, r.cookie, queue,
                                    nullptr, nullptr);
        else if (strcmp(r.op, "halt") == 0)
            rc = ss_service_halt_e(r.name, r.cookie, queue);
        else if (strcmp(r.op, "reset_restart_count") == 0)
            rc = ss_reset_restart_count_e(r.name, r.cookie, queue);
        else {
            yo *list = yo_list_create();
            rc = ss_service_maintenance_e(list, r.name, queue, 1);
            yo_delete(&list);
        }
        if (rc != 0)
            abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1 << 16))
        return 0;
    static bool once = [] {
        cl_event_init();
        queue = cl_create_event_queue("fuzz answers", record, CL_EVENT_QUEUE_LOW_PRIORITY);
        return true;
    }();
    (void)once;
    ss_monitor_reset();
    answers.clear();
    queue_requests();
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        abort();
    for (size_t off = 0; off < size;) {
        ssize_t n = write(fds[1], data + off, size - off);
        if (n <= 0)
            abort();
        off += size_t(n);
    }
    close(fds[1]);
    size_t head = 0;
    while (yo *m = cl_utd2_receive(fds[0], nullptr)) {
        int32_t expected = 0;
        bool answered = head < kCount && answers_head(m, kRequests[head], &expected);
        ss_event_handler(cl_create_event(CL_UTD_MSG_EVENT, m, free_map));
        while (cl_deliver_events() != 0) {
        }
        if (answered) {
            const Request &r = kRequests[head];
            const Answer &a = answers.back();
            if (answers.size() != head + 1 || a.type != r.type || a.cookie != r.cookie || a.result != expected ||
                (r.type != CL_SERVICE_EVENT && a.name != r.name))
                abort();
            head++;
        } else if (answers.size() != head) {
            abort();
        }
        if (ss_pending_count() != kCount - head || ss_outstanding_count() != kCount - head)
            abort();
    }
    close(fds[0]);
    ss_monitor_reset();
    return 0;
}
