// Status store: node records, entries, create/set/get/delete/exists and
// lookups. Callers are every thread of the cluster daemon: membership on
// the main thread, the package manager, the status database server and the
// command server on the event thread.
//
// Set and get find their entry through a per-node index by type and name,
// so their cost does not grow with the table; lookups walk the node records
// and their creation-ordered lists, which is what fixes their result order.
// Node records live as long as the store (at most one per configured node).
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include "config/model/cf_globals.h"
#include "statdb/st_private.h"
#include "cdb/clm_cluster.h"
#include "utils/core/hm_alloc.h"

hm_thread_mutex st_lock;
hm_thread_mutex st_mutex_destroy_lock;
namespace {

cl_list st_database; // st_node_entries, in creation order

struct Trace {
    const char *fn;
    explicit Trace(const char *f) : fn(f) { ST_LOG(CL_LOG_ACTION, 5, "> %s\n", fn); }
    ~Trace() { ST_LOG(CL_LOG_ACTION, 5, "< %s\n", fn); }
};

std::string index_key(uint32_t type, const char *name)
{
    std::string k(reinterpret_cast<const char *>(&type), sizeof type);
    k += name;
    return k;
}

st_node_entries *find_node(uint32_t node_id)
{
    for (auto *n = reinterpret_cast<st_node_entries *>(st_database.first); n; n = n->next)
        if (n->node_id == node_id)
            return n;
    return nullptr;
}

// Stores `size` bytes of `src` in *buf / *stored as the value rules say:
// a new buffer when the size changes (freed at 0), the old one otherwise.
void store_bytes(void **buf, uint32_t *stored, const void *src, uint32_t size)
{
    if (size != *stored) {
        hm_free(*buf);
        *buf = size ? hm_alloc(size) : nullptr;
        *stored = size;
    }
    if (size && src)
        memcpy(*buf, src, size);
}

bool same_value(const st_entry *e, uint32_t size, const void *value)
{
    if (size != e->value_size)
        return false;
    return !e->value || !value || memcmp(e->value, value, size) == 0;
}

uint32_t now_seconds()
{
    time_t t = time(nullptr);
    if (t < 0 || static_cast<unsigned long>(t) > 0xFFFFFFFFul) {
        ST_LOG(CL_LOG_EVENT, 0, "Time value of %lu for SDB is too large, using 0\n",
               static_cast<unsigned long>(t));
        return 0;
    }
    return static_cast<uint32_t>(t);
}

void free_entry(st_entry *e)
{
    hm_free(e->value);
    hm_free(e->history);
    hm_free(e->name);
    hm_thread_mutex_destroy(&e->lock);
    hm_free(e);
}

// Unlinks and frees an entry whose lock the caller holds with st_lock.
void st_delete_entry(uint32_t node_id, st_entry *e)
{
    ST_LOG(CL_LOG_ACTION, 2, "st_delete_entry: node_id= %d, type= %d, name=%s\n",
           static_cast<int>(node_id), static_cast<int>(e->type), e->name);
    st_remove_entry_callbacks(e);
    st_node_entries *node = find_node(node_id);
    ST_ASSERT(NULL != node);
    node->index.erase(index_key(e->type, e->name));
    cl_list_remove(&node->entries, e);
    hm_thread_mutex_unlock(&e->lock);
    free_entry(e);
}

} // namespace

st_node_entries *st_node_of(uint32_t node_id) { return find_node(node_id); }

void *st_copy_bytes(const void *src, uint32_t size)
{
    if (size == 0 || !src)
        return nullptr;
    void *p = hm_alloc(size);
    memcpy(p, src, size);
    return p;
}

uint32_t st_real_node_id(uint32_t node_id) { return node_id ? node_id : bc_local_node_id; }

int st_check_configured_node(uint32_t node_id, std::string *node_name)
{
    clm_cluster *summary = nullptr;
    int rc = clm_get_cluster_info(nullptr, &summary, 0, nullptr);
    if (rc != 0) {
        ST_LOG(CL_LOG_INTERNAL_ERROR, 0, "Unable to get cluster info.\n");
        return rc;
    }
    const char *name = clm_find_node_name_by_id(summary, node_id);
    if (name)
        *node_name = name;
    clm_free_cluster(&summary);
    if (!name) {
        ST_LOG(CL_LOG_INTERNAL_ERROR, 0, "Unable to find node with id %d\n",
               static_cast<int>(node_id));
        return ENOENT;
    }
    return 0;
}

void st_init(void)
{
    Trace t("st_init");
    hm_thread_mutex_init(&st_lock, 1);
    hm_thread_mutex_init(&st_mutex_destroy_lock, 1);
    hm_thread_mutex_init(&st_all_names_lock, 1);
    cl_list_init(&st_database);
    cl_list_init(&st_all_names_callbacks);
}

void st_shutdown(void)
{
    while (auto *n = static_cast<st_node_entries *>(cl_list_dequeue(&st_database))) {
        while (auto *e = static_cast<st_entry *>(cl_list_dequeue(&n->entries))) {
            hm_thread_mutex_lock(&e->lock);
            st_remove_entry_callbacks(e);
            hm_thread_mutex_unlock(&e->lock);
            free_entry(e);
        }
        delete n;
    }
    st_free_all_names_callbacks();
    hm_thread_mutex_destroy(&st_all_names_lock);
    hm_thread_mutex_destroy(&st_mutex_destroy_lock);
    hm_thread_mutex_destroy(&st_lock);
}

st_entry *st_find_entry(uint32_t node_id, uint32_t type, const char *name)
{
    if (!name)
        return nullptr;
    st_node_entries *node = find_node(node_id);
    if (!node)
        return nullptr;
    auto it = node->index.find(index_key(type, name));
    return it == node->index.end() ? nullptr : it->second;
}

int st_create(uint32_t node_id, uint32_t type, const char *name)
{
    Trace t("st_create");
    if (type > ST_TYPE_LIMIT)
        return ENXIO;
    node_id = st_real_node_id(node_id);
    std::string node_name;
    int rc = st_check_configured_node(node_id, &node_name);
    if (rc != 0)
        return rc;
    ST_LOG(CL_LOG_ACTION, 2, "st_create: Create status entry for %s of type %d on node %s.\n",
           name ? name : "", static_cast<int>(type), node_name.c_str());
    if (!name || !*name) {
        ST_LOG(CL_LOG_INTERNAL_ERROR, 2, "Invalid status entry name.\n");
        ST_LOG(CL_LOG_INTERNAL_ERROR, 2, "Could not create status entry.\n");
        return EINVAL;
    }
    auto *e = static_cast<st_entry *>(hm_alloc(sizeof(st_entry)));
    e->name = hm_strdup(name);
    e->type = type;
    cl_list_init(&e->callbacks);
    hm_thread_mutex_init(&e->lock, 1);

    hm_thread_mutex_lock(&st_lock);
    st_node_entries *node = find_node(node_id);
    if (!node) {
        node = new st_node_entries{};
        node->node_id = node_id;
        cl_list_enqueue(&st_database, node);
    }
    auto ins = node->index.emplace(index_key(type, name), e);
    if (!ins.second) {
        hm_thread_mutex_unlock(&st_lock);
        free_entry(e);
        return EEXIST;
    }
    cl_list_enqueue(&node->entries, e);
    hm_thread_mutex_unlock(&st_lock);
    return 0;
}

int st_set_status(uint32_t node_id, uint32_t type, const char *name, uint32_t value_size,
                  const void *value, uint32_t history_size, const void *history)
{
    Trace t("st_set_status");
    if (type > ST_TYPE_LIMIT)
        return ENXIO;
    const char *shown = name ? name : "";
    if (value_size != 0 && !value) {
        ST_LOG(CL_LOG_INTERNAL_ERROR, 2, "Status entry %s of type %d, invalid valuesize=%d\n",
               shown, static_cast<int>(type), static_cast<int>(value_size));
        return EINVAL;
    }
    node_id = st_real_node_id(node_id);
    ST_LOG(CL_LOG_ACTION, 2, "st_set_status: Set status entry for %s of type %d on node_id %d.\n",
           shown, static_cast<int>(type), static_cast<int>(node_id));
    ST_LOG(CL_LOG_ACTION, 2, "st_set_status: valuesize = %d, historysize = %d.\n",
           static_cast<int>(value_size), static_cast<int>(history_size));

    hm_thread_mutex_lock(&st_lock);
    st_entry *e = st_find_entry(node_id, type, name);
    if (!e) {
        hm_thread_mutex_unlock(&st_lock);
        ST_LOG(CL_LOG_ACTION, 2, "Status entry for %s of type %d on node_id %d not found.\n",
               shown, static_cast<int>(type), static_cast<int>(node_id));
        return ENOENT;
    }
    hm_thread_mutex_lock(&e->lock);
    hm_thread_mutex_unlock(&st_lock);

    if (same_value(e, value_size, value)) {
        ST_LOG(CL_LOG_ACTION, 2,
               "Status entry value for %s of type %d on node_id %d did not change.\n", shown,
               static_cast<int>(type), static_cast<int>(node_id));
        hm_thread_mutex_unlock(&e->lock);
        return 0;
    }
    store_bytes(&e->value, &e->value_size, value, value_size);
    store_bytes(&e->history, &e->history_size, history, history_size);
    e->sequence = e->sequence == 0xFFFFFFFFu ? 1 : e->sequence + 1;
    ST_LOG(CL_LOG_ACTION, 2, "st_set_status: Sequence for status entry for %s of type %d is %d.\n",
           shown, static_cast<int>(type), static_cast<int>(e->sequence));
    e->change_time = now_seconds();
    st_build_and_run_event_chain(node_id, e);
    hm_thread_mutex_unlock(&e->lock);
    return 0;
}

int st_get_status(uint32_t node_id, uint32_t type, const char *name, uint32_t *value_size,
                  void **value, uint32_t *history_size, void **history)
{
    Trace t("st_get_status");
    int rc = st_check_request(type, &node_id, name, 0);
    if (rc != 0)
        return rc;
    *value_size = 0;
    *value = nullptr;
    *history_size = 0;
    *history = nullptr;
    hm_thread_mutex_lock(&st_lock);
    st_entry *e = st_find_entry(node_id, type, name);
    if (!e) {
        ST_LOG(CL_LOG_ACTION, 2, "Status entry for %s of type %d on node %d not found.\n", name,
               static_cast<int>(type), static_cast<int>(node_id));
        hm_thread_mutex_unlock(&st_lock);
        return ENOENT;
    }
    hm_thread_mutex_lock(&e->lock);
    hm_thread_mutex_unlock(&st_lock);
    *value = st_copy_bytes(e->value, e->value_size);
    *value_size = *value ? e->value_size : 0;
    *history = st_copy_bytes(e->history, e->history_size);
    *history_size = *history ? e->history_size : 0;
    hm_thread_mutex_unlock(&e->lock);
    return 0;
}

void st_free_status(void **value, void **history)
{
    Trace t("st_free_status");
    if (value) {
        hm_free(*value);
        *value = nullptr;
    }
    if (history) {
        hm_free(*history);
        *history = nullptr;
    }
}

int st_status_exists(uint32_t node_id, uint32_t type, const char *name)
{
    Trace t("st_status_exists");
    int ReturnCode = st_check_request(type, &node_id, name, 0);
    ST_ASSERT(ReturnCode == 0);
    hm_thread_mutex_lock(&st_lock);
    int found = st_find_entry(node_id, type, name) != nullptr;
    hm_thread_mutex_unlock(&st_lock);
    return found;
}

int st_delete(uint32_t node_id, uint32_t type, const char *name)
{
    Trace t("st_delete");
    if (type > ST_TYPE_LIMIT)
        return ENXIO;
    node_id = st_real_node_id(node_id);
    ST_LOG(CL_LOG_ACTION, 2, "st_delete: Delete status entry for %s of type %d on node_id %d.\n",
           name ? name : "", static_cast<int>(type), static_cast<int>(node_id));
    if (!name || !*name) {
        ST_LOG(CL_LOG_INTERNAL_ERROR, 2, "Invalid status entry name.\n");
        ST_LOG(CL_LOG_INTERNAL_ERROR, 2, "Could not delete status entry.\n");
        return EINVAL;
    }
    hm_thread_mutex_lock(&st_lock);
    st_entry *e = st_find_entry(node_id, type, name);
    if (!e) {
        hm_thread_mutex_unlock(&st_lock);
        return ENOENT;
    }
    // The entry lock is held across the delete events and the removal: a
    // writer that found the entry before st_lock was taken finishes first,
    // and the events copy the last value it stored.
    hm_thread_mutex_lock(&e->lock);
    st_deliver_delete_events(node_id, e);
    st_delete_entry(node_id, e);
    hm_thread_mutex_unlock(&st_lock);
    return 0;
}

// ---- lookups -----------------------------------------------------------

int st_check_request(uint32_t type, uint32_t *node_id, const char *name, uint32_t flags)
{
    bool name_ok = (flags & ST_LOOKUP_ANY_NAME) || (name && *name);
    bool type_ok = (flags & ST_LOOKUP_ANY_TYPE) || (type >= ST_MIN_TYPE && type <= ST_MAX_TYPE);
    if (!name_ok || !type_ok) {
        ST_LOG(CL_LOG_INTERNAL_ERROR, 0,
               "Request for status name %s, type %d, node %u, flags 0x%x is invalid\n",
               name ? name : "null", static_cast<int>(type), *node_id, flags);
        return EINVAL;
    }
    if (flags & ST_LOOKUP_ANY_NODE)
        return 0;
    *node_id = st_real_node_id(*node_id);
    ST_LOG(CL_LOG_ACTION, 4, "st_check_request: Status request for %s, type %d, node_id %d, flags 0x%x\n",
           name ? name : "*", static_cast<int>(type), static_cast<int>(*node_id), flags);
    return 0;
}

int st_add_lookup_request(uint32_t node_id, uint32_t type, const char *name, uint32_t flags,
                          cl_list *list)
{
    ST_ASSERT(list != NULL);
    int rc = st_check_request(type, &node_id, name, flags);
    if (rc != 0)
        return rc;
    auto *r = static_cast<st_lookup_request *>(
        HM_TRACK_CALL(cl_list_add(list, sizeof(st_lookup_request))));
    r->node_id = node_id;
    r->type = type;
    r->name = name;
    r->flags = flags;
    return 0;
}

namespace {

bool request_matches(const st_lookup_request *r, uint32_t node_id, const st_entry *e)
{
    return ((r->flags & ST_LOOKUP_ANY_NODE) || r->node_id == node_id) &&
           ((r->flags & ST_LOOKUP_ANY_TYPE) || r->type == e->type) &&
           ((r->flags & ST_LOOKUP_ANY_NAME) || (r->name && strcmp(r->name, e->name) == 0));
}

bool node_wanted(cl_list *requests, uint32_t node_id)
{
    for (auto *r = reinterpret_cast<st_lookup_request *>(requests->first); r; r = r->next)
        if ((r->flags & ST_LOOKUP_ANY_NODE) || r->node_id == node_id)
            return true;
    return false;
}

} // namespace

int st_private_lookup(cl_list *requests, cl_list *results)
{
    ST_ASSERT((requests != NULL) && (results != NULL));
    ST_ASSERT((results->count == 0));
    hm_thread_mutex_lock(&st_lock);
    for (auto *n = reinterpret_cast<st_node_entries *>(st_database.first); n; n = n->next) {
        ST_LOG(CL_LOG_ACTION, 5, "st_private_lookup: checking list %u\n", n->node_id);
        if (!node_wanted(requests, n->node_id))
            continue;
        ST_LOG(CL_LOG_ACTION, 5, "st_private_lookup: node_id match on list %u\n", n->node_id);
        for (auto *e = reinterpret_cast<st_entry *>(n->entries.first); e; e = e->next) {
            for (auto *r = reinterpret_cast<st_lookup_request *>(requests->first); r; r = r->next) {
                if (!request_matches(r, n->node_id, e))
                    continue;
                auto *res = static_cast<st_lookup_result *>(
                    HM_TRACK_CALL(cl_list_add(results, sizeof(st_lookup_result))));
                res->node_id = n->node_id;
                res->entry = e;
                hm_thread_mutex_lock(&e->lock);
                break; // one result per entry
            }
        }
    }
    hm_thread_mutex_unlock(&st_lock);
    return 0;
}

void st_free_lookup_results(cl_list *results)
{
    if (!results)
        return;
    while (auto *r = static_cast<st_lookup_result *>(cl_list_dequeue(results))) {
        hm_thread_mutex_unlock(&r->entry->lock);
        hm_free(r);
    }
}

void st_free_lookup_requests(cl_list *requests)
{
    if (!requests)
        return;
    while (void *r = cl_list_dequeue(requests))
        hm_free(r);
}

void st_log_lookup_request(int category, int level, st_lookup_request *r)
{
    ST_LOG(category, level, "Status lookup request for name %s, type %d, node %u, flags 0x%x\n",
           r->name ? r->name : "null", static_cast<int>(r->type), r->node_id, r->flags);
}

void st_log_lookup_requests(int category, int level, cl_list *requests)
{
    for (auto *r = reinterpret_cast<st_lookup_request *>(requests->first); r; r = r->next) {
        ST_LOG(category, level, "Logging request %p\n", static_cast<void *>(r));
        st_log_lookup_request(category, level, r);
    }
}

void st_log_lookup_result(int category, int level, st_lookup_result *r)
{
    ST_LOG(category, level, "st_lookup_result: entry %p, name %s, type %d, node %u, valuesize %u\n",
           static_cast<void *>(r->entry), r->entry->name, static_cast<int>(r->entry->type),
           r->node_id, r->entry->value_size);
}

void st_log_lookup_results(int category, int level, cl_list *results)
{
    for (auto *r = reinterpret_cast<st_lookup_result *>(results->first); r; r = r->next)
        st_log_lookup_result(category, level, r);
}
