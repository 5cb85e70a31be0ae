#include "dfa/dfa.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "utils/core/cf_file_local.h"
#include "daemon/hxcored.h"
#include "dfa/hxfiled.h"
#include "utd/cl_utd_events.h"
#include "utils/core/cl_event.h"
#include "utils/msg/cl_msg_frame.h"
#include "utils/core/cl_timer.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"

#define DFA(cat, level, ...) cl_clog(NULL, (cat), (level), CL_MOD_DFA, __VA_ARGS__)

namespace {

// The contents (hm_alloc) are shared: a send to hxfiled refers to them
// where they lie, and the transport may still hold them after the link has
// done with the file. The last holder frees them. An install (done set)
// keeps its place ahead of the plain files and is answered through done
// once it ended (finished, with its result and error).
struct queued_file {
    std::string path;
    std::shared_ptr<void> data;
    int length = 0;
    int mode = 0;
    dfa_install_done done = nullptr;
    // An install handed to hxfiled, which may have put it in place and
    // ended before it answered.
    bool sent = false;
    bool finished = false;
    int result = 0, error = 0;
};

std::shared_ptr<void> own(void *data)
{
    return std::shared_ptr<void>(data, [](void *p) { hm_free(p); });
}

void free_file(queued_file *f) { delete f; }
void free_request(void *p) { free_file(static_cast<queued_file *>(p)); }

// The release of the contents lent to a send (a holder of their own).
void release_lent(void *held) { delete static_cast<std::shared_ptr<void> *>(held); }

cl_event_queue *dfa_queue;
std::list<queued_file *> queued_files;
queued_file *writing_file;
bool dfa_write_timer_running;
bool dfa_write_replied;
int dfa_assistant_wait_time;
std::atomic<int> dfa_initialized{0};
// Whether this node has hxfiled, known once the start link asked the
// supervisor for it: with it, files wait for it; without it (not
// installed, not started, no supervisor) the link writes them itself.
std::atomic<bool> hxfiled_absent{false};
std::atomic<bool> shutdown_recorded{false};
cl_chain *shutdown_chain;
cl_chain_link *shutdown_link;
bool dfa_shutdown_daemon;

// Writes the file directly: 0, or -1 (logged).
int write_directly(const char *path, const void *data, int length, int mode)
{
    cf_file_attr attr{(uint32_t)length, (uint32_t)mode, 0, 0};
    if (cf_mem_to_local_file(path, data, (size_t)length, &attr, nullptr) != 0) {
        DFA(CL_LOG_EXTERNAL_ERROR, 0, "Unable to write file %s (%d bytes) to disk.\n", path, length);
        return -1;
    }
    DFA(CL_LOG_ACTION, 3, "Wrote file %s (%d bytes) to disk directly.\n", path, length);
    return 0;
}

int write_directly(const queued_file &f) { return write_directly(f.path.c_str(), f.data.get(), f.length, f.mode); }

// The staged name of path, or false when it does not fit.
bool staged_name(const char *path, std::string *out)
{
    if (path == nullptr || strlen(path) + strlen(DFA_STAGED_SUFFIX) >= DFA_PATH_MAX) {
        errno = path == nullptr ? EINVAL : ENAMETOOLONG;
        return false;
    }
    *out = std::string(path) + DFA_STAGED_SUFFIX;
    return true;
}

// Older contents still queued for hxfiled must not land after a staged
// file is installed.
void drop_queued(const std::string &path)
{
    for (auto it = queued_files.begin(); it != queued_files.end();) {
        if ((*it)->done == nullptr && (*it)->path == path) {
            free_file(*it);
            it = queued_files.erase(it);
        } else {
            ++it;
        }
    }
}

int exchange_files(const std::string &staged, const std::string &path)
{
    if (cf_local_file_exchange(staged.c_str(), path.c_str(), nullptr) != 0) {
        int e = errno;
        DFA(CL_LOG_EXTERNAL_ERROR, 0, "Unable to install file %s as %s: %s\n", staged.c_str(), path.c_str(),
            strerror(e));
        errno = e;
        return -1;
    }
    DFA(CL_LOG_ACTION, 3, "Installed file %s.\n", path.c_str());
    return 0;
}

// Whether the file at path holds exactly the length bytes at data.
bool holds(const std::string &path, const void *data, int length)
{
    void *now = nullptr;
    size_t len = 0;
    cf_file_attr attr{};
    if (cf_local_file_to_mem(path.c_str(), &now, &len, &attr, nullptr) != 0)
        return false;
    const bool same = len == size_t(length) && (length == 0 || memcmp(now, data, len) == 0);
    hm_free(now);
    return same;
}

// The exchange of an install's staged file with its path: 0, or -1 with
// errno. An install hxfiled was asked for may be in place already (the
// exchange done, the answer lost with hxfiled): exchanging again would put
// the previous content back, so a path that holds the install's content
// only has its directory flushed.
int exchange_of(const queued_file &f)
{
    std::string staged;
    if (!staged_name(f.path.c_str(), &staged))
        return -1;
    if (f.sent && f.data && holds(f.path, f.data.get(), f.length)) {
        DFA(CL_LOG_ACTION, 1, "File %s already holds the install hxfiled did not confirm.\n", f.path.c_str());
        return cf_local_flush_directory(f.path.c_str(), nullptr);
    }
    return exchange_files(staged, f.path);
}

// Tells the installer that its install ended, and frees it.
void finish_install(queued_file *f, int result, int error)
{
    f->done(result, error);
    free_file(f);
}

// The installer thread: exchanges the installs handed to it, one after
// the other, and hands each back to the link's queue, where its caller
// is told.
struct installer {
    std::mutex m;
    std::condition_variable cv;
    std::thread thread;
    std::list<queued_file *> jobs;
    bool stop = false;

    void main()
    {
        std::unique_lock<std::mutex> l(m);
        for (;;) {
            cv.wait(l, [&] { return stop || !jobs.empty(); });
            if (stop)
                return;
            queued_file *f = jobs.front();
            jobs.pop_front();
            l.unlock();
            f->result = exchange_of(*f);
            f->error = f->result != 0 ? errno : 0;
            f->data.reset();
            f->finished = true;
            cl_enqueue_event(dfa_queue, cl_create_event(CL_PRIVATE_EVENT, f, free_request));
            l.lock();
        }
    }
};
installer *install_thread;

// The install done by exchanging its staged file: on the installer thread
// while the link runs, here once its shutdown has begun.
void exchange_staged(queued_file *f)
{
    if (!f->sent)
        f->data.reset();
    if (shutdown_recorded) {
        int rc = exchange_of(*f);
        finish_install(f, rc, rc != 0 ? errno : 0);
        return;
    }
    if (!install_thread) {
        install_thread = new installer;
        // Created by the queue's thread, it runs at that thread's priority.
        install_thread->thread = std::thread([] { install_thread->main(); });
    }
    {
        std::lock_guard<std::mutex> g(install_thread->m);
        install_thread->jobs.push_back(f);
    }
    install_thread->cv.notify_all();
}

void stop_installer()
{
    if (!install_thread)
        return;
    {
        std::lock_guard<std::mutex> g(install_thread->m);
        install_thread->stop = true;
    }
    install_thread->cv.notify_all();
    install_thread->thread.join();
    for (auto *f : install_thread->jobs)
        free_file(f);
    delete install_thread;
    install_thread = nullptr;
}

void start_write_timer()
{
    dfa_write_timer_running = true;
    cl_timer2_start_secs_e("dfa write timer", DFA_WRITE_TIMER_SECS, dfa_queue, nullptr);
}

void stop_write_timer()
{
    if (dfa_write_timer_running)
        cl_timer2_stop_with_flush(dfa_queue, "dfa write timer");
    dfa_write_timer_running = false;
}

void complete_shutdown()
{
    DFA(CL_LOG_ACTION, 0, "DFA Shutdown is complete.\n");
    stop_write_timer();
    // What hxfiled did not confirm is lost (reported when the write timer
    // gave up on it), but for an install: its staged file takes the place.
    if (writing_file != nullptr && writing_file->done != nullptr)
        exchange_staged(writing_file);
    else
        free_file(writing_file);
    writing_file = nullptr;
    std::list<queued_file *> left;
    left.swap(queued_files);
    for (auto *f : left) {
        DFA(CL_LOG_ACTION, 0, "DFA Shutdown: file %s is still queued.\n", f->path.c_str());
        if (f->done != nullptr)
            exchange_staged(f);
        else
            free_file(f);
    }
    dfa_initialized = 0;
    cld_complete_link(shutdown_chain, shutdown_link);
}

void halt_hxfiled()
{
    DFA(CL_LOG_ACTION, 0, "Shutting down file assistant daemon.\n");
    dfa_shutdown_daemon = true;
    if (cld_hooks.utd_srv_shutdown == nullptr || cld_hooks.utd_srv_shutdown("hxfiled", 30) != 0) {
        dfa_shutdown_daemon = false;
        complete_shutdown();
    }
}

void send_next()
{
    while (!queued_files.empty()) {
        writing_file = queued_files.front();
        queued_files.pop_front();
        DFA(CL_LOG_ACTION, 1, "Sending file %s (%d bytes) to file assistant daemon.\n",
            writing_file->path.c_str(), writing_file->length);
        yo *keys = yo_map_create();
        yo_set_string(keys, "FILE_NAME", writing_file->path.c_str());
        int rc = -1;
        if (writing_file->done != nullptr) {
            // An install's content is on disk already, staged beside the
            // file: hxfiled only puts it in place.
            writing_file->sent = true;
            if (cld_hooks.utd_srv_send != nullptr)
                rc = cld_hooks.utd_srv_send("hxfiled", HXFILED_INSTALL_W_REPLY, keys, nullptr, 0, 1, nullptr, nullptr);
        } else {
            yo_set_string(keys, "FILE_MODE", std::to_string(writing_file->mode).c_str());
            yo_set_string(keys, "FILE_UID", "0");
            yo_set_string(keys, "FILE_GID", "0");
            // The contents are lent, not copied, on their way to hxfiled.
            if (cld_hooks.utd_srv_send != nullptr)
                rc = cld_hooks.utd_srv_send("hxfiled", HXFILED_SAVE_W_REPLY, keys, writing_file->data.get(),
                                            (size_t)writing_file->length, 1, release_lent,
                                            new std::shared_ptr<void>(writing_file->data));
        }
        yo_delete(&keys);
        dfa_assistant_wait_time = 0;
        // A send the supervisor refused is a failed write: a file is tried
        // again when the timer pops, an install takes its staged file.
        dfa_write_replied = rc != 0;
        if (rc != 0)
            DFA(CL_LOG_EXTERNAL_ERROR, 0, "Unable to send file %s to file assistant daemon.\n",
                writing_file->path.c_str());
        if (rc != 0 && writing_file->done != nullptr) {
            exchange_staged(writing_file);
            writing_file = nullptr;
            continue;
        }
        start_write_timer();
        return;
    }
    DFA(CL_LOG_ACTION, 1, "All queued files have been written to disk.\n");
    if (shutdown_recorded)
        halt_hxfiled();
}

// Room for the path, the keys and both headers below the frame cap.
constexpr int kHxfiledMaxFile = int(CL_MSG_STREAM_BODY_MAX - 65536);

// Whether hxfiled takes the file now: it is up, the link is not shutting
// down, and the request fits the local connection's frame cap.
bool hxfiled_takes(const queued_file &f)
{
    return !shutdown_recorded && dfa_initialized && f.length <= kHxfiledMaxFile;
}

void accept_write(queued_file *f)
{
    if (shutdown_recorded || !dfa_initialized) {
        // Posted before the shutdown link ran (dfa_write refuses from then
        // on): not written.
        DFA(CL_LOG_ACTION, 1, "File %s (%d bytes) came after the shutdown began; not written.\n", f->path.c_str(),
            f->length);
        free_file(f);
        return;
    }
    if (!hxfiled_takes(*f)) {
        // A request hxfiled could not receive (above the local
        // connection's frame cap) is written here, newest contents win.
        DFA(CL_LOG_ACTION, 1, "File %s (%d bytes) is too large for hxfiled; written directly\n", f->path.c_str(),
            f->length);
        drop_queued(f->path);
        write_directly(*f);
        free_file(f);
        return;
    }
    for (auto *q : queued_files) {
        if (q->done == nullptr && q->path == f->path) {
            q->data = std::move(f->data);
            q->length = f->length;
            q->mode = f->mode;
            free_file(f);
            return;
        }
    }
    queued_files.push_back(f);
    if (writing_file == nullptr)
        send_next();
}

// An install goes to hxfiled ahead of the plain files (after the installs
// before it), or to the exchange of its staged file.
void accept_install(queued_file *f)
{
    drop_queued(f->path);
    if (!hxfiled_takes(*f)) {
        exchange_staged(f);
        return;
    }
    auto at = queued_files.begin();
    while (at != queued_files.end() && (*at)->done != nullptr)
        ++at;
    queued_files.insert(at, f);
    if (writing_file == nullptr)
        send_next();
}

void write_reply(const cl_utd_reply_event *m)
{
    if (writing_file == nullptr || dfa_write_replied) {
        DFA(CL_LOG_INTERNAL_ERROR, 0, "Unexpected reply from file assistant daemon; dropped\n");
        return;
    }
    dfa_write_replied = true;
    if (m->status == 0) {
        DFA(CL_LOG_ACTION, 1, "File Assistant Daemon successfully wrote %s (%d bytes) to disk.\n",
            writing_file->path.c_str(), writing_file->length);
        queued_file *f = writing_file;
        writing_file = nullptr;
        stop_write_timer();
        if (f->done != nullptr)
            finish_install(f, 0, 0);
        else
            free_file(f);
        send_next();
        return;
    }
    DFA(CL_LOG_EXTERNAL_ERROR, 3, "File Assistant Daemon failed to write file %s (%d bytes) to disk (%d).\n",
        writing_file->path.c_str(), writing_file->length, int(m->status));
    if (writing_file->done == nullptr)
        return; // tried again when the timer pops
    // An install does not wait: its staged file takes the place.
    queued_file *f = writing_file;
    writing_file = nullptr;
    stop_write_timer();
    exchange_staged(f);
    send_next();
}

void write_timer_popped()
{
    if (!dfa_write_timer_running || writing_file == nullptr)
        return;
    dfa_write_timer_running = false;
    dfa_assistant_wait_time += DFA_WRITE_TIMER_SECS;
    if (shutdown_recorded) {
        DFA(CL_LOG_EXTERNAL_ERROR, 0, "WARNING: Not all files have been flushed to disk.\n");
        DFA(CL_LOG_EXTERNAL_ERROR, 0,
            "File Assistant Daemon has not confirmed write to file %s (%d bytes) after %d seconds. Aborting write "
            "due to shutdown.\n",
            writing_file->path.c_str(), writing_file->length, dfa_assistant_wait_time);
        for (auto *f : queued_files)
            DFA(CL_LOG_EXTERNAL_ERROR, 0, "WARNING: File %s (%d bytes) has not been flushed to disk.\n",
                f->path.c_str(), f->length);
        complete_shutdown();
        return;
    }
    if (dfa_write_replied) {
        bool newer = false;
        for (auto *q : queued_files)
            newer = newer || q->path == writing_file->path;
        if (newer) {
            DFA(CL_LOG_ACTION, 1, "Failed to write file %s (%d bytes), but there is a new one already.\n",
                writing_file->path.c_str(), writing_file->length);
            free_file(writing_file);
        } else {
            DFA(CL_LOG_ACTION, 1, "Failed to write file %s (%d bytes), requeuing to try again.\n",
                writing_file->path.c_str(), writing_file->length);
            queued_files.push_back(writing_file);
        }
        writing_file = nullptr;
        send_next();
        return;
    }
    DFA(CL_LOG_EXTERNAL_ERROR, dfa_assistant_wait_time > DFA_WRITE_TIMER_SECS ? 1 : 0,
        "File Assistant Daemon has not confirmed write to file %s (%d bytes) after %d seconds.\n",
        writing_file->path.c_str(), writing_file->length, dfa_assistant_wait_time);
    start_write_timer();
}

} // namespace

int dfa_write(const char *path, void *data, int length, int mode)
{
    if (path == nullptr || strlen(path) >= DFA_PATH_MAX || length < 0)
        return -1;
    if (dfa_queue == nullptr || hxfiled_absent) {
        // No hxfiled on this node: the file is written here and now.
        int rc = write_directly(path, data, length, mode);
        if (rc == 0)
            hm_free(data); // else the caller keeps its data
        return rc;
    }
    // Until hxfiled reported itself up, and from the shutdown on, the
    // caller keeps its data and reports the refusal.
    if (!dfa_initialized || shutdown_recorded)
        return -1;
    queued_file *f = new queued_file{path, own(data), length, mode};
    cl_enqueue_event(dfa_queue, cl_create_event(CL_PRIVATE_EVENT, f, free_request));
    return 0;
}

int dfa_stage(const char *path, const void *data, size_t length, int mode)
{
    std::string staged;
    if (!staged_name(path, &staged))
        return -1;
    cf_file_attr attr{(uint32_t)length, (uint32_t)mode, 0, 0};
    if (cf_local_temp_rewrite(staged.c_str(), data, length, &attr, nullptr) != 0) {
        int e = errno;
        DFA(CL_LOG_EXTERNAL_ERROR, 0, "Unable to write file %s (%zu bytes) to disk: %s\n", staged.c_str(), length,
            strerror(e));
        errno = e;
        return -1;
    }
    DFA(CL_LOG_ACTION, 3, "Staged file %s (%zu bytes) on disk.\n", path, length);
    return 0;
}

int dfa_install(const char *path)
{
    std::string staged;
    if (!staged_name(path, &staged))
        return -1;
    drop_queued(path);
    return exchange_files(staged, path);
}

int dfa_install_start(const char *path, void *data, size_t length, int mode, dfa_install_done done)
{
    std::string staged;
    if (done == nullptr || length > size_t(INT32_MAX)) {
        errno = EINVAL;
        return -1;
    }
    if (!staged_name(path, &staged))
        return -1;
    if (dfa_queue == nullptr) {
        errno = ENXIO;
        return -1;
    }
    queued_file *f = new queued_file{path, own(data), int(length), mode, done};
    cl_enqueue_event(dfa_queue, cl_create_event(CL_PRIVATE_EVENT, f, free_request));
    return 0;
}

void dfa_discard(const char *path)
{
    std::string staged;
    if (!staged_name(path, &staged))
        return;
    if (unlink(staged.c_str()) != 0 && errno != ENOENT)
        DFA(CL_LOG_EXTERNAL_ERROR, 0, "Unable to remove file %s: %s\n", staged.c_str(), strerror(errno));
}

void dfa_event_handler(cl_event *e)
{
    switch (cl_get_event_type(e)) {
    case CL_PRIVATE_EVENT: {
        queued_file *f = static_cast<queued_file *>(cl_get_event(e));
        cl_set_event(e, nullptr, nullptr);
        if (f->done == nullptr)
            accept_write(f);
        else if (f->finished)
            finish_install(f, f->result, f->error);
        else
            accept_install(f);
        break;
    }
    case CL_UTD_REPLY_EVENT: {
        const auto *m = static_cast<const cl_utd_reply_event *>(cl_get_event(e));
        if (m != nullptr)
            write_reply(m);
        break;
    }
    case CL_UTD_STATUS_EVENT: {
        const auto *s = static_cast<const cl_utd_status_event *>(cl_get_event(e));
        if (s != nullptr && s->kind == CL_UTD_STATUS_SHUT_DOWN && dfa_shutdown_daemon) {
            dfa_shutdown_daemon = false;
            complete_shutdown();
        } else if (s != nullptr && s->kind == CL_UTD_STATUS_INITIALIZED) {
            dfa_initialized = 1;
        } else {
            DFA(CL_LOG_INTERNAL_ERROR, 0, "Unexpected status report from the supervisor; dropped\n");
        }
        break;
    }
    case CL_TIMER2_EVENT:
        write_timer_popped();
        break;
    default:
        CL_CABORT(CL_MOD_DFA, "Unknown event\n");
    }
    cl_delete_event(e);
}

void dfa_init(void)
{
    queued_files.clear();
    dfa_queue = cl_create_event_queue("dfa", dfa_event_handler, CL_EVENT_QUEUE_LOW_PRIORITY);
}

void dfa_start(cl_chain *chain, cl_chain_link *link, void *)
{
    if (cld_hooks.utd_srv_start == nullptr) {
        DFA(CL_LOG_ACTION, 1, "The utility-daemon supervisor is not built: files are written directly\n");
        hxfiled_absent = true;
    } else if (cld_hooks.utd_srv_start("hxfiled", "$HMLBIN/hxfiled", dfa_queue, 0) != 0) {
        DFA(CL_LOG_EXTERNAL_ERROR, 0, "Unable to start hxfiled: files are written directly\n");
        hxfiled_absent = true;
    }
    cl_chain_link_done(chain, link);
}

void dfa_shutdown(cl_chain *chain, cl_chain_link *link, void *)
{
    shutdown_chain = chain;
    shutdown_link = link;
    shutdown_recorded = true;
    if (!dfa_initialized) {
        complete_shutdown();
        return;
    }
    if (writing_file == nullptr)
        halt_hxfiled();
}

void dfa_reset(void)
{
    stop_installer();
    if (dfa_queue != nullptr) {
        cl_timer2_stop("dfa write timer");
        cl_delete_event_queue(dfa_queue);
    }
    dfa_queue = nullptr;
    for (auto *f : queued_files)
        free_file(f);
    queued_files.clear();
    free_file(writing_file);
    writing_file = nullptr;
    dfa_write_timer_running = dfa_write_replied = dfa_shutdown_daemon = false;
    dfa_assistant_wait_time = 0;
    dfa_initialized = 0;
    hxfiled_absent = false;
    shutdown_recorded = false;
    shutdown_chain = nullptr;
    shutdown_link = nullptr;
}

int dfa_queued_count(void) { return (int)queued_files.size(); }

const char *dfa_queued_path(int index)
{
    for (auto *f : queued_files)
        if (index-- == 0)
            return f->path.c_str();
    return "";
}

const void *dfa_queued_data(int index, int *length)
{
    for (auto *f : queued_files)
        if (index-- == 0) {
            *length = f->length;
            return f->data.get();
        }
    *length = 0;
    return nullptr;
}

int dfa_is_initialized(void) { return dfa_initialized; }
int dfa_in_flight(void) { return writing_file != nullptr; }
