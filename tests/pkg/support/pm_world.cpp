#include "pkg/support/pm_world.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <fcntl.h>
#include <unistd.h>

#include "cdb/cl_config.h"
#include "config/model/cf_cache.h"
#include "config/model/cf_create_cl.h"
#include "config/model/cf_globals.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_store.h"
#include "config/support/cf_store_sample.h"
#include "statdb/statdb.h"
#include "utils/core/cl_event.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/platform_vars.h"
#include "utils/support/log_capture.h"
#include "cmdsrv/support/cs_fixture.h"
#include "pe/pe_types.h"
#include "utils/core/yo.h"

namespace hmtest {

PmRecorder *PmRecorder::current = nullptr;

namespace {

PmCalls &c() { return PmRecorder::current->calls; }

int bind(cl_event_queue *)
{
    c().bind_calls++;
    return c().bind_rc;
}
int send(const uint32_t *nodes, uint32_t count, const void *data, uint32_t length, uint32_t flags, void *key,
         cl_event_queue *)
{
    PmSent s;
    s.data.assign(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + length);
    s.flags = flags;
    if (nodes != nullptr)
        s.nodes.assign(nodes, nodes + count);
    c().sends.push_back(s);
    // A key sent is the messaging layer's, which hands it back with the
    // replies; none come back here (tests make their own).
    if (c().send_rc == 0)
        hm_free(key);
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
// "maintenance <kind> <service> [<name>:<halt timeout> ...]" from the list.
int maintenance(yo *list, const char *name, cl_event_queue *, int kind)
{
    std::string act = "maintenance " + std::to_string(kind) + " " + name + " [";
    for (cl_list2_element *l = list != nullptr && yo_is_list(list) ? yo_get_list(list)->first : nullptr; l != nullptr;
         l = l->next) {
        yo *m = static_cast<yo *>(cl_list2_element_get_data(l));
        const char *n = yo_get_string(m, "service_name");
        const char *t = yo_get_string(m, "service_halt_timeout");
        act += std::string(n != nullptr ? n : "?") + ":" + (t != nullptr ? t : "?") + " ";
    }
    c().acts.push_back(act + "]");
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

void rlog(int, const char *text) { c().acts.push_back(std::string("rlog ") + text); }
int script_cb(cl_event_queue *)
{
    c().script_callbacks++;
    return 0;
}
int service_cb(uint32_t type, cl_event_queue *)
{
    c().service_callback_types.push_back(type);
    return 0;
}

const pm_env recording = {bind,     send,         reply,         nack,        timer_start, timer_stop,
                          sync,     kill_node,    failfast,      sync_file,   service_start, service_halt,
                          reset_rc, maintenance,  declare,       status_cb,   config_cb,    rlog,         script_cb,
                          nullptr, service_cb,  nullptr,      nullptr};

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

namespace {

cf_weight *add_weight(cl_list &l, const std::string &name, const std::string &value)
{
    auto *w = cf_append<cf_weight>(l);
    w->name = hm_strdup(name.c_str());
    w->value = hm_strdup(value.c_str());
    storefx::put(w->weight.value, value);
    return w;
}

} // namespace

PmDb::PmDb(const std::vector<PmPkgSpec> &pkgs, const std::map<std::string, std::string> &vars,
           const PmClusterSpec &cluster)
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
    if (!cluster.load_balancing.empty())
        yo_set_string(s->cluster_config, "load_balancing", cluster.load_balancing.c_str());
    for (cf_node *n : cf_each<cf_node>(s->nodes)) {
        auto it = cluster.capacities.find(ntohl(n->node.node_id));
        if (it != cluster.capacities.end())
            for (const auto &[name, value] : it->second)
                add_weight(n->capacities, name, value);
    }
    for (const auto &[name, value] : cluster.weight_defaults)
        add_weight(s->weight_defaults, name, value);
    if (cluster.shape)
        cluster.shape(s);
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
        p->pkg.spare_8 = htonl(spec.word8);
        p->pkg.priority = htonl(spec.priority);
        p->pkg.successor_halt_timeout = htonl(spec.succ_halt_timeout);
        for (const auto &[node, order] : spec.nodes) {
            auto *n = cf_append<cf_p_node>(p->nodes);
            n->node.node_id = htonl(node);
            n->node.order = htonl(order);
        }
        if (!spec.script_log.empty())
            p->script_log_file = hm_strdup(spec.script_log.c_str());
        for (const auto &[name, value] : spec.weights)
            add_weight(p->weights, name, value);
        good = cf_store_pkg_in_config(cur, nullptr, p, h, 2, nullptr) == 0;
        EXPECT_TRUE(good) << "package " << spec.name;
    }
    if (h != nullptr) {
        // Without packages the transaction changes nothing (ENODATA): the
        // file written above stays as it is.
        if (good)
            good = cl_config_commit_transaction(h, CL_CONFIG_COMMIT_NORMAL, nullptr) == 0 || errno == ENODATA;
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

bool PmDb::put_raw(const std::string &path, const std::vector<uint8_t> &value)
{
    cl_config_handle *h = nullptr;
    if (cl_config_connect_local(&h, db.file.c_str(), nullptr) != 0)
        return false;
    // An update names the object as the lookup returned it.
    cl_config_object_set *existing = cl_config_lookup(h, path.c_str(), 0, nullptr);
    cl_config_object *co = existing != nullptr ? cl_config_first_object(existing) : cl_config_allocate_object();
    if (existing == nullptr)
        cl_config_set_name(co, path.c_str());
    cl_config_set_value(co, value.data(), int(value.size()));
    // The same value again changes nothing (ENODATA): it is stored either way.
    bool good = cl_config_begin_transaction(h, nullptr) == 0 &&
                (existing != nullptr ? cl_config_update(h, co, nullptr) : cl_config_create(h, co, nullptr)) == 0 &&
                (cl_config_commit_transaction(h, CL_CONFIG_COMMIT_NORMAL, nullptr) == 0 || errno == ENODATA);
    if (existing != nullptr)
        cl_config_destroy_object_set(existing);
    else
        cl_config_destroy_object(co);
    cl_config_disconnect(&h, nullptr);
    return good;
}

bool PmDb::has(const std::string &path)
{
    cl_config_handle *h = nullptr;
    if (cl_config_connect_local(&h, db.file.c_str(), nullptr) != 0)
        return false;
    cl_config_object_set *found = cl_config_lookup(h, path.c_str(), 0, nullptr);
    bool there = found != nullptr && cl_config_first_object(found) != nullptr;
    if (found != nullptr)
        cl_config_destroy_object_set(found);
    cl_config_disconnect(&h, nullptr);
    return there;
}

bool PmDb::remove(const std::string &path)
{
    cl_config_handle *h = nullptr;
    if (cl_config_connect_local(&h, db.file.c_str(), nullptr) != 0)
        return false;
    cl_config_object_set *existing = cl_config_lookup(h, path.c_str(), 0, nullptr);
    bool good = existing != nullptr && cl_config_begin_transaction(h, nullptr) == 0 &&
                cl_config_delete(h, cl_config_first_object(existing), nullptr) == 0 &&
                cl_config_commit_transaction(h, CL_CONFIG_COMMIT_NORMAL, nullptr) == 0;
    if (existing != nullptr)
        cl_config_destroy_object_set(existing);
    cl_config_disconnect(&h, nullptr);
    return good;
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
                         const std::vector<PmReplySpec> &replies, uint32_t value)
{
    auto *r = static_cast<cl_comm_replies *>(hm_alloc(sizeof(cl_comm_replies)));
    auto *key = static_cast<pm_reply_key *>(hm_alloc(sizeof(pm_reply_key)));
    *key = pm_reply_key{op, package_id, value, incarnation};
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

// ---- the coordinator

std::vector<uint8_t> pm_cmd_bytes(uint32_t op, uint32_t package_id, uint32_t node, const std::string &text,
                                uint32_t sub_op)
{
    std::vector<uint8_t> b(PM_REQ_LEN + text.size() + 1, 0);
    pm_build_request(b.data(), op, sub_op, package_id);
    hm_put_be32(b.data() + 32, node);
    if (!text.empty()) {
        hm_put_be32(b.data() + 36, uint32_t(text.size() + 1));
        hm_put_be32(b.data() + 40, PM_REQ_ATTACH_OFFSET);
        memcpy(b.data() + PM_REQ_LEN, text.data(), text.size());
    }
    return b;
}

std::vector<uint8_t> pm_yo_cmd_bytes(uint32_t op, const std::string &yo_text, uint32_t sub_op)
{
    std::vector<uint8_t> b = pm_cmd_bytes(op, 0, 0, yo_text, sub_op);
    hm_put_be32(b.data() + 64, 1);
    return b;
}

void pm_make_coordinator()
{
    active_coordinator = 1;
    pkg_coordinator = int32_t(bc_local_node_id);
    pm_reform_state = PM_NONE;
}

void pm_set_members(const std::map<uint32_t, int> &states)
{
    std::vector<uint8_t> v = cluster_status_value(states);
    if (!st_status_exists(0, ST_CLUSTER, "CLUSTER_STATUS_NAME")) {
        EXPECT_EQ(0, st_create(0, ST_CLUSTER, "CLUSTER_STATUS_NAME"));
    }
    EXPECT_EQ(0, st_set_status(0, ST_CLUSTER, "CLUSTER_STATUS_NAME", uint32_t(v.size()), v.data(), 0, nullptr));
}

void pm_set_node_state(pm_package *pkg, uint32_t node, uint32_t state, uint32_t flags)
{
    p_node *n = pm_find_node(pkg, node);
    ASSERT_NE(nullptr, n);
    pm_set_w(n->node_info[PN_STATE], state);
    pm_set_w(n->node_info[PN_LOCAL_FLAGS], flags);
}

void pm_set_global_state(pm_package *pkg, uint32_t state, int32_t owner)
{
    pm_set_w(pkg->p_coord_info[PC_STATE], state);
    pm_set_w(pkg->p_coord_info[PC_OWNER], uint32_t(owner));
}

PmAnswer pm_answer(const std::vector<uint8_t> &reply)
{
    pm_reply r{};
    EXPECT_EQ(0, pm_reply_decode(reply.data(), reply.size(), &r));
    PmAnswer a{r.status, r.detail, ""};
    if (r.yo_length != 0 && r.yo_offset + uint64_t(r.yo_length) <= reply.size())
        a.yo.assign(reinterpret_cast<const char *>(reply.data()) + r.yo_offset, r.yo_length);
    return a;
}

PmPartsRecorder *PmPartsRecorder::current = nullptr;

namespace {

PmPartCall &record(const char *name, pm_package *pkg)
{
    PmPartCall c;
    c.name = name;
    c.package = pkg != nullptr ? pkg->id : 0;
    PmPartsRecorder::current->calls.push_back(c);
    return PmPartsRecorder::current->calls.back();
}

void done(const PmPartCall &c)
{
    PmPartsRecorder *r = PmPartsRecorder::current;
    if (r->on_call) {
        PmPartCall copy = c;
        r->on_call(copy);
    }
}

void nodes_of(PmPartCall &c, const uint32_t *ids, uint32_t n)
{
    if (ids != nullptr)
        c.nodes.assign(ids, ids + n);
}

#define REC_BEGIN(fn)                                                                                           \
    void rec_##fn(pm_package *pkg, cl_event *command)                                                           \
    {                                                                                                           \
        PmPartCall &c = record(#fn, pkg);                                                                       \
        c.op = pm_cmd_of(command)->op;                                                                          \
        c.cmd_id = pm_cmd_of(command)->cmd_id;                                                                  \
        done(c);                                                                                                \
    }
REC_BEGIN(cmd_run_begin)
REC_BEGIN(cmd_halt_begin)
REC_BEGIN(cmd_n_enabled_begin)
REC_BEGIN(cmd_s_enabled_begin)
REC_BEGIN(cmd_on_maintenance_begin)
REC_BEGIN(cmd_clear_detached_begin)
REC_BEGIN(cmd_online_reconfig_failed_clear_begin)

// An end answers its command with the status it was given.
void finish(pm_package *pkg, cl_event *command, int flag)
{
    pm_command *cmd = pm_cmd_of(command);
    if (cmd->yo_flag == 1 && (cmd->op == PM_CMD_SWITCH_ENABLE || cmd->op == PM_CMD_RECONFIG_FAILED_CLEAR))
        pm_cmd_yo_copy_done(pkg, command, cmd->status, flag);
    else
        pkg_complete_command(pkg, command, flag);
}

void end_common(const char *name, pm_package *pkg, cl_event *command, uint32_t node, int flag)
{
    PmPartCall &c = record(name, pkg);
    c.op = pm_cmd_of(command)->op;
    c.cmd_id = pm_cmd_of(command)->cmd_id;
    c.status = pm_cmd_of(command)->status;
    if (node != 0)
        c.nodes = {node};
    PmPartCall copy = c;
    finish(pkg, command, flag);
    done(copy);
}

void rec_run_end(pm_package *pkg, uint32_t node, cl_event *command, uint32_t, uint32_t)
{
    end_common("cmd_run_end", pkg, command, node, 1);
}
void rec_halt_end(pm_package *pkg, uint32_t node, cl_event *command, uint32_t, uint32_t)
{
    end_common("cmd_halt_end", pkg, command, node, 1);
}
void rec_n_enabled_end(pm_package *pkg, cl_event *command) { end_common("cmd_n_enabled_end", pkg, command, 0, 1); }
void rec_s_enabled_end(pm_package *pkg, cl_event *command, int flag)
{
    end_common("cmd_s_enabled_end", pkg, command, 0, flag);
}
void rec_on_maintenance_end(pm_package *pkg, cl_event *command)
{
    end_common("cmd_on_maintenance_end", pkg, command, 0, 1);
}
void rec_clear_detached_end(pm_package *pkg, cl_event *command)
{
    end_common("cmd_clear_detached_end", pkg, command, 0, 1);
}
void rec_reconfig_failed_clear_end(pm_package *pkg, cl_event *command, int flag)
{
    end_common("cmd_online_reconfig_failed_clear_end", pkg, command, 0, flag);
}

int request_done(PmPartCall &c)
{
    PmPartCall copy = c;
    done(copy);
    return PmPartsRecorder::current->request_rc;
}

int rec_inquiry(pm_package *pkg, int32_t type)
{
    PmPartCall &c = record("inquiry_request_ver2", pkg);
    c.sub_op = type;
    return request_done(c);
}
int rec_update(pm_package *pkg) { return request_done(record("update_request_ver2", pkg)); }
int rec_start(pm_package *pkg, const uint32_t *ids, uint32_t n, uint32_t cmd, int32_t sub_op)
{
    PmPartCall &c = record("start_request_ver2", pkg);
    nodes_of(c, ids, n);
    c.cmd_id = cmd;
    c.sub_op = sub_op;
    return request_done(c);
}
int rec_halt(pm_package *pkg, const uint32_t *ids, uint32_t n, uint32_t cmd, int32_t sub_op)
{
    PmPartCall &c = record("halt_request_ver2", pkg);
    nodes_of(c, ids, n);
    c.cmd_id = cmd;
    c.sub_op = sub_op;
    return request_done(c);
}
int rec_fail(pm_package *pkg, const uint32_t *ids, uint32_t n)
{
    PmPartCall &c = record("fail_request_ver2", pkg);
    nodes_of(c, ids, n);
    return request_done(c);
}
int rec_halt_wait(pm_package *pkg, const uint32_t *ids, uint32_t n, uint32_t cmd)
{
    PmPartCall &c = record("halt_wait_request_ver2", pkg);
    nodes_of(c, ids, n);
    c.cmd_id = cmd;
    return request_done(c);
}
int rec_fail_wait(pm_package *pkg, const uint32_t *ids, uint32_t n)
{
    PmPartCall &c = record("fail_wait_request_ver2", pkg);
    nodes_of(c, ids, n);
    return request_done(c);
}
int rec_reconfig(pm_package *pkg, const uint32_t *ids, uint32_t n, uint32_t cmd)
{
    PmPartCall &c = record("reconfig_request_ver2", pkg);
    nodes_of(c, ids, n);
    c.cmd_id = cmd;
    return request_done(c);
}
int rec_switch(pm_package *pkg, int32_t sub_op, uint32_t cmd)
{
    PmPartCall &c = record("switch_enabled_request_ver2", pkg);
    c.sub_op = sub_op;
    c.cmd_id = cmd;
    return request_done(c);
}
int rec_node_enabled(pm_package *pkg, int32_t sub_op, uint32_t node, uint32_t cmd)
{
    PmPartCall &c = record("node_enabled_request_ver2", pkg);
    c.sub_op = sub_op;
    c.nodes = {node};
    c.cmd_id = cmd;
    return request_done(c);
}
int rec_node_flag(pm_package *pkg, int32_t sub_op, uint32_t node)
{
    PmPartCall &c = record("set_node_flag_request_ver2", pkg);
    c.sub_op = sub_op;
    c.nodes = {node};
    return request_done(c);
}
int rec_reset_rc(pm_package *pkg, const char *service, uint32_t node, uint32_t cmd)
{
    PmPartCall &c = record("reset_rc_request_ver2", pkg);
    c.text = service;
    c.nodes = {node};
    c.cmd_id = cmd;
    return request_done(c);
}
int rec_runtime(pm_package *pkg, int32_t sub_op, uint32_t cmd)
{
    PmPartCall &c = record("runtime_flag_request_ver2", pkg);
    c.sub_op = sub_op;
    c.cmd_id = cmd;
    return request_done(c);
}
int rec_maintenance(pm_package *pkg, int32_t sub_op, const uint32_t *ids, uint32_t n, uint32_t cmd)
{
    PmPartCall &c = record("maintenance_switch_request_ver2", pkg);
    c.sub_op = sub_op;
    nodes_of(c, ids, n);
    c.cmd_id = cmd;
    return request_done(c);
}
int rec_site(pm_package *pkg) { return request_done(record("set_current_site_id_request_ver2", pkg)); }
int rec_reconfig_clear(pm_package *pkg, uint32_t cmd)
{
    PmPartCall &c = record("reconfig_failed_clear_request_ver2", pkg);
    c.cmd_id = cmd;
    return request_done(c);
}
int rec_set_state(pm_package *pkg, const uint32_t *ids, uint32_t n, uint32_t cmd, int32_t state, int32_t)
{
    PmPartCall &c = record("set_package_state_request_ver2", pkg);
    nodes_of(c, ids, n);
    c.cmd_id = cmd;
    c.state = state;
    return request_done(c);
}
void rec_dep_status(pm_package *pkg, pe_dependee *dep)
{
    PmPartCall &c = record("pm_set_pkg_dep_status", pkg);
    c.sub_op = dep != nullptr ? dep->dependency_id : 0;
    done(c);
}
int rec_deps_maint(pm_package *pkg, std::string *)
{
    done(record("pm_check_pkg_dependencies_in_maintenance", pkg));
    return 0;
}
void rec_notify(pm_package *pkg, uint32_t op, uint32_t reason)
{
    PmPartCall &c = record("pm_setup_notify_request", pkg);
    c.op = op;
    c.status = reason;
    done(c);
}
int rec_subnet(pm_package *pkg)
{
    done(record("pm_check_subnet_status", pkg));
    return 1;
}
int rec_subnet6(pm_package *pkg)
{
    done(record("pm_check_subnet6_status", pkg));
    return 1;
}
int rec_genres(pm_package *pkg, int skip, int severity)
{
    PmPartCall &c = record("pm_genres_check_package", pkg);
    c.sub_op = skip;
    c.state = severity;
    done(c);
    return 1;
}

const pm_parts recording_parts = {
    rec_cmd_run_begin,
    rec_cmd_halt_begin,
    rec_cmd_n_enabled_begin,
    rec_cmd_s_enabled_begin,
    rec_cmd_on_maintenance_begin,
    rec_cmd_clear_detached_begin,
    rec_cmd_online_reconfig_failed_clear_begin,
    rec_run_end,
    rec_halt_end,
    rec_n_enabled_end,
    rec_s_enabled_end,
    rec_on_maintenance_end,
    rec_clear_detached_end,
    rec_reconfig_failed_clear_end,
    rec_inquiry,
    rec_update,
    rec_start,
    rec_halt,
    rec_fail,
    rec_halt_wait,
    rec_fail_wait,
    rec_reconfig,
    rec_switch,
    rec_node_enabled,
    rec_node_flag,
    rec_reset_rc,
    rec_runtime,
    rec_maintenance,
    rec_site,
    rec_reconfig_clear,
    rec_set_state,
    rec_dep_status,
    rec_deps_maint,
    rec_notify,
    rec_subnet,
    rec_subnet6,
    rec_genres,
    nullptr,
    nullptr,
    nullptr,
};

} // namespace

PmPartsRecorder::PmPartsRecorder() : table(recording_parts)
{
    current = this;
    install();
}

PmPartsRecorder::~PmPartsRecorder()
{
    pm_set_parts(nullptr);
    current = nullptr;
}

void PmPartsRecorder::install() { pm_set_parts(&table); }

std::vector<PmPartCall> PmPartsRecorder::of(const std::string &name) const
{
    std::vector<PmPartCall> out;
    for (const PmPartCall &c : calls)
        if (c.name == name)
            out.push_back(c);
    return out;
}

std::vector<uint8_t> pm_status_entry(uint32_t type, const std::string &name, int *rc)
{
    void *value = nullptr, *history = nullptr;
    uint32_t size = 0, hsize = 0;
    int r = st_get_status(0, type, name.c_str(), &size, &value, &hsize, &history);
    if (rc != nullptr)
        *rc = r;
    std::vector<uint8_t> v(static_cast<uint8_t *>(value), static_cast<uint8_t *>(value) + size);
    st_free_status(&value, &history);
    return v;
}

} // namespace hmtest
