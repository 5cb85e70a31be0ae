// The status database server's tables, shared by its request handling and
// its event forwarding (cld_sdb_srv.h). Event thread only.
#pragma once

#include <stdint.h>

#include <deque>
#include <list>
#include <string>
#include <vector>

#include "sdbapi/cld_sdb_srv.h"

#define SDBAPI_CB_ALL_NAMES 2
#define SDB_CLIENT_NAME_MAX 64

// A client: one local-communication port.
struct sdb_client {
    uint32_t client_id;
    uint32_t port;
    uint32_t version; // of its first request
};

struct sdb_cb_client {
    uint32_t client_id;
    uint32_t port;
    int32_t timeout; // seconds; 0 = asynchronous
    std::string name;
    uint32_t version; // of the registering request
};

// One callback record per (type, name, priority) that some client registered.
struct sdb_cb_record {
    uint32_t type;
    std::string name; // empty for an all-names record
    uint32_t priority;
    uint32_t flags; // SDBAPI_CB_ALL_NAMES
    std::list<sdb_cb_client> clients;
    // Ports waiting for the initial value they asked for, in order.
    std::deque<uint32_t> initial_ports;
    bool all_names() const { return (flags & SDBAPI_CB_ALL_NAMES) != 0; }
};

// An entry a client created.
struct sdb_status {
    uint32_t client_id;    // creator
    uint32_t creator_port;
    uint32_t data_owner;   // port of the last setter, 0 before
    uint32_t data_flags;   // 1 permanent value, 2 transient, 0 before
    uint32_t type;
    std::string name;
    uint32_t entry_flags;  // 1 permanent entry, 2 transient
    std::vector<uint8_t> token;
};

// A change being sent to synchronous clients one at a time.
struct sdb_sync_change {
    struct pending {
        uint32_t client_id;
        uint32_t port;
        int32_t timeout;
        std::string name;
    };
    st_request *request;
    std::vector<uint8_t> msg;
    std::deque<pending> clients;
};

struct sdb_server {
    cl_event_queue *queue = nullptr;
    srv_sdb_ops ops{};
    std::list<sdb_client> clients;
    std::list<sdb_cb_record> callbacks;
    std::list<sdb_status> statuses;
    std::list<sdb_sync_change *> syncs;
};

extern sdb_server *srv_sdb;

sdb_client *srv_sdb_find_cln_info(uint32_t port);
// With name null or empty: the all-names record of type and priority.
sdb_cb_record *srv_sdb_find_cb_info(uint32_t type, const char *name, uint32_t priority);
sdb_cb_client *srv_sdb_find_cb_cln_info(sdb_cb_record *record, uint32_t port);
sdb_status *srv_sdb_find_st_info(uint32_t type, const char *name);

// The key under which the server registers a port with the status
// database; an all-names registration's key is marked, so that its events
// are told from those of an entry's callback.
inline void *srv_sdb_port_key(uint32_t port, bool all_names)
{
    uint64_t k = port | (all_names ? (1ull << 32) : 0);
    return reinterpret_cast<void *>(static_cast<uintptr_t>(k));
}
inline uint32_t srv_sdb_key_port(void *key)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key));
}
inline bool srv_sdb_key_all_names(void *key)
{
    return (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key)) >> 32) != 0;
}

// Forgets every running synchronous change, acknowledging its request.
void srv_sdb_drop_sync_changes(void);
