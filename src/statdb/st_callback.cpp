// Status callbacks and the event chains that deliver one change a priority
// level at a time.
//
// A change builds a chain of references to every callback that wants it
// (the entry's own, then the all-names callbacks of its type), sorted by
// level: non-zero priorities ascending, priority 0 last, ties in list
// order. The first level is queued by the thread that changed the entry;
// each later level by the thread whose st_done completed the level before.
// A consumer that never acknowledges stops only that change's later levels.
//
// Callbacks are reference counted by the chains that hold them: removing
// one that a chain holds only unlinks and marks it, and the chain that
// drops the last reference frees it. Building a chain walks the entry's
// callbacks and the whole all-names list once.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "statdb/st_private.h"
#include "utils/core/cl_event.h"
#include "utils/core/hm_alloc.h"

cl_list st_all_names_callbacks;
hm_thread_mutex st_all_names_lock;

namespace {

const char *queue_name(cl_event_queue *q)
{
    const char *n = q ? cl_get_event_queue_name(q) : nullptr;
    return n ? n : "";
}

void free_callback(st_callback *cb)
{
    hm_thread_mutex_destroy(&cb->lock);
    hm_free(cb);
}

st_callback *st_create_callback(uint32_t type, uint32_t priority, void *key, cl_event_queue *queue,
                                uint32_t flags)
{
    auto *cb = static_cast<st_callback *>(hm_alloc(sizeof(st_callback)));
    cb->type = type;
    cb->priority = priority;
    cb->flags = flags;
    cb->key = key;
    cb->event_queue = queue;
    hm_thread_mutex_init(&cb->lock, 1);
    return cb;
}

// A request carrying copies of a name, value and history.
st_request *new_request(uint32_t type, uint32_t node_id, const char *name, const void *value,
                        uint32_t value_size, const void *history, uint32_t history_size,
                        uint32_t sequence, uint32_t change_time)
{
    auto *r = static_cast<st_request *>(hm_alloc(sizeof(st_request)));
    r->type = type;
    r->node_id = node_id;
    r->name = hm_strdup(name);
    r->value = st_copy_bytes(value, value_size);
    r->value_size = r->value ? value_size : 0;
    r->history = st_copy_bytes(history, history_size);
    r->history_size = r->history ? history_size : 0;
    r->sequence = sequence;
    r->change_time = change_time;
    return r;
}

// A request copying the entry; the caller holds the entry lock.
st_request *st_create_request(uint32_t node_id, const st_entry *e, uint32_t flags,
                              uint32_t priority, void *key)
{
    st_request *r = new_request(e->type, node_id, e->name, e->value, e->value_size, e->history,
                                e->history_size, e->sequence, e->change_time);
    r->flags = flags;
    r->priority = priority;
    r->key = key;
    return r;
}

st_request *st_copy_request(const st_request *src)
{
    st_request *r = new_request(src->type, src->node_id, src->name, src->value, src->value_size,
                                src->history, src->history_size, src->sequence, src->change_time);
    r->chain = src->chain;
    return r;
}

void st_destroy_request(st_request *r)
{
    if (!r)
        return;
    hm_free(r->name);
    hm_free(r->value);
    hm_free(r->history);
    hm_free(r);
}

void post(st_callback *cb, st_request *r)
{
    if (!cb->event_queue)
        CL_CABORT(CL_MOD_SDB, "Malformed callback\n");
    ST_LOG(CL_LOG_ACTION, 5, "Queueing \"%s\" to %p\n", r->name, static_cast<void *>(cb->event_queue));
    cl_enqueue_event(cb->event_queue, cl_create_event(CL_STATUS_EVENT, r, nullptr));
}

// The entry lock is held, so the value cannot change under the copy and
// the event precedes those of any later change.
void deliver_initial_value_callback(uint32_t node_id, st_entry *e, st_callback *cb, void *key)
{
    post(cb, st_create_request(node_id, e, ST_REQUEST_INITIAL_VALUE, cb->priority, key));
}

// Drops one chain reference; frees a removed callback at the last one.
void drop_reference(st_callback *cb)
{
    hm_thread_mutex_lock(&cb->lock);
    ST_ASSERT(cb->references > 0);
    bool free_it = --cb->references == 0 && cb->want_delete;
    hm_thread_mutex_unlock(&cb->lock);
    if (free_it)
        free_callback(cb);
}

// Takes a callback out of use: freed now when no chain holds it, else
// marked for the chain that drops it last. The caller has unlinked it.
enum retire_site { RETIRE_REMOVAL, RETIRE_ALL_NAMES, RETIRE_ENTRY_DELETE };

void retire_callback(st_callback *cb, retire_site site)
{
    hm_thread_mutex_lock(&cb->lock);
    bool held = cb->references > 0;
    if (held)
        cb->want_delete = 1;
    hm_thread_mutex_unlock(&cb->lock);
    switch (site) {
    case RETIRE_REMOVAL:
        ST_LOG(CL_LOG_ACTION, 5, held ? "st_delete_callback_private: Removing Callback\n"
                                      : "st_delete_callback_private: Deleting Callback\n");
        break;
    case RETIRE_ALL_NAMES:
        ST_LOG(CL_LOG_ACTION, 5, held ? "removing all names callback func.\n"
                                      : "deleting all names callback func. \n");
        break;
    case RETIRE_ENTRY_DELETE:
        if (held)
            ST_LOG(CL_LOG_ACTION, 5,
                   "st_delete_entry: Removing (not deleting) Callback function , want_delete=%d\n", 1);
        else
            ST_LOG(CL_LOG_ACTION, 5, "st_delete_entry: Deleting Callback function.\n");
        break;
    }
    if (!held)
        free_callback(cb);
}

void add_reference(std::vector<st_callback *> &refs, st_callback *cb)
{
    hm_thread_mutex_lock(&cb->lock);
    if (!cb->want_delete) {
        refs.push_back(cb);
        cb->references++;
    }
    hm_thread_mutex_unlock(&cb->lock);
}

void build_all_names_callbacks(std::vector<st_callback *> &refs, uint32_t type)
{
    hm_thread_mutex_lock(&st_all_names_lock);
    for (auto *cb = reinterpret_cast<st_callback *>(st_all_names_callbacks.first); cb; cb = cb->next) {
        if (cb->type != type)
            continue;
        ST_LOG(CL_LOG_ACTION, 4, "Using all names callback for %d\n", static_cast<int>(type));
        add_reference(refs, cb);
    }
    hm_thread_mutex_unlock(&st_all_names_lock);
}

// Sort key: non-zero priorities ascending, 0 after all of them.
uint64_t level_rank(const st_callback *cb)
{
    return cb->priority ? cb->priority : UINT64_C(0x100000000);
}

void free_chain(st_event_chain *ec)
{
    hm_thread_mutex_destroy(&ec->lock);
    delete ec;
}

// Releases a chain lock so that a thread about to free the chain (which
// takes st_mutex_destroy_lock before its own release) waits until this
// thread has completely left the lock.
void release_chain(st_event_chain *ec)
{
    hm_thread_mutex_lock(&st_mutex_destroy_lock);
    hm_thread_mutex_unlock(&ec->lock);
    hm_thread_mutex_unlock(&st_mutex_destroy_lock);
}

// Serves the next level of the chain of `from` (the master request of a
// change, or the request whose acknowledgement completed a level).
void st_run_event_chain(st_request *from)
{
    st_event_chain *ec = from->chain;
    hm_thread_mutex_lock(&ec->lock);
    auto removed = [](st_callback *cb) {
        hm_thread_mutex_lock(&cb->lock);
        bool gone = cb->want_delete != 0;
        hm_thread_mutex_unlock(&cb->lock);
        if (gone)
            drop_reference(cb);
        return gone;
    };
    // Callbacks removed meanwhile lose their place when their level comes:
    // first those ahead of the next level, then those within it.
    std::vector<st_callback *> &q = ec->queue;
    while (ec->head < q.size() && removed(q[ec->head]))
        ec->head++;
    if (ec->head == q.size()) {
        release_chain(ec);
        free_chain(ec);
        ST_LOG(CL_LOG_ACTION, 5, "Finished delivering status for %s\n", from->name);
        return;
    }
    ec->current_priority = q[ec->head]->priority;
    size_t keep = ec->head, i = ec->head;
    for (; i < q.size() && q[i]->priority == ec->current_priority; i++)
        if (i == ec->head || !removed(q[i]))
            q[keep++] = q[i];
    if (keep < i)
        q.erase(q.begin() + static_cast<long>(keep), q.begin() + static_cast<long>(i));
    ec->outstanding = static_cast<int32_t>(keep - ec->head);
    for (size_t k = ec->head; k < keep; k++)
        ST_LOG(CL_LOG_ACTION, 5, "Still delivering %s to %s at pri=%d\n", from->name,
               queue_name(q[k]->event_queue), static_cast<int>(q[k]->priority));
    ST_LOG(CL_LOG_ACTION, 5, "Delivering %d callbacks/events for %s at priority %d\n",
           static_cast<int>(ec->outstanding), from->name, static_cast<int>(ec->current_priority));
    for (size_t k = ec->head; k < keep; k++) {
        st_callback *cb = q[k];
        st_request *r = st_copy_request(from);
        r->priority = cb->priority;
        r->key = cb->key;
        post(cb, r);
    }
    release_chain(ec);
}

} // namespace

// ---- registration ------------------------------------------------------

static int st_set_callback_private(uint32_t node_id, uint32_t type, const char *name,
                                   uint32_t priority, void *key, cl_event_queue *queue,
                                   uint32_t flags)
{
    ST_ASSERT(queue != NULL);
    if (type > ST_TYPE_LIMIT)
        return ENXIO;
    node_id = st_real_node_id(node_id);
    std::string node_name;
    int rc = st_check_configured_node(node_id, &node_name);
    if (rc != 0)
        return rc;
    const char *shown = name ? name : "";
    ST_LOG(CL_LOG_ACTION, 2, "st_set_callback: <queue %s> on entry %s (type %d node %s flags 0x%x).\n",
           queue_name(queue), shown, static_cast<int>(type), node_name.c_str(), flags);
    hm_thread_mutex_lock(&st_lock);

    if (flags & ST_CALLBACK_ALL_NAMES) {
        st_callback *cb = st_create_callback(type, priority, key, queue, flags);
        hm_thread_mutex_lock(&st_all_names_lock);
        cl_list_insert(&st_all_names_callbacks, nullptr, cb);
        hm_thread_mutex_unlock(&st_all_names_lock);
        ST_LOG(CL_LOG_ACTION, 4, "Added all names callback for %d\n", static_cast<int>(type));
        // Each entry's lock is held while its value is copied: a writer
        // that found the entry before st_lock was taken finishes first.
        if ((flags & ST_CALLBACK_INITIAL_VALUE) && st_node_of(node_id))
            for (auto *e = reinterpret_cast<st_entry *>(st_node_of(node_id)->entries.first); e;
                 e = e->next) {
                if (e->type != type)
                    continue;
                ST_LOG(CL_LOG_ACTION, 4, "Delivering all names callback for %s (%d)\n", e->name,
                       static_cast<int>(type));
                hm_thread_mutex_lock(&e->lock);
                deliver_initial_value_callback(node_id, e, cb, key);
                hm_thread_mutex_unlock(&e->lock);
            }
        hm_thread_mutex_unlock(&st_lock);
        return 0;
    }

    st_entry *e = st_find_entry(node_id, type, name);
    if (!e) {
        ST_LOG(CL_LOG_ACTION, 2, "Status entry for %s of type %d on node %s not found.\n", shown,
               static_cast<int>(type), node_name.c_str());
        ST_LOG(CL_LOG_ACTION, 2, "Could not set callback for entry.\n");
        hm_thread_mutex_unlock(&st_lock);
        return ENOENT;
    }
    hm_thread_mutex_lock(&e->lock);
    hm_thread_mutex_unlock(&st_lock);

    st_callback *cb = nullptr;
    for (auto *c = reinterpret_cast<st_callback *>(e->callbacks.first); c; c = c->next)
        if (c->event_queue == queue && c->priority == priority) {
            cb = c;
            break;
        }
    if (cb) {
        hm_thread_mutex_lock(&cb->lock);
        cb->flags = flags;
        hm_thread_mutex_unlock(&cb->lock);
    } else {
        cb = st_create_callback(type, priority, key, queue, flags);
        st_callback *before = nullptr;
        for (auto *c = reinterpret_cast<st_callback *>(e->callbacks.first); c; c = c->next)
            if (c->priority == 0 || (priority != 0 && c->priority > priority)) {
                before = c;
                break;
            }
        cl_list_insert(&e->callbacks, before ? static_cast<void *>(before->prev) : static_cast<void *>(e->callbacks.last), cb);
    }
    if (flags & ST_CALLBACK_INITIAL_VALUE)
        deliver_initial_value_callback(node_id, e, cb, key);
    hm_thread_mutex_unlock(&e->lock);
    return 0;
}

int st_set_callback_e(uint32_t node_id, uint32_t type, const char *name, uint32_t priority,
                      void *key, cl_event_queue *queue, uint32_t flags)
{
    ST_LOG(CL_LOG_ACTION, 5,
           "st_set_callback_e:  entry %s of type %d on node %d pri=%d key=%p evq=%p, flags=0x%x.\n",
           name ? name : "", static_cast<int>(type), static_cast<int>(node_id),
           static_cast<int>(priority), key, static_cast<void *>(queue), flags);
    return st_set_callback_private(node_id, type, name, priority, key, queue, flags);
}

static int st_delete_callback_private(uint32_t node_id, uint32_t type, const char *name,
                                      cl_event_queue *queue, uint32_t flags)
{
    ST_ASSERT(queue != NULL);
    if (type > ST_TYPE_LIMIT)
        return ENXIO;
    node_id = st_real_node_id(node_id);
    ST_LOG(CL_LOG_ACTION, 2,
           "st_delete_callback_private: Delete callback for entry %s of type %d on node_id %d\n",
           name ? name : "", static_cast<int>(type), static_cast<int>(node_id));

    if (flags & ST_CALLBACK_ALL_NAMES) {
        hm_thread_mutex_lock(&st_lock);
        hm_thread_mutex_lock(&st_all_names_lock);
        st_callback *cb = reinterpret_cast<st_callback *>(st_all_names_callbacks.first);
        while (cb && !(cb->type == type && cb->event_queue == queue))
            cb = cb->next;
        if (cb)
            cl_list_remove(&st_all_names_callbacks, cb);
        hm_thread_mutex_unlock(&st_all_names_lock);
        if (cb)
            retire_callback(cb, RETIRE_ALL_NAMES);
        ST_LOG(CL_LOG_ACTION, 4, "Deleted all names callback for %d\n", static_cast<int>(type));
        hm_thread_mutex_unlock(&st_lock);
        return 0;
    }
    if (!name || !*name) {
        ST_LOG(CL_LOG_INTERNAL_ERROR, 0, "Invalid name for status entry.\n");
        ST_LOG(CL_LOG_INTERNAL_ERROR, 0, "Could not delete callback for entry.\n");
        return EINVAL;
    }
    hm_thread_mutex_lock(&st_lock);
    st_entry *e = st_find_entry(node_id, type, name);
    if (!e) {
        ST_LOG(CL_LOG_ACTION, 2, "Status entry for %s of type %d on node_id %d not found.\n", name,
               static_cast<int>(type), static_cast<int>(node_id));
        ST_LOG(CL_LOG_ACTION, 2, "Could not delete callback for entry.\n");
        hm_thread_mutex_unlock(&st_lock);
        return ENOENT;
    }
    hm_thread_mutex_lock(&e->lock);
    hm_thread_mutex_unlock(&st_lock);
    st_callback *cb = reinterpret_cast<st_callback *>(e->callbacks.first);
    while (cb && cb->event_queue != queue)
        cb = cb->next;
    if (!cb) {
        ST_LOG(CL_LOG_EXTERNAL_ERROR, 0,
               "Notification for type %d %s on node_id %d to queue %s not found.\n",
               static_cast<int>(type), name, static_cast<int>(node_id), queue_name(queue));
        ST_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Could not delete callback for entry.\n");
        hm_thread_mutex_unlock(&e->lock);
        return ENOENT;
    }
    cl_list_remove(&e->callbacks, cb);
    retire_callback(cb, RETIRE_REMOVAL);
    hm_thread_mutex_unlock(&e->lock);
    return 0;
}

int st_delete_callback_e(uint32_t node_id, uint32_t type, const char *name, cl_event_queue *queue,
                         uint32_t flags)
{
    return st_delete_callback_private(node_id, type, name, queue, flags);
}

void st_remove_entry_callbacks(st_entry *e)
{
    while (auto *cb = static_cast<st_callback *>(cl_list_dequeue(&e->callbacks)))
        retire_callback(cb, RETIRE_ENTRY_DELETE);
}

void st_free_all_names_callbacks(void)
{
    while (auto *cb = static_cast<st_callback *>(cl_list_dequeue(&st_all_names_callbacks)))
        retire_callback(cb, RETIRE_ALL_NAMES);
}

// ---- delivery ----------------------------------------------------------

void st_build_and_run_event_chain(uint32_t node_id, st_entry *e)
{
    auto *ec = new st_event_chain;
    hm_thread_mutex_init(&ec->lock, 1);
    for (auto *cb = reinterpret_cast<st_callback *>(e->callbacks.first); cb; cb = cb->next)
        add_reference(ec->queue, cb);
    build_all_names_callbacks(ec->queue, e->type);
    if (ec->queue.empty()) {
        free_chain(ec);
        return;
    }
    std::stable_sort(ec->queue.begin(), ec->queue.end(),
                     [](const st_callback *a, const st_callback *b) { return level_rank(a) < level_rank(b); });
    st_request *master = st_create_request(node_id, e, ST_REQUEST_CHANGE, 0, nullptr);
    master->chain = ec;
    ST_LOG(CL_LOG_ACTION, 5, "About to run event chain for %s, type=%d.\n", e->name,
           static_cast<int>(e->type));
    st_run_event_chain(master);
    st_destroy_request(master);
}

void st_done(st_request *r)
{
    if (!r)
        return;
    if (r->flags & (ST_REQUEST_INITIAL_VALUE | ST_REQUEST_DELETE)) {
        st_destroy_request(r);
        return;
    }
    st_event_chain *ec = r->chain;
    hm_thread_mutex_lock(&ec->lock);
    ST_LOG(CL_LOG_ACTION, 5, "st_done() called for %s, type=%d, pri=%d.\n", r->name,
           static_cast<int>(r->type), static_cast<int>(r->priority));
    if (--ec->outstanding > 0) {
        ST_LOG(CL_LOG_ACTION, 5, "Still waiting for %d requests for %s to finish\n",
               static_cast<int>(ec->outstanding), r->name);
        st_destroy_request(r);
        hm_thread_mutex_unlock(&ec->lock);
        return;
    }
    std::vector<st_callback *> &q = ec->queue;
    size_t end = ec->head;
    while (end < q.size() && q[end]->priority == ec->current_priority)
        end++;
    for (size_t k = ec->head; k < end; k++)
        drop_reference(q[k]);
    ec->head = end;
    if (ec->head == q.size()) {
        release_chain(ec);
        free_chain(ec);
        ST_LOG(CL_LOG_ACTION, 5, "Finished delivering status for %s\n", r->name);
    } else {
        ST_LOG(CL_LOG_ACTION, 5, "st_done(), Need to run event chain again, ec->queue size=%d \n",
               static_cast<int>(q.size() - ec->head));
        hm_thread_mutex_unlock(&ec->lock);
        st_run_event_chain(r);
    }
    st_destroy_request(r);
}

void st_done_event(cl_event *event)
{
    auto *r = static_cast<st_request *>(cl_get_event(event));
    cl_set_event(event, nullptr, nullptr);
    cl_delete_event(event);
    st_done(r);
}

void st_deliver_delete_events(uint32_t node_id, st_entry *e)
{
    auto deliver_delete_event = [&](st_callback *cb) {
        hm_thread_mutex_lock(&cb->lock);
        bool wanted = !cb->want_delete && (cb->flags & ST_CALLBACK_DELETE_EVENTS);
        uint32_t priority = cb->priority;
        void *key = cb->key;
        hm_thread_mutex_unlock(&cb->lock);
        if (wanted)
            post(cb, st_create_request(node_id, e, ST_REQUEST_DELETE, priority, key));
    };
    for (auto *cb = reinterpret_cast<st_callback *>(e->callbacks.first); cb; cb = cb->next)
        deliver_delete_event(cb);
    hm_thread_mutex_lock(&st_all_names_lock);
    for (auto *cb = reinterpret_cast<st_callback *>(st_all_names_callbacks.first); cb; cb = cb->next)
        if (cb->type == e->type)
            deliver_delete_event(cb);
    hm_thread_mutex_unlock(&st_all_names_lock);
}
