// Services of Windows nodes: the service query (op 50/51) to each such
// node, the numbering of the services across the nodes, and a free id and
// name for a new package service.
//
// Wire form of the request and of its reply, big-endian:
//   0 header (32) | 32 offset of the entries | 36 number of entries |
//   40 sender names | entries of 52 bytes each:
//     0 node id | 4 not used | 8 service name (40, NUL-padded) | 48 value.
// A reply is outside input: its entries must lie inside it, their number
// is capped, and names are cut at 39 characters.
#include <arpa/inet.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>

#include <string>
#include <vector>

#include "config/model/cf_cache.h"
#include "config/model/cf_cluster_handle.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/discovery/cf_discovery.h"
#include "utils/com/cl_com_msg.h"
#include "utils/com/cl_com_target.h"
#include "utils/core/cl_log_modules.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"

#define CNF CL_MOD_CNF

namespace {

int reply_wait_s = CF_SERVICE_REPLY_S;

const char *const kRestricted[] = {"Alerter",  "Browser", "EventLog", "Schedule", "Hexmoor",
                                   "HMConfig", "HMSnmpAgt", "SimpTcp", "Spooler"};

// Structured-error types of the service findings.
const int kTypeStorage = 4;
const int kSubNoQuery = 12;
const int kSubRestricted = 8;

bool is_windows(const cf_node *n)
{
    return strncmp(n->os_release, "Windows", 7) == 0;
}

void put_entry(uint8_t *at, const cf_service_entry &e)
{
    hm_put_be32(at, e.node_id);
    memcpy(at + 8, e.name, strnlen(e.name, CF_SERVICE_NAME_MAX - 1));
    hm_put_be32(at + 48, e.value);
}

void get_entry(const uint8_t *at, cf_service_entry *e)
{
    e->node_id = hm_get_be32(at);
    size_t n = strnlen(reinterpret_cast<const char *>(at + 8), CF_SERVICE_NAME_MAX - 1);
    memcpy(e->name, at + 8, n);
    e->name[n] = '\0';
    e->value = hm_get_be32(at + 48);
}

} // namespace

void cf_set_service_reply_wait_for_test(int seconds)
{
    reply_wait_s = seconds > 0 ? seconds : CF_SERVICE_REPLY_S;
}

int is_restricted_service(const char *name)
{
    for (const char *r : kRestricted)
        if (name != nullptr && strcmp(name, r) == 0)
            return 1;
    return 0;
}

cf_node_service *cf_lookup_service(cf_node *n, const char *name)
{
    return cf_find<cf_node_service>(n->services, [&](cf_node_service *s) { return strcmp(s->name, name) == 0; });
}

uint8_t *cf_build_service_req(const cf_service_entry *entries, int count, uint32_t *len)
{
    if (count < 0)
        count = 0;
    uint32_t size = CF_SERVICE_MSG_FIXED + uint32_t(cf_local_hdr_length) + uint32_t(count) * CF_SERVICE_ENTRY_LEN;
    auto *m = static_cast<uint8_t *>(hm_alloc(size));
    uint32_t at = CF_SERVICE_MSG_FIXED;
    cf_build_msg_hdr(m, SERVICE_QUERY_REQ, &at);
    hm_put_be32(m + 32, at);
    hm_put_be32(m + 36, uint32_t(count));
    for (int i = 0; i < count; i++)
        put_entry(m + at + uint32_t(i) * CF_SERVICE_ENTRY_LEN, entries[i]);
    *len = size;
    return m;
}

int cf_service_reply_decode(const void *msg, size_t len, int expect, cf_service_entry **out, int *count)
{
    *out = nullptr;
    *count = 0;
    if (msg == nullptr || len < CF_SERVICE_MSG_FIXED) {
        errno = EPROTO;
        return -1;
    }
    const auto *b = static_cast<const uint8_t *>(msg);
    uint32_t off = hm_get_be32(b + 32), n = hm_get_be32(b + 36);
    if (expect >= 0 && n != uint32_t(expect)) {
        errno = EPROTO;
        return -1;
    }
    if (n > CF_SERVICE_ENTRIES_MAX || (n > 0 && (off < CF_SERVICE_MSG_FIXED || off > len ||
                                                 (len - off) / CF_SERVICE_ENTRY_LEN < n))) {
        errno = EPROTO;
        return -1;
    }
    auto *e = static_cast<cf_service_entry *>(hm_alloc(sizeof(cf_service_entry) * (n > 0 ? n : 1)));
    for (uint32_t i = 0; i < n; i++)
        get_entry(b + off + i * CF_SERVICE_ENTRY_LEN, &e[i]);
    *out = e;
    *count = int(n);
    return 0;
}

int srv_query(cl_com_handle *clh, cf_node *node, cf_service_entry **entries, int *count, cl_clogh *log)
{
    if (node == nullptr || entries == nullptr || count == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const char *name = node->node.node_name;
    cl_com_handle *nh = nullptr;
    int fd = -1;
    if (cf_private_open_node_target(clh, node, &nh, &fd, nullptr, log) != 0)
        return -1;
    if (cl_com_is_local_node(nh) != 1 && cf_fullhostname_init(log) != 0) {
        cf_private_close_node_target(nh, fd, CL_COM_RELEASE_CLOSE, log);
        return -1;
    }
    int sent = *entries != nullptr ? *count : 0;
    uint32_t len = 0;
    uint8_t *req = cf_build_service_req(*entries, sent, &len);
    int rc = cl_msg_tcp_send(fd, req, len, log);
    int e = errno;
    hm_free(req);
    if (rc != 0) {
        cf_private_close_node_target(nh, fd, CL_COM_RELEASE_CLOSE, log);
        errno = e;
        return -1;
    }
    void *reply = nullptr;
    uint32_t rlen = 0;
    struct timeval wait = {reply_wait_s, 0};
    if (cl_msg_tcp_recv(fd, &reply, &rlen, &wait, log) != 0) {
        e = errno;
        if (e == ETIMEDOUT) {
            // A node that does not answer within the limit is taken for
            // unreachable, as a silent node of the search is.
            node->flags |= CF_NODE_EXPIRED;
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Node %s did not answer the service query within %d seconds.\n",
                    name, reply_wait_s);
        }
        cf_private_close_node_target(nh, fd, CL_COM_RELEASE_CLOSE, log);
        errno = e;
        return -1;
    }
    cf_private_close_node_target(nh, fd, CL_COM_RELEASE_KEEP, log);
    cf_service_entry *got = nullptr;
    int n = 0;
    if (cf_check_ack_msg(reply, rlen, SERVICE_QUERY_ACK, name, log) != 0 ||
        cf_service_reply_decode(reply, rlen, sent > 0 ? sent : -1, &got, &n) != 0) {
        e = errno;
        if (e == EPROTO)
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "The service reply of node %s of %u bytes is malformed.\n",
                    name, unsigned(rlen));
        cl_msg_free(&reply);
        errno = e;
        return -1;
    }
    cl_msg_free(&reply);
    uint32_t id = ntohl(node->node.node_id);
    if (sent > 0) {
        for (int i = 0; i < n; i++) {
            (*entries)[i].node_id = id;
            memcpy((*entries)[i].name, got[i].name, sizeof got[i].name);
            (*entries)[i].value = got[i].value;
        }
        hm_free(got);
        return 0;
    }
    int kept = 0;
    for (int i = 0; i < n; i++) {
        if (is_restricted_service(got[i].name))
            continue;
        got[kept] = got[i];
        got[kept].node_id = id;
        kept++;
    }
    *entries = got;
    *count = kept;
    return 0;
}

int cf_private_gather_service_config(cl *c, int, cl_clogh *log)
{
    bool any = false;
    for (cf_node *n : cf_each<cf_node>(c->nodes))
        any = any || is_windows(n);
    if (!any)
        return 0;
    cl_com_handle *clh = cf_private_get_cluster_handle(c, 0, log);
    if (clh == nullptr)
        return -1;
    int result = 0;
    for (cf_node *n : cf_each<cf_node>(c->nodes)) {
        if (!is_windows(n))
            continue;
        uint32_t id = ntohl(n->node.node_id);
        std::vector<cf_service_entry> sent;
        for (cf_node_service *s : cf_each<cf_node_service>(n->services)) {
            cf_service_entry e{};
            e.node_id = id;
            snprintf(e.name, sizeof e.name, "%s", s->name);
            cl_clog(log, CL_LOG_ACTION, 3, CNF, "Sending service query to %d %s\n", int(id), s->name);
            sent.push_back(e);
        }
        cf_service_entry *entries = sent.empty() ? nullptr : sent.data();
        int count = int(sent.size());
        if (srv_query(clh, n, &entries, &count, log) != 0) {
            char text[CF_ERR_TEXT_SIZE];
            snprintf(text, sizeof text,
                     "Unable to determine service configuration: failed to send service query to node %s\n",
                     n->node.node_name);
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "%s", text);
            if (zoption)
                cf_populate_cl_error_warning(cf_append<err_warn_entry>(c->errors), kTypeStorage, kSubNoQuery, text);
            cl_com_close_cluster(clh);
            errno = errno != 0 ? errno : EIO;
            return -1;
        }
        bool had = n->services.count > 0;
        for (int i = 0; i < count; i++) {
            cf_node_service *s = cf_lookup_service(n, entries[i].name);
            if (s == nullptr && !had) {
                s = cf_append<cf_node_service>(n->services);
                snprintf(s->name, sizeof s->name, "%s", entries[i].name);
            }
            if (s == nullptr) {
                cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Service %s is not configured on node %s\n",
                        entries[i].name, n->node.node_name);
                result = -1;
                continue;
            }
            s->value = entries[i].value;
            cl_clog(log, CL_LOG_ACTION, 3, CNF, "Updating node id %d service %s\n", int(id), s->name);
        }
        if (entries != sent.data())
            hm_free(entries);
    }
    cl_com_close_cluster(clh);
    if (result != 0)
        errno = EINVAL;
    return result;
}

int cf_private_evaluate_service_config(cl *c, cl_clogh *log)
{
    uint32_t next = 1;
    for (cf_node *n : cf_each<cf_node>(c->nodes))
        for (cf_node_service *s : cf_each<cf_node_service>(n->services))
            if (s->id >= next)
                next = s->id + 1;
    bool bad = false;
    for (cf_node *n : cf_each<cf_node>(c->nodes)) {
        for (cf_node_service *s : cf_each<cf_node_service>(n->services)) {
            if (is_restricted_service(s->name)) {
                char text[CF_ERR_TEXT_SIZE];
                snprintf(text, sizeof text, "Service %s cannot be placed in a package\n", s->name);
                cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "%s", text);
                if (zoption)
                    cf_populate_node_error_warning(cf_append<err_warn_entry>(n->errors), kTypeStorage, kSubRestricted,
                                                   text);
                bad = true;
            }
            for (cf_node_service *o : cf_each<cf_node_service>(n->services)) {
                if (o != s && strcmp(o->name, s->name) == 0 && o > s) {
                    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Service %s is configured more than once on node %s\n",
                            s->name, n->node.node_name);
                    bad = true;
                }
            }
            if (s->id != 0)
                continue;
            s->id = next++;
            auto *cs = cf_append<cf_cl_service>(c->services);
            cs->id = s->id;
            snprintf(cs->name, sizeof cs->name, "%s", s->name);
            cf_append<cf_noded>(cs->nodeds)->node_id = ntohl(n->node.node_id);
            for (cf_node *m : cf_each<cf_node>(c->nodes)) {
                if (m == n)
                    continue;
                for (cf_node_service *t : cf_each<cf_node_service>(m->services)) {
                    if (t->id != 0 || strcmp(t->name, s->name) != 0)
                        continue;
                    t->id = s->id;
                    cf_append<cf_noded>(cs->nodeds)->node_id = ntohl(m->node.node_id);
                }
            }
        }
    }
    if (bad) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

int cf_find_next_service(cl *c, pkg *p, cf_p_service **out)
{
    if (out == nullptr)
        return EINVAL;
    cl *cached = cf_private_lookup_cache_cl(&cdb_cache, c->cluster.cluster_name);
    pkg *old = cached != nullptr ? cf_lookup_package(cached, ntohl(p->pkg.pkg_id)) : nullptr;
    auto id_used = [&](uint32_t id) {
        for (pkg *q : {p, old})
            if (q != nullptr && cf_lookup_p_service(q, htonl(id)) != nullptr)
                return true;
        return false;
    };
    auto has_name = [](pkg *q, const std::string &name) {
        return q != nullptr && cf_find<cf_p_service>(q->services, [&](cf_p_service *s) {
                                   return strncmp(s->service.service_name, name.c_str(),
                                                  sizeof s->service.service_name) == 0;
                               }) != nullptr;
    };
    // A name counts as taken when a package of the record has it, unless the
    // cached copy of this package has it too (its own service from before).
    auto name_taken = [&](const std::string &name) {
        if (has_name(old, name))
            return false;
        for (pkg *q : cf_each<pkg>(c->pkgs))
            if (has_name(q, name))
                return true;
        return has_name(p, name);
    };
    uint32_t id = 1;
    while (id_used(id))
        id++;
    std::string name = "service" + std::to_string(id);
    for (uint32_t k = 1; name_taken(name); k++)
        name = "service" + std::to_string(k);
    auto *s = cf_append<cf_p_service>(p->services);
    if (s == nullptr)
        return ENOMEM;
    s->service.service_id = htonl(id);
    snprintf(s->service.service_name, sizeof s->service.service_name, "%s", name.c_str());
    s->service.halt_timeout = htonl(300);
    *out = s;
    return 0;
}
