#include "pkg/support/pm_loop.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "gmsg/gmsg.h"
#include "pkg/pm_owner.h"
#include "servsen/cld_servsen.h"
#include "statdb/statdb.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_timer.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/passthru.h"

namespace hmtest {

PmLoop *PmLoop::current = nullptr;

namespace {

pm_env loop_env;
const pm_env *saved_env = nullptr;

PmLoop &L() { return *PmLoop::current; }

int loop_send(const uint32_t *nodes, uint32_t count, const void *data, uint32_t length, uint32_t flags, void *key,
              cl_event_queue *queue)
{
    PmLoopSent s;
    s.data.assign(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + length);
    if (nodes != nullptr)
        s.nodes.assign(nodes, nodes + count);
    s.flags = flags;
    s.key = key;
    L().sent.push_back(s);
    L().queue.push_back(s);
    // The recorder below also sees it (tests may read either).
    return saved_env->comm_send(nodes, count, data, length, flags, nullptr, queue);
}

int loop_reply(const cl_comm_msg_t *msg, const void *data, uint32_t length)
{
    L().last_reply.assign(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + length);
    L().have_reply = true;
    return saved_env->comm_reply(msg, data, length);
}

int fork_link(const char *, uint32_t package_id, const char *path, const char *command, const char *directory,
              char *const *env, int32_t, uint32_t, uint32_t, void *, cl_event_queue *, const char *pkg_op,
              const char *)
{
    PmLoop &l = L();
    if (l.refuse != 0)
        return l.refuse;
    l.path = path;
    l.command = command;
    l.action = pkg_op;
    l.script_pkg = package_id;
    l.env.clear();
    for (char *const *e = env; e != nullptr && *e != nullptr; e++)
        l.env.push_back(*e);
    struct stat sb;
    l.start_error = stat(path, &sb) != 0 ? 19 : (sb.st_mode & 0111) == 0 ? 13 : 0;
    if (l.start_error != 0)
        return 0;
    l.pid = pm_fork_script(directory, command, env);
    return 0;
}

void free_replies(void *p)
{
    auto *r = static_cast<cl_comm_replies *>(p);
    if (r->key != nullptr)
        hm_free(r->key);
    r->key = nullptr;
    cl_comm_free_replies(&r);
}

void free_msg(void *p)
{
    auto *m = static_cast<cl_comm_msg_t *>(p);
    cl_comm_free(&m, 1);
}

cl_comm_msg_t make_reply(uint32_t node, const std::vector<uint8_t> &bytes)
{
    cl_comm_msg_t m{};
    m.node_id = node;
    m.port_id = PM_REMOTE_PORT;
    m.flags = 1;
    if (!bytes.empty()) {
        m.data = hm_alloc(bytes.size());
        memcpy(m.data, bytes.data(), bytes.size());
        m.data_length = uint32_t(bytes.size());
    }
    return m;
}

std::vector<uint8_t> status_reply(uint32_t status, uint32_t node)
{
    std::vector<uint8_t> b(PM_REPLY_LEN);
    pm_build_reply(b.data());
    hm_put_be32(b.data(), status);
    hm_put_be32(b.data() + 24, node);
    return b;
}

void deliver_replies(void *key, const std::vector<cl_comm_msg_t> &msgs)
{
    auto *r = static_cast<cl_comm_replies *>(hm_alloc(sizeof(cl_comm_replies)));
    r->key = key;
    r->num_replies = uint32_t(msgs.size());
    r->replies = static_cast<cl_comm_msg_t *>(hm_alloc(sizeof(cl_comm_msg_t) * (msgs.size() + 1)));
    for (size_t i = 0; i < msgs.size(); i++)
        r->replies[i] = msgs[i];
    pm_event_handler(cl_create_event(CL_REMOTE_REPLY_EVENT, r, free_replies));
}

} // namespace

PmLoop::PmLoop()
{
    current = this;
    saved_env = pm_env_now;
    loop_env = *pm_env_now;
    loop_env.comm_send = loop_send;
    loop_env.comm_reply = loop_reply;
    loop_env.service_start = fork_link;
    pm_set_env(&loop_env);
}

PmLoop::~PmLoop()
{
    for (auto &s : queue)
        hm_free(s.key);
    for (auto &s : waiting)
        hm_free(s.key);
    pm_set_env(saved_env);
    current = nullptr;
}

void PmLoop::pump()
{
    while (!queue.empty()) {
        PmLoopSent s = queue.front();
        queue.pop_front();
        std::vector<uint32_t> nodes = s.nodes;
        std::vector<cl_comm_msg_t> replies;
        bool waits = false;
        uint32_t op = s.data.size() >= 4 ? hm_get_be32(s.data.data()) : 0;
        for (uint32_t n : nodes) {
            if (n == 1) {
                have_reply = false;
                auto *m = static_cast<cl_comm_msg_t *>(hm_alloc(sizeof(cl_comm_msg_t)));
                m->node_id = 1;
                m->port_id = PM_REMOTE_PORT;
                m->service = 1;
                m->flags = 1;
                m->data = hm_alloc(s.data.size() + 1);
                memcpy(m->data, s.data.data(), s.data.size());
                m->data_length = uint32_t(s.data.size());
                pm_event_handler(cl_create_event(CL_REMOTE_MSG_EVENT, m, free_msg));
                if (!have_reply) {
                    waits = true; // postponed: its answer comes later
                    continue;
                }
                replies.push_back(make_reply(1, last_reply));
            } else if (answer.count(n)) {
                int64_t st = answer[n](op);
                replies.push_back(make_reply(n, status_reply(uint32_t(st), n)));
            } else {
                waits = true;
            }
        }
        if (waits) {
            for (auto &m : replies)
                hm_free(m.data);
            waiting.push_back(s);
            continue;
        }
        if (s.key != nullptr)
            deliver_replies(s.key, replies);
        else
            for (auto &m : replies)
                hm_free(m.data);
    }
}

void PmLoop::reply_waiting(uint32_t node, uint32_t status)
{
    ASSERT_FALSE(waiting.empty());
    PmLoopSent s = waiting.front();
    waiting.pop_front();
    std::vector<cl_comm_msg_t> replies{make_reply(node, status_reply(status, node))};
    deliver_replies(s.key, replies);
    pump();
}

void PmLoop::drive(const std::function<void()> &while_up)
{
    if (start_error != 0) {
        int e = start_error;
        start_error = 0;
        pm_event_handler(pm_service_answer(script_pkg, e));
        pump();
        return;
    }
    ASSERT_GT(pid, 0);
    pm_event_handler(pm_script_entry(script_pkg, pid, PM_SCRIPT_STATUS_UP, 0, 0));
    if (while_up)
        while_up();
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    pid_t was = pid;
    pid = -1;
    pm_event_handler(pm_script_entry(script_pkg, was, PM_SCRIPT_STATUS_DOWN, 0, (uint32_t)status));
    pump();
}

pid_t pm_fork_script(const char *directory, const char *command, char *const *env)
{
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        if (chdir(directory) != 0)
            _exit(127);
        execle("/bin/sh", "sh", "-c", command, (char *)nullptr, env);
        _exit(127);
    }
    setpgid(pid, pid);
    return pid;
}

cl_event *pm_script_entry(uint32_t pkg_id, int32_t pid, uint32_t status, uint32_t start_error, uint32_t wait_status)
{
    auto *r = static_cast<st_request *>(hm_alloc(sizeof(st_request)));
    r->type = ST_PKG_SCRIPT;
    r->flags = ST_REQUEST_INITIAL_VALUE;
    r->name = hm_strdup(("PKG*" + std::to_string(pkg_id)).c_str());
    void *pt = alloc_passthru(48, 0, 0);
    uint8_t *g = static_cast<uint8_t *>(pt_get_global(pt));
    const uint32_t w[12] = {0, 3, 1, 0, 0, pkg_id, (uint32_t)pid, status, 0, 0, start_error, wait_status};
    for (int i = 0; i < 12; i++)
        hm_put_be32(g + 4 * i, w[i]);
    r->value = pt;
    r->value_size = pt_get_size(pt);
    return cl_create_event(CL_STATUS_EVENT, r, nullptr);
}

cl_event *pm_service_answer(uint32_t pkg_id, int32_t result)
{
    auto *a = static_cast<ss_service_event *>(hm_alloc(sizeof(ss_service_event)));
    a->cookie = (void *)(uintptr_t)pkg_id;
    a->result = result;
    return cl_create_event(CL_SERVICE_EVENT, a, [](void *p) { hm_free(p); });
}

cl_event *pm_timer_pop(const char *name, int32_t index)
{
    auto *t = static_cast<cl_timer2_event *>(hm_alloc(sizeof(cl_timer2_event)));
    t->name = hm_strdup(name);
    t->index = index;
    return cl_create_event(CL_TIMER2_EVENT, t, [](void *p) {
        hm_free(static_cast<cl_timer2_event *>(p)->name);
        hm_free(p);
    });
}

std::vector<uint32_t> pm_loop_ops(const PmLoop &loop)
{
    std::vector<uint32_t> ops;
    for (const auto &s : loop.sent)
        ops.push_back(s.data.size() >= 4 ? hm_get_be32(s.data.data()) : 0);
    return ops;
}

} // namespace hmtest
