#include "pkg/support/pm_world.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <fcntl.h>
#include <unistd.h>

#include "cdb/cl_config.h"
#include "config/cf_cache.h"
#include "config/cf_create_cl.h"
#include "config/cf_globals.h"
#include "config/cf_list_walk.h"
#include "config/cf_store.h"
#include "config/support/cf_store_sample.h"
#include "statdb/statdb.h"
#include "utils/cl_event.h"
#include "utils/hm_alloc.h"
#include "utils/hm_be.h"
#include "utils/platform_vars.h"
#include "utils/support/log_capture.h"

namespace hmtest {

PmRecorder *PmRecorder::current = nullptr;

namespace {

PmCalls &c() { return PmRecorder::current->calls; }

int bind(cl_event_queue *)
{
    c().bind_calls++;
    return c().bind_rc;
}
int send(const uint32_t *nodes, uint32_t count, const void *data, uint32_t length, uint32_t flags, void *,
         cl_event_queue *)
{
    PmSent s;
    s.data.assign(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + length);
    s.flags = flags;
    if (nodes != nullptr)
        s.nodes.assign(nodes, nodes + count);
    c().sends.push_back(s);
    return c().send_rc;
}
int reply(const cl_comm_msg_t *, const void *data, uint32_t length)
{
    c().replies.emplace_back(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + length);
    return c().reply_rc;
}
int nack(const cl_comm_msg_t *, int reason)
{
    c().nacks.push_back(reason);
    return c().nack_rc;
}
void timer_start(const char *name, int32_t, uint32_t, cl_event_queue *, void *)
{
    c().acts.push_back(std::string("timer ") + name);
}
void timer_stop(const char *name, int32_t) { c().acts.push_back(std::string("stop ") + name); }
int sync(uint32_t, uint32_t, int32_t, int32_t, void *, cl_event_queue *) { return 1; }
int kill_node(uint32_t node, int reason, const char *text)
{
    c().acts.push_back("kill " + std::to_string(node) + " " + std::to_string(reason) + " " + text);
    return c().kill_rc;
}
void failfast(const char *text) { c().acts.push_back(std::string("failfast ") + text); }
int sync_file(const char *path)
{
    c().acts.push_back(std::string("sync ") + path);
    return 0;
}
int service_start(const char *name, uint32_t, const char *, const char *, const char *, char *const *, int32_t,
                  uint32_t, uint32_t, void *, cl_event_queue *, const char *, const char *)
{
    c().acts.push_back(std::string("run ") + name);
    return 0;
}
int service_halt(const char *name, void *, cl_event_queue *)
{
    c().acts.push_back(std::string("halt ") + name);
    return 0;
}
int reset_rc(const char *name, void *, cl_event_queue *)
{
    c().acts.push_back(std::string("reset ") + name);
    return 0;
}
int maintenance(yo *, const char *name, cl_event_queue *, int kind)
{
    c().acts.push_back("maintenance " + std::to_string(kind) + " " + name);
    return 0;
}
void declare(const char *id) { c().declared.push_back(id); }
int status_cb(cl_event_queue *)
{
    c().status_callbacks++;
    return c().status_cb_rc;
}
int config_cb(const char *pattern, cl_event_queue *)
{
    c().config_patterns.push_back(pattern);
    auto it = c().config_cb_rc.find(pattern);
    return it != c().config_cb_rc.end() ? it->second : 0;
}

const pm_env recording = {bind,     send,         reply,         nack,        timer_start, timer_stop,
                          sync,     kill_node,    failfast,      sync_file,   service_start, service_halt,
                          reset_rc, maintenance,  declare,       status_cb,   config_cb};

void free_replies(void *p)
{
    auto *r = static_cast<cl_comm_replies *>(p);
    if (r->key != nullptr)
        hm_free(r->key);
    r->key = nullptr;
    cl_comm_free_replies(&r);
}

} // namespace

PmRecorder::PmRecorder()
{
    current = this;
    pm_set_env(&recording);
}

PmRecorder::~PmRecorder()
{
    pm_set_env(nullptr);
    current = nullptr;
}

PmDb::PmDb(const std::vector<PmPkgSpec> &pkgs, const std::map<std::string, std::string> &vars)
{
    if (!vars.empty()) {
        FILE *f = fopen((db.dir + "/hxcluster.conf").c_str(), "a");
        for (const auto &[k, v] : vars)
            fprintf(f, "%s=%s\n", k.c_str(), v.c_str());
        fclose(f);
        destroy_platform_vars();
    }
    // The cluster, written and loaded back as the running configuration,
    // then each package stored on it in one transaction.
    cl *s = storefx::sample("east", 42, 3, 1);
    cl_config_handle *h = nullptr;
    bool good = cl_config_connect_create(nullptr, &h, 0, db.file.c_str(), nullptr) == 0 &&
                cl_config_begin_transaction(h, nullptr) == 0 && cf_add_cl_in_config(s, h, 1, nullptr) == 0 &&
                cl_config_commit_transaction(h, CL_CONFIG_COMMIT_NORMAL, nullptr) == 0;
    if (h != nullptr)
        cl_config_disconnect(&h, nullptr);
    cf_destroy_cluster(&s);
    cf_clear_cache();
    cl *cur = good ? cf_create_cl_from_cdb_file(db.file.c_str(), nullptr) : nullptr;
    good = cur != nullptr && cf_private_cache_cl(&cdb_cache, cur, 1, nullptr) == 0 &&
           cl_config_connect_local(&h, db.file.c_str(), nullptr) == 0 && cl_config_begin_transaction(h, nullptr) == 0;
    for (const PmPkgSpec &spec : pkgs) {
        if (!good)
            break;
        pkg *p = cf_append<pkg>(cur->pkgs);
        p->pkg.pkg_id = htonl(spec.id);
        storefx::put(p->pkg.pkg_name, spec.name);
        p->pkg.flags = htonl(spec.flags);
        for (const auto &[node, order] : spec.nodes) {
            auto *n = cf_append<cf_p_node>(p->nodes);
            n->node.node_id = htonl(node);
            n->node.order = htonl(order);
        }
        if (!spec.script_log.empty())
            p->script_log_file = hm_strdup(spec.script_log.c_str());
        good = cf_store_pkg_in_config(cur, nullptr, p, h, 2, nullptr) == 0;
        EXPECT_TRUE(good) << "package " << spec.name;
    }
    if (h != nullptr) {
        if (good)
            good = cl_config_commit_transaction(h, CL_CONFIG_COMMIT_NORMAL, nullptr) == 0;
        else
            cl_config_abort_transaction(h, nullptr);
        cl_config_disconnect(&h, nullptr);
    }
    cf_clear_cache();
    ok = good;
    EXPECT_TRUE(ok) << "the database was not written";
    bc_local_node_id = 1;
    st_init();
}

PmDb::~PmDb()
{
    pm_reset();
    st_shutdown();
}

pm_package *pm_test_package(uint32_t id, const std::string &name, uint32_t flags,
                            const std::vector<std::pair<uint32_t, uint32_t>> &nodes)
{
    if (pm_bc_cluster == nullptr)
        pm_bc_cluster = static_cast<bc_cluster *>(hm_alloc(sizeof(bc_cluster)));
    auto *conf = cf_append<bc_pkg>(pm_bc_cluster->pkgs);
    conf->pkg.pkg_id = htonl(id);
    snprintf(conf->pkg.pkg_name, sizeof conf->pkg.pkg_name, "%s", name.c_str());
    conf->pkg.flags = htonl(flags);
    for (const auto &[node, order] : nodes) {
        auto *n = cf_append<bc_p_node>(conf->nodes);
        n->node.node_id = htonl(node);
        n->node.order = htonl(order);
    }
    return pm_add_package(conf);
}

void pm_death_prepare()
{
    death_log_to_stderr();
    for (int fd = 3; fd < 1024; fd++)
        close(fd);
    int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
        dup2(null_fd, 1);
        close(null_fd);
    }
}

cl_comm_msg_t *pm_received(uint32_t sender, bool waits, const std::vector<uint8_t> &bytes)
{
    auto *m = static_cast<cl_comm_msg_t *>(hm_alloc(sizeof(cl_comm_msg_t)));
    m->node_id = sender;
    m->port_id = PM_REMOTE_PORT;
    m->service = 1;
    m->flags = waits ? 1 : 0;
    m->data = hm_alloc(bytes.size() + 1);
    memcpy(m->data, bytes.data(), bytes.size());
    m->data_length = uint32_t(bytes.size());
    return m;
}

cl_event *pm_msg_event(uint32_t sender, bool waits, const std::vector<uint8_t> &bytes)
{
    cl_comm_msg_t *m = pm_received(sender, waits, bytes);
    return cl_create_event(CL_REMOTE_MSG_EVENT, m, [](void *p) {
        auto *msg = static_cast<cl_comm_msg_t *>(p);
        cl_comm_free(&msg, 1);
    });
}

std::vector<uint8_t> pm_request(uint32_t op, uint32_t package_id, const std::vector<uint8_t> &attachment,
                                uint32_t sub_op)
{
    std::vector<uint8_t> b(PM_REQ_LEN + attachment.size());
    pm_build_request(b.data(), op, sub_op, package_id);
    if (!attachment.empty()) {
        hm_put_be32(b.data() + 36, uint32_t(attachment.size()));
        hm_put_be32(b.data() + 40, PM_REQ_ATTACH_OFFSET);
        memcpy(b.data() + PM_REQ_LEN, attachment.data(), attachment.size());
    }
    return b;
}

cl_event *pm_reply_event(uint32_t op, uint32_t package_id, uint32_t incarnation,
                         const std::vector<PmReplySpec> &replies)
{
    auto *r = static_cast<cl_comm_replies *>(hm_alloc(sizeof(cl_comm_replies)));
    auto *key = static_cast<pm_reply_key *>(hm_alloc(sizeof(pm_reply_key)));
    *key = pm_reply_key{op, package_id, 0, incarnation};
    r->key = key;
    r->num_replies = uint32_t(replies.size());
    r->replies = static_cast<cl_comm_msg_t *>(hm_alloc(sizeof(cl_comm_msg_t) * (replies.size() + 1)));
    for (size_t i = 0; i < replies.size(); i++) {
        cl_comm_msg_t &m = r->replies[i];
        m.node_id = replies[i].node;
        m.port_id = PM_REMOTE_PORT;
        m.flags = 1;
        m.status = replies[i].status;
        if (!replies[i].bytes.empty()) {
            m.data = hm_alloc(replies[i].bytes.size());
            memcpy(m.data, replies[i].bytes.data(), replies[i].bytes.size());
            m.data_length = uint32_t(replies[i].bytes.size());
        }
    }
    return cl_create_event(CL_REMOTE_REPLY_EVENT, r, free_replies);
}

std::vector<uint8_t> pm_reply_bytes(uint32_t status, uint32_t node)
{
    std::vector<uint8_t> b(PM_REPLY_LEN);
    pm_build_reply(b.data());
    hm_put_be32(b.data(), status);
    hm_put_be32(b.data() + 24, node);
    return b;
}

} // namespace hmtest
