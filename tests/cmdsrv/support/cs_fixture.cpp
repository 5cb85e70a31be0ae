// The recording environment of the command server for in-process tests.
#include "cmdsrv/support/cs_fixture.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "gmsg/gmsg.h"
#include "gmsg/support/gmsg_fixture.h"
#include "statdb/statdb.h"
#include "utils/core/cl_event.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/passthru.h"

cl_event *cs_make_timer_event(const char *name, int32_t index, void *data);

namespace hmtest {

namespace {

CsWorld *world = nullptr;
std::vector<std::vector<uint8_t>> all_answers;
int released_count = 0;

int send(uint32_t port, uint32_t node, const void *data, uint32_t length, uint32_t flags, void *key)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    int rc = 0;
    size_t n = world->sent.size();
    if (n < world->send_results.size())
        rc = world->send_results[n];
    world->sent.push_back({port, node, std::vector<uint8_t>(p, p + length), flags, key});
    return rc;
}

int reply(const cl_comm_msg_t *, const void *data, uint32_t length)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    world->remote_replies.emplace_back(p, p + length);
    return world->reply_result;
}

void timer_start(const char *name, int32_t index, uint32_t secs, void *key)
{
    world->timers.push_back({name, index, secs, key});
}

void timer_stop(const char *name, int32_t)
{
    world->timers_stopped.push_back(name);
}

int privilege(const char *user, const char *host, const char *pkg)
{
    world->privilege_hosts.push_back(host);
    auto p = world->pkg_privileges.find(pkg);
    if (p != world->pkg_privileges.end())
        return p->second;
    auto it = world->privileges.find(user);
    return it == world->privileges.end() ? 0 : it->second;
}

int hostname(char *buf, size_t size)
{
    snprintf(buf, size, "%s", world->hostname.c_str());
    return 0;
}

int node_id(const char *name, uint32_t *id)
{
    if (world->summary_error != 0)
        return world->summary_error;
    auto it = world->nodes.find(name);
    if (it == world->nodes.end())
        return ENOENT;
    *id = it->second;
    return 0;
}

int package_id(const char *name, uint32_t *id)
{
    auto it = world->packages.find(name);
    if (it == world->packages.end())
        return ENOENT;
    *id = it->second;
    return 0;
}

void *copy_out(const std::vector<uint8_t> &v)
{
    void *p = hm_alloc(v.size() ? v.size() : 1);
    if (!v.empty())
        memcpy(p, v.data(), v.size());
    return p;
}

int cluster_status(void **value, uint32_t *size)
{
    std::vector<uint8_t> v = cluster_status_value(world->members);
    *value = copy_out(v);
    *size = uint32_t(v.size());
    return 0;
}

void free_status(void **value)
{
    hm_free(*value);
    *value = nullptr;
}

int get_status(uint32_t node, uint32_t type, const char *name, void **value, uint32_t *size)
{
    auto it = world->entries.find(entry_key(node, type, name));
    if (it == world->entries.end())
        return ENOENT;
    *value = copy_out(it->second);
    *size = uint32_t(it->second.size());
    return 0;
}

int callback_set(void *)
{
    world->callbacks_set++;
    return 0;
}

void callback_delete(void)
{
    world->callbacks_deleted++;
}

void status_done(st_request *req)
{
    world->status_done++;
    hm_free(req->value);
    delete req;
}

int safety_on(void)
{
    world->safety_calls.push_back("on");
    return world->safety_on_result;
}
int safety_off(void)
{
    world->safety_calls.push_back("off");
    return world->safety_off_result;
}
int set_reboot(void)
{
    world->safety_calls.push_back("reboot");
    return world->reboot_result;
}
int set_panic(void)
{
    world->safety_calls.push_back("panic");
    return world->panic_result;
}

void shutdown(void (*complete)(int), int force, int detach)
{
    world->shutdowns.push_back({force, detach});
    world->shutdown_complete = complete;
}

void link_done(cl_chain *, cl_chain_link *)
{
    world->links_done++;
}

uint32_t local_node_id(void)
{
    return world->local_id;
}

const cs_env recording_env = {
    send,          reply,      timer_start, timer_stop, privilege,    hostname,   node_id,
    package_id,    cluster_status, free_status, get_status, callback_set, callback_delete, status_done,
    safety_on,     safety_off, set_reboot,  set_panic,  shutdown,     link_done,  local_node_id,
};

struct Origin {
    std::vector<uint8_t> bytes;
};

int origin_reply(void *, const void *data, uint32_t length)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    all_answers.emplace_back(p, p + length);
    return 0;
}

void origin_release(void *origin)
{
    released_count++;
    delete static_cast<Origin *>(origin);
}

void free_nothing(void *) {}

} // namespace

const cs_env &cs_recording_env()
{
    return recording_env;
}

CsHarness::CsHarness(bool setup_events) : w(*new CsWorld)
{
    if (setup_events)
        gmsg_process_setup();
    world = &w;
    all_answers.clear();
    released_count = 0;
    w.members = {{1, 1}, {2, 1}, {3, 1}};
    cs_set_env(&recording_env);
    cs_create_queue();
}

CsHarness::~CsHarness()
{
    cs_stop();
    cs_set_env(nullptr);
    world = nullptr;
    delete &w;
}

std::vector<std::vector<uint8_t>> CsHarness::local(const std::vector<uint8_t> &msg, const std::string &user,
                                                   const std::string &host)
{
    size_t before = all_answers.size();
    auto *o = new Origin{msg};
    auto *req = new cs_request{};
    req->data = o->bytes.data();
    req->length = uint32_t(o->bytes.size());
    snprintf(req->user, sizeof req->user, "%s", user.c_str());
    snprintf(req->host, sizeof req->host, "%s", host.c_str());
    req->origin = o;
    req->reply = origin_reply;
    req->release = origin_release;
    cs_local_request(req);
    return std::vector<std::vector<uint8_t>>(all_answers.begin() + long(before), all_answers.end());
}

std::vector<std::vector<uint8_t>> &CsHarness::answers()
{
    return all_answers;
}

int CsHarness::released() const
{
    return released_count;
}

void CsHarness::remote(const std::vector<uint8_t> &msg, uint32_t from)
{
    auto *m = static_cast<cl_comm_msg_t *>(hm_alloc(sizeof(cl_comm_msg_t)));
    *m = cl_comm_msg_t{};
    m->node_id = from;
    m->port_id = CS_REMOTE_PORT;
    m->data = copy_out(msg);
    m->data_length = uint32_t(msg.size());
    cmdsrv_event_handler(cl_create_event(CL_REMOTE_MSG_EVENT, m, free_nothing));
}

void CsHarness::reply_to(const CsSent &s, const std::vector<uint8_t> &bytes, uint32_t status, uint32_t reply_status)
{
    auto *r = static_cast<cl_comm_replies *>(hm_alloc(sizeof(cl_comm_replies)));
    r->key = s.key;
    r->status = status;
    r->num_replies = 1;
    r->replies = static_cast<cl_comm_msg_t *>(hm_alloc(sizeof(cl_comm_msg_t)));
    r->replies[0] = cl_comm_msg_t{};
    r->replies[0].node_id = s.node;
    r->replies[0].status = reply_status;
    r->replies[0].data = copy_out(bytes);
    r->replies[0].data_length = uint32_t(bytes.size());
    cmdsrv_event_handler(cl_create_event(CL_REMOTE_REPLY_EVENT, r, [](void *p) {
        auto *x = static_cast<cl_comm_replies *>(p);
        cl_comm_free_replies(&x);
    }));
}

void CsHarness::pop_timer(const CsTimer &t)
{
    cmdsrv_event_handler(cs_make_timer_event(t.name.c_str(), t.index, t.key));
}

void CsHarness::status_event(void *key, const std::map<uint32_t, int> &states)
{
    auto *req = new st_request{};
    std::vector<uint8_t> v = cluster_status_value(states);
    req->type = ST_CLUSTER;
    req->value = copy_out(v);
    req->value_size = uint32_t(v.size());
    req->key = key;
    cmdsrv_event_handler(cl_create_event(CL_STATUS_EVENT, req, free_nothing));
}

std::vector<uint8_t> cs_request_bytes(uint32_t op, const cs_data &d, uint32_t version, uint32_t min_version,
                                      uint32_t flag)
{
    uint32_t len = cs_data_msg_length(&d);
    std::vector<uint8_t> msg(CS_HDR_LEN + len, 0);
    uint32_t count = 0;
    cs_build_msg(&d, msg.data() + CS_HDR_LEN, len, &count);
    cs_build_hdr(msg.data(), op, flag, count, CS_HDR_LEN, len);
    hm_put_be32(msg.data() + 4, version);
    hm_put_be32(msg.data() + 8, min_version);
    return msg;
}

std::vector<uint8_t> cs_yo_request_bytes(uint32_t op, const std::string &text)
{
    std::vector<uint8_t> msg(CS_HDR_LEN + text.size() + 2, 0);
    cs_build_hdr(msg.data(), op, 0, 0, CS_HDR_LEN, uint32_t(text.size() + 1));
    cs_set_msg_style(msg.data(), CS_STYLE_YO);
    memcpy(msg.data() + CS_HDR_LEN, text.data(), text.size());
    return msg;
}

std::vector<uint8_t> cluster_status_value(const std::map<uint32_t, int> &states)
{
    void *pt = alloc_passthru(104, uint32_t(states.size()), 72);
    uint32_t i = 0;
    for (const auto &s : states) {
        uint8_t *item = static_cast<uint8_t *>(pt_get_item(pt, i++));
        hm_put_be32(item, 101);
        hm_put_be32(item + 4, 3);
        hm_put_be32(item + 8, 1);
        hm_put_be32(item + 16, s.first);
        hm_put_be32(item + 20, uint32_t(s.second));
    }
    const uint8_t *p = static_cast<const uint8_t *>(pt);
    std::vector<uint8_t> v(p, p + pt_get_size(pt));
    hm_free(pt);
    return v;
}

std::vector<uint8_t> pm_reply_bytes(uint32_t status, uint32_t detail, const std::string &yo)
{
    std::vector<uint8_t> r(92 + (yo.empty() ? 0 : yo.size() + 1), 0);
    uint32_t w[23] = {status, 8, 1, 4, 0, detail};
    if (!yo.empty()) {
        w[21] = uint32_t(yo.size());
        w[22] = 92;
        memcpy(r.data() + 92, yo.data(), yo.size());
    }
    for (int i = 0; i < 23; i++)
        hm_put_be32(r.data() + 4 * i, w[i]);
    return r;
}

uint32_t word(const std::vector<uint8_t> &msg, int i)
{
    return msg.size() >= size_t(4 * i + 4) ? hm_get_be32(msg.data() + 4 * i) : 0xDEADBEEF;
}

std::string entry_key(uint32_t node, uint32_t type, const std::string &name)
{
    return std::to_string(node) + "/" + std::to_string(type) + "/" + name;
}

} // namespace hmtest
