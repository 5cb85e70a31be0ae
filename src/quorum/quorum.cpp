// Quorum module: votes, sites, resolution, basis changes, reports.
//
// The vote test sums, over the basis, the votes of the members present;
// joiners (taken into the basis by the last successful quorum) count none
// until membership is stable. The basis counts the configured votes of its
// members, so a member with several votes weighs the same on both sides of
// a split. Under site quorum each basis site contributes 2 votes when the
// site alone has quorum, 1 on a tie, 0 otherwise, out of 2 per site. Sums
// are 64-bit. Everything here runs on the daemon's main thread under
// quorum_lock; the lists are short (at most the configured members).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "quorum/quorum_private.h"
#include "quorum/qs_client.h"
#include "quorum/quorum_disklock.h"
#include "utils/core/cl_event.h"
#include "utils/core/hm_alloc.h"

const char *const cl_quorum_state_strings[8] = {"unknown", "unusable", "usable", "satisfied",
                                                "denied",  "failed",   "in_progress", "needs_reset"};
const char *const quorum_module_state_strings[3] = {"INACTIVE", "STARTING", "ACTIVE"};
const char *const quorum_use_state_strings[2] = {"IDLE", "BUSY"};

hm_thread_mutex quorum_lock;
uint32_t quorum_module_state;
uint32_t quorum_use_state;
uint32_t quorum_state;
int log_quorum_message;
int quorum_smart_logic_enabled;
int quorum_smart_two_node_cluster;
int quorum_smart_send_site_info;
char site_gen_value[256];

cl_list2 *prior_quorum_member_ids;
cl_list2 *prior_quorum_site_ids;
cl_list2 *joining_ids;
cl_list2 *active_ids;

namespace {

struct subscription {
    cl_event_queue *queue;
    void *key;
};

cl_list2 *subscriptions;
std::string current_memberids_buf;
bool lock_made;

const char *state_name(uint32_t s) { return s < 8 ? cl_quorum_state_strings[s] : "unknown"; }
const char *type_name() { return cl_quorum_type_strings[active_config ? active_config->type : 0]; }

void set_module_state(uint32_t s, cl_clogh *log)
{
    quorum_module_state = s;
    QLOG(log, CL_LOG_ACTION, 2, "Quorum module is %s\n", quorum_module_state_strings[s]);
}

void set_use(uint32_t s, cl_clogh *log)
{
    quorum_use_state = s;
    QLOG(log, CL_LOG_ACTION, 2, "Quorum use is %s\n", quorum_use_state_strings[s]);
}

bool has_id(cl_list2 *ids, uint32_t id)
{
    for (cl_list2_element *e = cl_list2_first(ids); e; e = cl_list2_next(e))
        if (CL_QUORUM_ID(cl_list2_element_get_data(e)) == id)
            return true;
    return false;
}

std::vector<uint32_t> ids_of(cl_list2 *ids)
{
    std::vector<uint32_t> out;
    for (cl_list2_element *e = cl_list2_first(ids); e; e = cl_list2_next(e))
        out.push_back(CL_QUORUM_ID(cl_list2_element_get_data(e)));
    return out;
}

cl_list2 *list_of(const std::vector<uint32_t> &ids)
{
    cl_list2 *l = cl_list2_create();
    for (uint32_t id : ids)
        cl_list2_element_create(l, CL_QUORUM_ID_PTR(id));
    return l;
}

bool same_ids(cl_list2 *a, cl_list2 *b)
{
    std::vector<uint32_t> x = ids_of(a), y = ids_of(b);
    std::sort(x.begin(), x.end());
    std::sort(y.begin(), y.end());
    return x == y;
}

uint32_t site_of(uint32_t id)
{
    cl_quorum_member *m = cl_quorum_lookup_member(id);
    return m ? m->site_id : 0;
}

// Site quorum: the local member is on a site and votes count per site. A
// configuration without the local member has no site quorum.
bool is_site_quorum_configured()
{
    if (!active_config || active_config->vote_entity != CL_QUORUM_VOTE_SITE)
        return false;
    cl_quorum_member *local = cl_quorum_lookup_member(active_config->local_id);
    return local && local->site_id != 0;
}

// Distinct site ids of the ids' members, in order of first appearance.
std::vector<uint32_t> create_sites_list(cl_list2 *ids, cl_clogh *log)
{
    std::vector<uint32_t> sites;
    if (!is_site_quorum_configured())
        return sites;
    for (uint32_t id : ids_of(ids)) {
        uint32_t s = site_of(id);
        if (s != 0 && std::find(sites.begin(), sites.end(), s) == sites.end())
            sites.push_back(s);
    }
    if (sites.empty())
        QLOG(log, CL_LOG_ACTION, 3, "no sites found\n");
    return sites;
}

void log_quorum_result(int level, const char *prefix, uint32_t state, uint64_t votes, uint64_t basis,
                       cl_clogh *log)
{
    if (basis > 0)
        QLOG(log, CL_LOG_ACTION, level, "%s%s quorum %s with %llu out of %llu votes\n", prefix, type_name(),
             state_name(state), static_cast<unsigned long long>(votes), static_cast<unsigned long long>(basis));
    else
        QLOG(log, CL_LOG_ACTION, level, "%s%s initial quorum test not counting votes: %s\n", prefix,
             type_name(), state_name(state));
}

uint32_t vote_test(cl_list2 *current, cl_list2 *basis, uint32_t candidate, uint32_t mode, uint64_t *votes_out,
                   uint64_t *basis_out, cl_clogh *log);

uint32_t calculate_site_votes(uint32_t site, cl_list2 *current, cl_list2 *basis, cl_clogh *log)
{
    std::vector<uint32_t> cur, bas;
    for (uint32_t id : ids_of(current))
        if (site_of(id) == site)
            cur.push_back(id);
    for (uint32_t id : ids_of(basis))
        if (site_of(id) == site)
            bas.push_back(id);
    cl_list2 *c = list_of(cur), *b = list_of(bas);
    uint64_t votes = 0, basis_votes = 0;
    uint32_t r = vote_test(c, b, 0, 1, &votes, &basis_votes, log);
    cl_list2_delete(&c);
    cl_list2_delete(&b);
    std::string prefix = "Site " + std::to_string(site) + " ";
    log_quorum_result(1, prefix.c_str(), r, votes, basis_votes, log);
    uint32_t site_votes = r == CL_QUORUM_SATISFIED ? 2 : r == CL_QUORUM_UNKNOWN ? 1 : 0;
    if (r != CL_QUORUM_SATISFIED && r != CL_QUORUM_UNKNOWN && r != CL_QUORUM_DENIED)
        CL_CABORT(CL_MOD_QRM, "Unexpected site quorum result");
    QLOG(log, CL_LOG_ACTION, 0, "Received %u votes from site %u\n", site_votes, site);
    return site_votes;
}

uint32_t vote_test(cl_list2 *current, cl_list2 *basis, uint32_t candidate, uint32_t mode, uint64_t *votes_out,
                   uint64_t *basis_out, cl_clogh *log)
{
    quorum_log_ids(3, "quorum", basis, log);
    quorum_log_ids(3, "joining", joining_ids, log);
    bool by_site = is_site_quorum_configured() && quorum_module_state != CL_QUORUM_MODULE_STARTING && mode != 1;
    uint64_t votes = 0, basis_votes = 0;
    if (by_site) {
        std::vector<uint32_t> sites = create_sites_list(basis, log);
        basis_votes = 2 * static_cast<uint64_t>(sites.size());
        for (uint32_t s : sites)
            votes += calculate_site_votes(s, current, basis, log);
    } else {
        for (uint32_t id : ids_of(basis)) {
            cl_quorum_member *m = cl_quorum_lookup_member(id);
            if (!m) {
                // Left the configuration while in the basis: it weighs as
                // one absent vote rather than stopping the daemon.
                QLOG(log, CL_LOG_INTERNAL_ERROR, 0, "Member %u of the quorum basis is not configured\n", id);
                basis_votes += 1;
                continue;
            }
            basis_votes += m->votes;
            if (has_id(joining_ids, id)) {
                QLOG(log, CL_LOG_ACTION, 2, "Member %s %u is joining, not counting vote\n", m->name, id);
            } else if (has_id(current, id)) {
                QLOG(log, CL_LOG_ACTION, 2, "Member %s %u counts %u votes\n", m->name, id, m->votes);
                votes += m->votes;
            } else {
                QLOG(log, CL_LOG_ACTION, 2, "Member %s %u no longer present, not counting vote\n", m->name, id);
            }
        }
    }
    QLOG(log, CL_LOG_ACTION, 3, "module state %s, votes %llu, basis_votes %llu, 2*votes %llu\n",
         quorum_module_state_strings[quorum_module_state], static_cast<unsigned long long>(votes),
         static_cast<unsigned long long>(basis_votes), static_cast<unsigned long long>(2 * votes));
    *votes_out = votes;
    *basis_out = basis_votes;
    if (quorum_module_state == CL_QUORUM_MODULE_STARTING)
        return candidate != active_config->local_id || votes == basis_votes ? CL_QUORUM_SATISFIED
                                                                             : CL_QUORUM_DENIED;
    if (2 * votes > basis_votes)
        return CL_QUORUM_SATISFIED;
    if (votes != 0 && 2 * votes == basis_votes)
        return CL_QUORUM_UNKNOWN;
    return CL_QUORUM_DENIED;
}

// 1 when the proposed members are exactly the basis members of one site.
int if_split_between_sites(cl_list2 *current, int halt, cl_clogh *log)
{
    std::vector<uint32_t> cur = ids_of(current);
    uint32_t s = cur.empty() ? 0 : site_of(cur[0]);
    if (s != 0 && halt != 1 && quorum_module_state != CL_QUORUM_MODULE_STARTING) {
        for (uint32_t id : cur) {
            QLOG(log, CL_LOG_ACTION, 5, "Member ID = %d\t ORIGINAL_SITE_ID = %d\tCURRENT_SITE_ID = %d\n",
                 static_cast<int>(id), static_cast<int>(s), static_cast<int>(site_of(id)));
            if (site_of(id) != s) {
                QLOG(log, CL_LOG_ACTION, 5,
                     "Either SITE is not configured or all the members does not belong to same SITE\n");
                return 0;
            }
        }
        std::vector<uint32_t> bas;
        for (uint32_t id : ids_of(prior_quorum_member_ids))
            if (site_of(id) == s)
                bas.push_back(id);
        std::sort(cur.begin(), cur.end());
        std::sort(bas.begin(), bas.end());
        if (cur == bas) {
            QLOG(log, CL_LOG_ACTION, 5, "All the members belong to same SITE.\n");
            return 1;
        }
        QLOG(log, CL_LOG_ACTION, 5, "The members do not belong to the same site\n");
        return 0;
    }
    QLOG(log, CL_LOG_ACTION, 5, "Not a split. SiteID %d, HaltOp %d, QuorumState %s\n", static_cast<int>(s), halt,
         quorum_module_state_strings[quorum_module_state]);
    return 0;
}

void set_site_value(const char *value)
{
    snprintf(site_gen_value, sizeof site_gen_value, "%s", value);
    quorum_smart_send_site_info = 1;
}

// A tie or a renewal goes to the device; a device that is gone (never
// expected: configuring needs it) denies rather than invent an answer.
uint32_t ask_device(uint32_t type, bool renew, cl_list2 *ids, uint32_t coordinator, uint32_t sequence,
                    cl_clogh *log)
{
    const cl_quorum_device *dev = quorum_devices[type];
    if (!dev) {
        QLOG(log, CL_LOG_INTERNAL_ERROR, 0, "No %s quorum device to resolve quorum\n", cl_quorum_type_strings[type]);
        return CL_QUORUM_DENIED;
    }
    return renew ? dev->reset(ids, coordinator, sequence, log) : dev->resolve(ids, coordinator, sequence, log);
}

} // namespace

void quorum_log_ids(int level, const char *what, cl_list2 *ids, cl_clogh *log)
{
    if (cl_list2_size(ids) == 0) {
        QLOG(log, CL_LOG_ACTION, level, "%s is empty\n", what);
        return;
    }
    std::string text;
    for (uint32_t id : ids_of(ids)) {
        if (text.size() >= 508)
            break;
        std::string item = (text.empty() ? "" : ", ") + std::to_string(id);
        text += item.substr(0, 511 - text.size());
    }
    QLOG(log, CL_LOG_ACTION, level, "%s ids: %s\n", what, text.c_str());
}

void quorum_recompute_basis_sites(cl_clogh *log)
{
    cl_list2_delete(&prior_quorum_site_ids);
    if (!is_site_quorum_configured())
        return;
    std::vector<uint32_t> sites = create_sites_list(prior_quorum_member_ids, log);
    if (!sites.empty())
        prior_quorum_site_ids = list_of(sites);
}

void cl_quorum_init(cl_clogh *)
{
    if (!lock_made) {
        hm_thread_mutex_init(&quorum_lock, 1);
        lock_made = true;
    }
    subscriptions = cl_list2_create();
    // The quorum-server client and the lock-disk adapter are built in; a
    // device registered before (a test's) stays.
    if (!quorum_devices[CL_QUORUM_SERVER])
        quorum_devices[CL_QUORUM_SERVER] = &cl_quorum_server_device;
    for (uint32_t t : {CL_QUORUM_LVM, CL_QUORUM_LUN})
        if (!quorum_devices[t])
            quorum_devices[t] = &cl_quorum_disklock_device;
    quorum_module_state = CL_QUORUM_MODULE_INACTIVE;
    quorum_use_state = CL_QUORUM_USE_IDLE;
}

void cl_quorum_start(cl_list2 *initial_ids, cl_clogh *log)
{
    hm_thread_mutex_lock(&quorum_lock);
    CL_CASSERT(log, CL_MOD_QRM, CL_QUORUM_MODULE_INACTIVE == quorum_module_state);
    set_module_state(CL_QUORUM_MODULE_STARTING, log);
    cl_list2_delete(&prior_quorum_member_ids);
    prior_quorum_member_ids = initial_ids ? cl_list2_copy(initial_ids) : cl_list2_create();
    quorum_recompute_basis_sites(log);
    quorum_log_ids(2, "initial quorum", prior_quorum_member_ids, log);
    quorum_log_ids(2, "initial site quorum", prior_quorum_site_ids, log);
    hm_thread_mutex_unlock(&quorum_lock);
}

void cl_quorum_shutdown(cl_clogh *log)
{
    hm_thread_mutex_lock(&quorum_lock);
    // lvm and lun share the lock-disk adapter: each device once.
    std::vector<const cl_quorum_device *> done;
    for (const cl_quorum_device *d : quorum_devices)
        if (d && std::find(done.begin(), done.end(), d) == done.end()) {
            d->shutdown(log);
            done.push_back(d);
        }
    quorum_free_config(&active_config);
    cl_list2_delete_deep(&subscriptions, hm_free);
    for (cl_list2 **l : {&prior_quorum_member_ids, &prior_quorum_site_ids, &joining_ids, &active_ids})
        cl_list2_delete(l);
    current_memberids_buf.clear();
    set_module_state(CL_QUORUM_MODULE_INACTIVE, log);
    hm_thread_mutex_unlock(&quorum_lock);
}

void cl_quorum_subscribe(cl_event_queue *queue, void *key, cl_clogh *)
{
    hm_thread_mutex_lock(&quorum_lock);
    auto *s = static_cast<subscription *>(hm_alloc(sizeof(subscription)));
    s->queue = queue;
    s->key = key;
    cl_list2_element_create(subscriptions, s);
    hm_thread_mutex_unlock(&quorum_lock);
}

namespace {
int same_subscription(void *data, void *arg)
{
    auto *s = static_cast<subscription *>(data);
    auto *want = static_cast<subscription *>(arg);
    return s->queue == want->queue && s->key == want->key ? 1 : 0;
}

void free_quorum_event(void *data)
{
    auto *ev = static_cast<cl_quorum_event *>(data);
    hm_free(ev->source);
    hm_free(ev->device);
    hm_free(ev);
}
} // namespace

void cl_quorum_unsubscribe(cl_event_queue *queue, void *key, cl_clogh *)
{
    hm_thread_mutex_lock(&quorum_lock);
    subscription want{queue, key};
    cl_list2_element_delete_deep_if(subscriptions, same_subscription, &want, hm_free);
    hm_thread_mutex_unlock(&quorum_lock);
}

void cl_quorum_notify(uint32_t state, uint32_t reason, const char *source, const char *device,
                      uint32_t sequence, cl_clogh *log)
{
    QLOG(log, CL_LOG_ACTION, 2, "Quorum from %s:%s is %s\n", source ? source : "", device ? device : "",
         state_name(state));
    for (cl_list2_element *e = cl_list2_first(subscriptions); e; e = cl_list2_next(e)) {
        auto *s = static_cast<subscription *>(cl_list2_element_get_data(e));
        auto *ev = static_cast<cl_quorum_event *>(hm_alloc(sizeof(cl_quorum_event)));
        ev->state = state;
        ev->sequence = sequence;
        ev->reason = reason;
        if (source) {
            ev->source = hm_strdup(source);
            ev->device = device ? hm_strdup(device) : nullptr;
        }
        ev->key = s->key;
        cl_enqueue_event(s->queue, cl_create_event(CL_QUORUM_EVENT, ev, free_quorum_event));
    }
    quorum_state = state;
}

void cl_quorum_set(cl_clogh *log)
{
    if (active_config && active_config->type == CL_QUORUM_SERVER && quorum_devices[CL_QUORUM_SERVER])
        quorum_devices[CL_QUORUM_SERVER]->set(log);
}

uint32_t cl_quorum_resolve(cl_list2 *member_ids, uint32_t coordinator, uint32_t sequence, int halt,
                           const char *site_value, cl_clogh *log)
{
    CL_CASSERT(log, CL_MOD_QRM, 0 < cl_list2_size(member_ids));
    hm_thread_mutex_lock(&quorum_lock);
    CL_CASSERT(log, CL_MOD_QRM, active_config != NULL);
    CL_CASSERT(log, CL_MOD_QRM, sequence > 0 || quorum_module_state == CL_QUORUM_MODULE_STARTING);
    CL_CASSERT(log, CL_MOD_QRM, quorum_module_state == CL_QUORUM_MODULE_STARTING ||
                                    quorum_module_state == CL_QUORUM_MODULE_ACTIVE);
    std::string names;
    for (uint32_t id : ids_of(member_ids))
        if (cl_quorum_member *m = cl_quorum_lookup_member(id))
            names += (names.empty() ? "" : ", ") + std::string(m->name);
    log_quorum_message = names != current_memberids_buf;
    if (log_quorum_message)
        current_memberids_buf = names;

    QLOG(log, CL_LOG_ACTION, 2, "Resolving quorum sequence %u, coordinator is %u\n", sequence, coordinator);
    if (log_quorum_message)
        QLOG(log, CL_LOG_ACTION, 0, "Resolving quorum with members %s\n", names.c_str());
    uint64_t votes = 0, basis_votes = 0;
    uint32_t result = vote_test(member_ids, prior_quorum_member_ids, coordinator, active_config->vote_entity,
                                &votes, &basis_votes, log);
    log_quorum_result(3, "Preliminary ", result, votes, basis_votes, log);

    switch (active_config->type) {
    case CL_QUORUM_NEVER:
        QLOG(log, CL_LOG_ACTION, 0, "Quorum never satisfied\n");
        result = CL_QUORUM_DENIED;
        break;
    case CL_QUORUM_ALWAYS:
        QLOG(log, CL_LOG_ACTION, 0, "Quorum always satisfied\n");
        result = CL_QUORUM_SATISFIED;
        break;
    case CL_QUORUM_MAJORITY:
        if (result == CL_QUORUM_UNKNOWN)
            result = CL_QUORUM_DENIED;
        break;
    case CL_QUORUM_SERVER: {
        quorum_smart_send_site_info = 0;
        const char *value = site_value ? site_value : "UNKNOWN";
        if (quorum_smart_logic_enabled && if_split_between_sites(member_ids, halt, log)) {
            QLOG(log, CL_LOG_ACTION, 5, "The status of the generic resource for scale-out config is %s\n", value);
            set_site_value(value);
            result = ask_device(CL_QUORUM_SERVER, false, member_ids, coordinator, sequence, log);
        } else if (result == CL_QUORUM_UNKNOWN) {
            if (quorum_smart_logic_enabled && quorum_smart_two_node_cluster) {
                QLOG(log, CL_LOG_ACTION, 5, "The status of the generic resource for scale-up config is %s\n", value);
                set_site_value(value);
            }
            result = ask_device(CL_QUORUM_SERVER, false, member_ids, coordinator, sequence, log);
        } else if (result == CL_QUORUM_SATISFIED) {
            if (quorum_smart_logic_enabled)
                set_site_value(value);
            result = ask_device(CL_QUORUM_SERVER, true, member_ids, coordinator, sequence, log);
        }
        break;
    }
    case CL_QUORUM_LVM:
    case CL_QUORUM_LUN:
        if (result == CL_QUORUM_UNKNOWN)
            result = ask_device(active_config->type, false, member_ids, coordinator, sequence, log);
        break;
    }
    if (result != CL_QUORUM_IN_PROGRESS && log_quorum_message)
        QLOG(log, CL_LOG_ACTION, 0, "Quorum %s\n", state_name(result));
    log_quorum_result(1, "", result, votes, basis_votes, log);
    if (result != CL_QUORUM_DENIED) {
        cl_list2_delete(&active_ids);
        active_ids = cl_list2_copy(member_ids);
        quorum_log_ids(3, "active", active_ids, log);
    }
    quorum_state = result;
    set_use(CL_QUORUM_USE_BUSY, log);
    hm_thread_mutex_unlock(&quorum_lock);
    return result;
}

void cl_quorum_succeeded(cl_clogh *log)
{
    hm_thread_mutex_lock(&quorum_lock);
    if (!active_ids || same_ids(active_ids, prior_quorum_member_ids)) {
        hm_thread_mutex_unlock(&quorum_lock);
        return;
    }
    if (cl_list2_size(prior_quorum_member_ids) > 0) {
        std::vector<uint32_t> newcomers;
        for (uint32_t id : ids_of(active_ids))
            if (!has_id(prior_quorum_member_ids, id))
                newcomers.push_back(id);
        if (joining_ids) {
            QLOG(log, CL_LOG_ACTION, 3, "joining_ids = %d, merging\n", static_cast<int>(newcomers.size()));
            for (uint32_t id : newcomers)
                if (!has_id(joining_ids, id))
                    cl_list2_element_create(joining_ids, CL_QUORUM_ID_PTR(id));
        } else if (!newcomers.empty()) {
            joining_ids = list_of(newcomers);
        }
    }
    cl_list2_delete(&prior_quorum_member_ids);
    prior_quorum_member_ids = cl_list2_copy(active_ids);
    if (is_site_quorum_configured()) {
        quorum_recompute_basis_sites(log);
        quorum_log_ids(3, "quorum sites", prior_quorum_site_ids, log);
    }
    quorum_log_ids(3, "joining", joining_ids, log);
    quorum_log_ids(3, "quorum", prior_quorum_member_ids, log);
    hm_thread_mutex_unlock(&quorum_lock);
}

void cl_quorum_done(cl_clogh *log)
{
    hm_thread_mutex_lock(&quorum_lock);
    if (joining_ids) {
        QLOG(log, CL_LOG_ACTION, 3, "deleting %d joiners\n", static_cast<int>(cl_list2_size(joining_ids)));
        cl_list2_delete(&joining_ids);
    }
    if (active_config) {
        uint32_t t = active_config->type;
        if (t > CL_QUORUM_LUN)
            CL_CABORT(CL_MOD_QRM, "Unexpected quorum type");
        if ((t == CL_QUORUM_LVM || t == CL_QUORUM_LUN) && quorum_devices[t])
            quorum_devices[t]->done(log);
    }
    CL_CASSERT(log, CL_MOD_QRM, quorum_module_state == CL_QUORUM_MODULE_STARTING ||
                                    quorum_module_state == CL_QUORUM_MODULE_ACTIVE);
    if (quorum_module_state == CL_QUORUM_MODULE_STARTING)
        set_module_state(CL_QUORUM_MODULE_ACTIVE, log);
    set_use(CL_QUORUM_USE_IDLE, log);
    hm_thread_mutex_unlock(&quorum_lock);
}

void cl_quorum_member_halting(uint32_t member_id, cl_clogh *log)
{
    hm_thread_mutex_lock(&quorum_lock);
    QLOG(log, CL_LOG_ACTION, 1, "Member %d halting. Removing it from quorum basis.\n", static_cast<int>(member_id));
    std::vector<uint32_t> old = ids_of(prior_quorum_member_ids), kept;
    for (uint32_t id : old)
        if (id != member_id)
            kept.push_back(id);
    cl_list2 *old_list = list_of(old);
    cl_list2_delete(&prior_quorum_member_ids);
    if (!kept.empty())
        prior_quorum_member_ids = list_of(kept);
    quorum_recompute_basis_sites(log);
    cl_list2 *halting = list_of({member_id});
    quorum_log_ids(3, "halting members", halting, log);
    quorum_log_ids(3, "old quorum basis", old_list, log);
    quorum_log_ids(3, "new_quorum_basis", prior_quorum_member_ids, log);
    cl_list2_delete(&halting);
    cl_list2_delete(&old_list);
    hm_thread_mutex_unlock(&quorum_lock);
}

void cl_quorum_enable_mutex_clear(cl_clogh *log)
{
    if (!active_config || (active_config->type != CL_QUORUM_LVM && active_config->type != CL_QUORUM_LUN))
        return;
    QLOG(log, CL_LOG_ACTION, 3, "clq enable mutex clear\n");
    const cl_quorum_device *d = quorum_devices[active_config->type];
    if (d && d->mutex_clear)
        d->mutex_clear(1, log);
}

void cl_quorum_disable_mutex_clear(cl_clogh *log)
{
    if (!active_config || (active_config->type != CL_QUORUM_LVM && active_config->type != CL_QUORUM_LUN))
        return;
    QLOG(log, CL_LOG_ACTION, 3, "clq disable mutex clear\n");
    const cl_quorum_device *d = quorum_devices[active_config->type];
    if (d && d->mutex_clear)
        d->mutex_clear(0, log);
}

cl_quorum_member *cl_quorum_lookup_member(uint32_t member_id)
{
    if (!active_config)
        return nullptr;
    for (cl_list2_element *e = cl_list2_first(active_config->members); e; e = cl_list2_next(e)) {
        auto *m = static_cast<cl_quorum_member *>(cl_list2_element_get_data(e));
        if (m->id == member_id)
            return m;
    }
    return nullptr;
}

cl_quorum_config *cl_quorum_configuration(void) { return active_config; }

int is_smart_quorum_configured(void) { return active_config && active_config->smart == 1; }
