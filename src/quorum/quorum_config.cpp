// Quorum configuration: checking a cluster map as a whole, installing its
// configuration, the interim fallback of an online change, and the lock
// device registry.
//
// The map comes from the configuration database or from a proposed
// transaction, so nothing in it may stop the daemon: every fault is found
// by cl_quorum_check_config before anything changes, logged, and answered
// with an error while the configuration in force keeps answering.
#include <arpa/inet.h>
#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quorum/quorum_private.h"
#include "utils/core/cl_list.h"
#include "utils/core/hm_alloc.h"
#include "utils/msg/hm_net.h"
#include "utils/core/yo_text.h"

const char *const cl_quorum_type_strings[CL_QUORUM_TYPE_COUNT] = {"never",  "always", "majority",
                                                                  "server", "lvm",    "lun"};
const char *const quorum_model_strings[2] = {"DYNAMIC", "STATIC"};

cl_quorum_config *active_config;
const cl_quorum_device *quorum_devices[CL_QUORUM_TYPE_COUNT];

// Strict unsigned decimal of at most 32 bits.
bool quorum_parse_u32(const char *text, uint32_t *out)
{
    if (!text || !*text)
        return false;
    uint64_t v = 0;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        if (v > 0xFFFFFFFFull)
            return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}


namespace {

int lookup_text(const char *text, const char *const *table, int count)
{
    for (int i = 0; text && i < count; i++)
        if (strcasecmp(text, table[i]) == 0)
            return i;
    return -1;
}

const char *string_of(yo *node) { return node && yo_is_string(node) ? yo_string_get(node) : nullptr; }

uint32_t vote_entity_of(yo *map)
{
    const char *e = yo_get_string(map, "quorum_vote_entity");
    return e && strcasecmp(e, "site") == 0 ? CL_QUORUM_VOTE_SITE : CL_QUORUM_VOTE_NODE;
}

bool needs_device(uint32_t type) { return type == CL_QUORUM_SERVER || type == CL_QUORUM_LVM || type == CL_QUORUM_LUN; }

// What one walk of the map's top-level names finds.
struct MapView {
    int type = CL_QUORUM_NEVER;
    int model = 0;
    std::vector<yo *> members; // every "members" the walk meets
    const char *bad = nullptr; // why the map is refused
    std::string detail;
};

void view_entry(yo *node, const char *name, void *arg)
{
    auto *v = static_cast<MapView *>(arg);
    if (v->bad)
        return;
    if (strcasecmp(name, "quorum_method") == 0) {
        v->type = lookup_text(string_of(node), cl_quorum_type_strings, CL_QUORUM_TYPE_COUNT);
        if (v->type < 0) {
            v->bad = "unknown quorum type";
            v->detail = string_of(node) ? string_of(node) : "(not a text)";
        }
    } else if (strcasecmp(name, "quorum_model") == 0) {
        v->model = lookup_text(string_of(node), quorum_model_strings, 2);
        if (v->model < 0) {
            v->bad = "unknown quorum model";
            v->detail = string_of(node) ? string_of(node) : "(not a text)";
        }
    } else if (strcasecmp(name, "members") == 0) {
        v->members.push_back(node);
    }
}

struct MemberCheck {
    const char *bad = nullptr;
    std::string detail;
    int index = 0;
};

// One element of "members"; the values as the configuration stores them.
bool read_member(yo *m, cl_quorum_member *out, MemberCheck *c)
{
    if (!yo_is_map(m)) {
        c->bad = "member is not a map";
        return false;
    }
    const char *id = yo_get_string(m, "id");
    if (!quorum_parse_u32(id, &out->id) || out->id == 0) {
        c->bad = "member id is not a number from 1 to 4294967295";
        c->detail = id ? id : "(none)";
        return false;
    }
    out->votes = 1;
    if (const char *votes = yo_get_string(m, "quorum_votes")) {
        if (!quorum_parse_u32(votes, &out->votes) || out->votes < 1 || out->votes > CL_QUORUM_VOTES_MAX) {
            c->bad = "quorum_votes is not a number from 1 to 65535";
            c->detail = votes;
            return false;
        }
    }
    out->site_id = 0;
    if (const char *site = yo_get_string(m, "siteid")) {
        if (!quorum_parse_u32(site, &out->site_id)) {
            c->bad = "siteid is not an unsigned number";
            c->detail = site;
            return false;
        }
    }
    return true;
}

int check_server(yo *map, cl_clogh *log)
{
    const char *cluster = yo_get_string(map, "cluster_name");
    if (!cluster || !*cluster) {
        QLOG(log, CL_LOG_INTERNAL_ERROR, 0, "Quorum server configuration without a cluster_name\n");
        return EINVAL;
    }
    yo *addrs = yo_get_yo(map, "quorum_ip_addresses");
    int n = addrs && yo_is_list(addrs) ? yo_list_size(addrs) : 0;
    if (n == 0) {
        QLOG(log, CL_LOG_INTERNAL_ERROR, 0, "Quorum server configuration without an address\n");
        return EINVAL;
    }
    for (cl_list2_element *e = cl_list2_first(yo_get_list(addrs)); e; e = cl_list2_next(e)) {
        const char *text = string_of(static_cast<yo *>(cl_list2_element_get_data(e)));
        unsigned char buf[16];
        if (!text || (hm_inet_pton(AF_INET, text, buf) <= 0 && hm_inet_pton(AF_INET6, text, buf) <= 0)) {
            QLOG(log, CL_LOG_INTERNAL_ERROR, 0, "Quorum server address %s is not an IP address\n",
                 text ? text : "(not a text)");
            return EINVAL;
        }
    }
    return 0;
}

} // namespace

int cl_quorum_register_device(uint32_t type, const cl_quorum_device *dev)
{
    if (!needs_device(type))
        return EINVAL;
    quorum_devices[type] = dev;
    return 0;
}

int cl_quorum_check_config(yo *map, uint32_t local_id, cl_clogh *log)
{
    if (!map || !yo_is_map(map)) {
        QLOG(log, CL_LOG_INTERNAL_ERROR, 0, "Quorum configuration refused: the cluster configuration is not a map\n");
        return EINVAL;
    }
    MapView v;
    yo_map_each(map, view_entry, &v);
    if (v.bad) {
        QLOG(log, CL_LOG_INTERNAL_ERROR, 0, "Quorum configuration refused: %s %s\n", v.bad, v.detail.c_str());
        return EINVAL;
    }
    bool local_on_site = false;
    bool site_zero = false;
    for (yo *members : v.members) {
        if (!yo_is_list(members)) {
            QLOG(log, CL_LOG_INTERNAL_ERROR, 0, "Quorum configuration refused: members is not a list\n");
            return EINVAL;
        }
        MemberCheck c;
        for (cl_list2_element *e = cl_list2_first(yo_get_list(members)); e; e = cl_list2_next(e), c.index++) {
            cl_quorum_member m{};
            if (!read_member(static_cast<yo *>(cl_list2_element_get_data(e)), &m, &c)) {
                QLOG(log, CL_LOG_INTERNAL_ERROR, 0, "Quorum configuration refused: member %d: %s %s\n",
                     c.index, c.bad, c.detail.c_str());
                return EINVAL;
            }
            if (m.id == local_id && m.site_id != 0)
                local_on_site = true;
            if (m.site_id == 0)
                site_zero = true;
        }
    }
    if (vote_entity_of(map) == CL_QUORUM_VOTE_SITE && local_on_site && site_zero) {
        QLOG(log, CL_LOG_INTERNAL_ERROR, 0,
             "Quorum configuration refused: a member without a site under site quorum\n");
        return EINVAL;
    }
    if (v.type == CL_QUORUM_SERVER && check_server(map, log) != 0)
        return EINVAL;
    if (needs_device(static_cast<uint32_t>(v.type)) && !quorum_devices[v.type]) {
        QLOG(log, CL_LOG_INTERNAL_ERROR, 0,
             "Quorum configuration refused: quorum method %s is not available on this node\n",
             cl_quorum_type_strings[v.type]);
        return ENODEV;
    }
    return 0;
}

void quorum_free_config(cl_quorum_config **config)
{
    if (!config || !*config)
        return;
    for (cl_list2_element *e = cl_list2_first((*config)->members); e; e = cl_list2_next(e)) {
        auto *m = static_cast<cl_quorum_member *>(cl_list2_element_get_data(e));
        hm_free(m->name);
        hm_free(m);
    }
    cl_list2_delete(&(*config)->members);
    hm_free((*config)->name);
    hm_free(*config);
    *config = nullptr;
}

namespace {

struct Builder {
    cl_quorum_config *config;
    uint32_t local_id;
    yo *local_member = nullptr;
    cl_clogh *log;
};

void build_entry(yo *node, const char *name, void *arg)
{
    auto *b = static_cast<Builder *>(arg);
    cl_clogh *log = b->log;
    if (strcasecmp(name, "quorum_method") == 0) {
        b->config->type = static_cast<uint32_t>(lookup_text(string_of(node), cl_quorum_type_strings, CL_QUORUM_TYPE_COUNT));
        QLOG(log, CL_LOG_ACTION, 2, "quorum method %s\n", cl_quorum_type_strings[b->config->type]);
    } else if (strcasecmp(name, "quorum_model") == 0) {
        b->config->model = static_cast<uint32_t>(lookup_text(string_of(node), quorum_model_strings, 2));
        QLOG(log, CL_LOG_ACTION, 2, "quorum model %s\n", quorum_model_strings[b->config->model]);
    } else if (strcasecmp(name, "name") == 0) {
        hm_free(b->config->name);
        b->config->name = hm_strdup(string_of(node) ? string_of(node) : "");
    } else if (strcasecmp(name, "members") == 0) {
        for (cl_list2_element *e = cl_list2_first(yo_get_list(node)); e; e = cl_list2_next(e)) {
            yo *m = static_cast<yo *>(cl_list2_element_get_data(e));
            yo_log(log, CL_LOG_ACTION, 4, CL_MOD_QRM, m);
            auto *rec = static_cast<cl_quorum_member *>(hm_alloc(sizeof(cl_quorum_member)));
            MemberCheck c;
            read_member(m, rec, &c); // checked before
            const char *mname = yo_get_string(m, "name");
            rec->name = hm_strdup(mname ? mname : "");
            cl_list2_element_create(b->config->members, rec);
            QLOG(log, CL_LOG_ACTION, 2, "member %s: id %u, votes %u, site_id %u\n", rec->name, rec->id,
                 rec->votes, rec->site_id);
            if (rec->id == b->local_id)
                b->local_member = m;
        }
    }
}

// Sites change when the vote entity differs or a configured member moves.
bool sites_change(yo *proposed)
{
    if (vote_entity_of(proposed) != active_config->vote_entity)
        return true;
    yo *members = yo_get_yo(proposed, "members");
    if (!members || !yo_is_list(members))
        return false;
    for (cl_list2_element *e = cl_list2_first(yo_get_list(members)); e; e = cl_list2_next(e)) {
        cl_quorum_member m{};
        MemberCheck c;
        if (!read_member(static_cast<yo *>(cl_list2_element_get_data(e)), &m, &c))
            continue;
        cl_quorum_member *known = cl_quorum_lookup_member(m.id);
        if (known && known->site_id != m.site_id)
            return true;
    }
    return false;
}

} // namespace

int cl_quorum_configure(yo *map, uint32_t local_id, cl_clogh *log)
{
    yo_log(log, CL_LOG_ACTION, 5, CL_MOD_QRM, map);
    hm_thread_mutex_lock(&quorum_lock);
    int rc = cl_quorum_check_config(map, local_id, log);
    if (rc != 0) {
        QLOG(log, CL_LOG_INTERNAL_ERROR, 0, "Keeping the quorum configuration in force\n");
        hm_thread_mutex_unlock(&quorum_lock);
        return rc;
    }
    auto *config = static_cast<cl_quorum_config *>(hm_alloc(sizeof(cl_quorum_config)));
    config->local_id = local_id;
    config->vote_entity = vote_entity_of(map);
    const char *smart = yo_get_string(map, "smart_quorum");
    config->smart = smart && strcmp(smart, "true") == 0;
    config->members = cl_list2_create();
    config->type = CL_QUORUM_NEVER;
    Builder b{config, local_id, nullptr, log};
    yo_map_each(map, build_entry, &b);

    bool type_changed = true;
    bool old_never = false;
    const char *action = "Set";
    if (active_config) {
        type_changed = config->type != active_config->type;
        old_never = active_config->type == CL_QUORUM_NEVER;
        quorum_free_config(&active_config);
        action = "Changed";
    }
    if (config->smart) {
        quorum_smart_logic_enabled = 1;
        yo *members = yo_get_yo(map, "members");
        quorum_smart_two_node_cluster =
            members && yo_is_list(members) && yo_list_size(members) == 2 && !yo_get_yo(map, "sites");
    } else {
        quorum_smart_logic_enabled = 0;
    }
    if (old_never && config->type != CL_QUORUM_NEVER)
        QLOG(log, CL_LOG_ACTION, 0, "Re-enabling quorum.\n");
    active_config = config;
    quorum_recompute_basis_sites(log);
    if (!type_changed) {
        QLOG(log, CL_LOG_ACTION, 3, "No quorum device configuration change.\n");
        hm_thread_mutex_unlock(&quorum_lock);
        return 0;
    }
    switch (config->type) {
    case CL_QUORUM_SERVER:
        rc = quorum_devices[CL_QUORUM_SERVER]->configure(local_id, map, b.local_member, log);
        if (strcmp(action, "Changed") == 0)
            cl_quorum_notify(CL_QUORUM_NEEDS_RESET, 0, "server", "qs_server", 0, log);
        break;
    case CL_QUORUM_LVM:
    case CL_QUORUM_LUN:
        rc = quorum_devices[config->type]->configure(local_id, map, b.local_member, log);
        break;
    default:
        rc = CL_QUORUM_USABLE;
        break;
    }
    QLOG(log, CL_LOG_ACTION, 3, "%s quorum configuration to %s\n", action,
         cl_quorum_type_strings[config->type]);
    hm_thread_mutex_unlock(&quorum_lock);
    return rc;
}

int cl_quorum_unconfigure(yo *proposed, cl_clogh *log)
{
    hm_thread_mutex_lock(&quorum_lock);
    if (!active_config) {
        hm_thread_mutex_unlock(&quorum_lock);
        return 0;
    }
    if (quorum_use_state == CL_QUORUM_USE_BUSY) {
        hm_thread_mutex_unlock(&quorum_lock);
        return 1;
    }
    if (cl_quorum_check_config(proposed, active_config->local_id, log) != 0) {
        QLOG(log, CL_LOG_INTERNAL_ERROR, 0, "Refusing the proposed quorum configuration\n");
        hm_thread_mutex_unlock(&quorum_lock);
        return 1;
    }
    uint32_t old = active_config->type;
    if (needs_device(old)) {
        active_config->type = CL_QUORUM_MAJORITY;
        if (quorum_devices[old])
            quorum_devices[old]->unconfigure(log);
    }
    if (active_config->type == CL_QUORUM_MAJORITY) {
        if (sites_change(proposed)) {
            active_config->type = CL_QUORUM_NEVER;
            QLOG(log, CL_LOG_ACTION, 0, "Disabling quorum during sites re-configuration\n");
        } else if (old != CL_QUORUM_MAJORITY) {
            QLOG(log, CL_LOG_ACTION, 0, "Configured majority quorum\n");
        }
    }
    if (active_config->type != old)
        QLOG(log, CL_LOG_ACTION, 3, "unconfigure() configured %s quorum\n",
             cl_quorum_type_strings[active_config->type]);
    hm_thread_mutex_unlock(&quorum_lock);
    return 0;
}
