// Arbitrary bytes as the file-assist link's life with hxfiled: a program of
// steps, each one byte and what follows it,
//   0 (mod 4): a reply of hxfiled, two bytes of length (big-endian, cut
//      to what is left) and its local-communication form, decoded and
//      read as the utility-daemon supervisor does and handed to the link;
//   1: the write timer pops;
//   2: dfa_write of path a, b or c (the next byte) with fresh contents;
//   3: a reply that says 0 (the form built here), for the paths to move.
// hxfiled's end is a recording supervisor: each send is kept and its lent
// contents released at once. Forms with short, overlong or lying lengths,
// unknown fields, a status that is missing or no number: nothing may
// crash, stop the process, read past the bytes or leak. And no file is
// lost: for each path, its newest contents are the ones a reply of 0
// confirmed, or they wait in the queue, or they are the send in flight; a
// reply that is not 0 confirms nothing; nothing waits while no send is in
// flight.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "../support/scratch_dir.h"
#include "daemon/hxcored.h"
#include "dfa/dfa.h"
#include "utd/cl_utd_msg.h"
#include "utd/cld_utd_srv.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_timer.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"

namespace {

struct Sent {
    std::string path, data;
};
std::vector<Sent> sends;
bool replied; // the send in flight has had its reply
std::map<std::string, std::string> latest, confirmed;
std::string dir;
int serial;

int start(const char *, const char *, cl_event_queue *, int) { return 0; }
int shutdown(const char *, int) { return 0; }
int send(const char *, const char *, yo *keys, const void *data, size_t len, int, void (*release)(void *),
         void *arg)
{
    yo *n = yo_map_get(keys, "FILE_NAME");
    if (n == nullptr || !yo_is_string(n))
        abort();
    sends.push_back({yo_string_get(n), std::string(static_cast<const char *>(data), len)});
    replied = false;
    if (release != nullptr)
        release(arg);
    return 0;
}

void pump()
{
    while (cl_deliver_events() != 0) {
    }
}

void free_reply(void *p)
{
    auto *e = static_cast<cl_utd_reply_event *>(p);
    cl_utd_msg_free(&e->reply);
    delete e;
}

// The supervisor's reading of a reply form (local_reply): a form that does
// not decode is dropped, a shutdown reply is not the link's, and the rest
// reach the link with their status.
void reply(const uint8_t *form, uint32_t len)
{
    std::vector<uint8_t> exact(form, form + len); // a block of exactly the form's size
    cl_utd_msg *rep = utd_create_utd_msg_from_lcomm_msg(exact.data(), len);
    if (rep == nullptr)
        return;
    if (strcmp(cl_utd_msg_get_msg_type(rep), CL_UTD_DAEMON_SHUTDOWN_REP) == 0) {
        cl_utd_msg_free(&rep);
        return;
    }
    const char *s = cl_utd_msg_get_str_value(rep, UTD_REPLY_STATUS_KEY);
    char *end = nullptr;
    bool zero = s != nullptr && *s != '\0' && strtoll(s, &end, 10) == 0 && *end == '\0';
    // A reply of 0 to the send in flight, its first reply, confirms what
    // that send carried.
    bool confirms = zero && dfa_in_flight() != 0 && !replied;
    Sent last = sends.empty() ? Sent{} : sends.back();
    if (dfa_in_flight() != 0)
        replied = true;
    uint32_t status = cl_utd_reply_msg_get_status(rep);
    if ((status == 0) != zero)
        abort();
    dfa_event_handler(cl_create_event(CL_UTD_REPLY_EVENT, new cl_utd_reply_event{nullptr, status, rep}, free_reply));
    pump();
    if (confirms)
        confirmed[last.path] = last.data;
}

void reply_zero()
{
    cl_utd_msg *m = cl_utd_reply_msg_create("FILE_SAVE_REPLY", 0);
    uint32_t len = 0;
    uint8_t *form = utd_create_lcomm_msg_from_utd_msg(m, &len, "hxfiled");
    cl_utd_msg_free(&m);
    reply(form, len);
    hm_free(form);
}

void check()
{
    bool in_flight = dfa_in_flight() != 0;
    if (!in_flight && dfa_queued_count() != 0)
        abort();
    for (const auto &[path, data] : latest) {
        auto c = confirmed.find(path);
        if (c != confirmed.end() && c->second == data)
            continue;
        bool waiting = false;
        for (int i = 0; i < dfa_queued_count() && !waiting; i++) {
            int len = 0;
            const void *q = dfa_queued_data(i, &len);
            waiting = path == dfa_queued_path(i) && std::string(static_cast<const char *>(q), size_t(len)) == data;
        }
        if (!waiting && in_flight && !sends.empty())
            waiting = sends.back().path == path && sends.back().data == data;
        if (!waiting)
            abort();
    }
}

void setup()
{
    dir = hmfuzz::scratch_dir("hxfiled_reply_fuzz");
    cl_event_init();
    cl_timer2_init(6, 0);
    cld_hooks.utd_srv_start = start;
    cld_hooks.utd_srv_send = send;
    cld_hooks.utd_srv_shutdown = shutdown;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1 << 16))
        return 0;
    static bool once = [] {
        setup();
        return true;
    }();
    (void)once;
    sends.clear();
    replied = false;
    latest.clear();
    confirmed.clear();
    dfa_init();
    auto *up = static_cast<cl_utd_status_event *>(hm_alloc(sizeof(cl_utd_status_event)));
    *up = cl_utd_status_event{CL_UTD_STATUS_INITIALIZED, 0, nullptr};
    dfa_event_handler(cl_create_event(CL_UTD_STATUS_EVENT, up, nullptr));
    for (size_t at = 0; at < size;) {
        uint8_t step = data[at++];
        switch (step % 4) {
        case 0: {
            if (size - at < 2) {
                at = size;
                break;
            }
            size_t len = size_t(data[at]) << 8 | data[at + 1];
            at += 2;
            if (len > size - at)
                len = size - at;
            reply(data + at, uint32_t(len));
            at += len;
            break;
        }
        case 1:
            dfa_event_handler(cl_create_event(CL_TIMER2_EVENT, nullptr, nullptr));
            pump();
            break;
        case 2: {
            std::string path = dir + "/" + char('a' + (at < size ? data[at++] % 3 : 0));
            std::string text = "contents " + std::to_string(++serial);
            void *copy = hm_alloc(text.size());
            memcpy(copy, text.data(), text.size());
            if (dfa_write(path.c_str(), copy, int(text.size()), 0644) != 0)
                abort();
            latest[path] = text;
            pump();
            break;
        }
        default:
            reply_zero();
            break;
        }
        check();
    }
    dfa_reset();
    return 0;
}
