// What the status store (st_store.cpp) and its callbacks and event chains
// (st_callback.cpp) share inside the status database. Not for other
// modules: they use statdb.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "statdb/statdb.h"

#define ST_LOG(cat, lvl, ...) cl_clog(nullptr, (cat), (lvl), CL_MOD_SDB, __VA_ARGS__)
#define ST_ASSERT(expr) CL_CASSERT(nullptr, CL_MOD_SDB, expr)

// One registration; in its entry's callbacks or in st_all_names_callbacks.
struct st_callback {
    st_callback *next;
    st_callback *prev;
    uint32_t type;
    uint32_t priority;
    uint32_t flags;
    void *key;
    cl_event_queue *event_queue;
    int32_t references; // running chains that hold it; under lock
    uint32_t want_delete; // removed while held; under lock
    hm_thread_mutex lock;
};

// Delivery state of one change: the callbacks still to serve, sorted by
// level (from queue[head] on), and the acknowledgements missing at the
// current level. Served levels are skipped by head, not erased, so a
// change costs time linear in its callbacks.
struct st_event_chain {
    std::vector<st_callback *> queue;
    size_t head = 0;
    uint32_t current_priority = 0;
    int32_t outstanding = 0;
    hm_thread_mutex lock;
};

// One node's entries: the list in creation order, and beside it an index
// by type and name so that set and get do not scan the list.
struct st_node_entries {
    st_node_entries *next;
    st_node_entries *prev;
    uint32_t node_id;
    cl_list entries;
    std::unordered_map<std::string, st_entry *> index;
};

extern hm_thread_mutex st_lock;
extern hm_thread_mutex st_mutex_destroy_lock;
// Every all-names callback, newest first. Changed under st_lock and
// st_all_names_lock; walked under either (chain building holds only the
// entry lock, so it takes st_all_names_lock).
extern cl_list st_all_names_callbacks;
extern hm_thread_mutex st_all_names_lock;

// The node record of a node, or null; the caller holds st_lock.
st_node_entries *st_node_of(uint32_t node_id);
// A new copy of size bytes; null for none.
void *st_copy_bytes(const void *src, uint32_t size);
// Node id 0 -> the local node.
uint32_t st_real_node_id(uint32_t node_id);
// Reads the membership summary and checks that node_id is configured;
// on success *node_name gets the node's name. 0, the reader's failure,
// or 2 ("Unable to find node with id %d").
int st_check_configured_node(uint32_t node_id, std::string *node_name);
// Takes the entry's callbacks off it when the entry is removed (entry lock
// held): held ones are marked and unlinked, the others freed.
void st_remove_entry_callbacks(st_entry *entry);
// Frees every all-names callback (st_shutdown).
void st_free_all_names_callbacks(void);
