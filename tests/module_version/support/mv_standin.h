// What module-version agreement needs around it on one node, in this
// process. The node's configuration database is the real replication of a
// one-node cluster (this node its coordinator) with the daemon's in-daemon
// database calls and the real auto transaction: the module reads, watches
// and writes through them as it does in the daemon. Faults are played on
// that replication too: a begin that cannot be sent (no coordinator), a
// begin the coordinator refuses (a member of an old release), a commit
// whose prepare a change callback vetoes. Only membership and remote port
// 16 are stand-ins: reformations are recorded, the queries sent and the
// replies given are recorded. The cluster status is the real status
// store's entry, published here.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "cdb/support/repl_recorder.h"

struct cl_event_queue;

namespace mvtest {

struct Standin {
    // Database with "/cluster" and "/module_versions"; this node (and the
    // database's coordinator) is `node`. Sets up the process's events and
    // timers: the first of them in a process.
    explicit Standin(uint32_t node = 1);
    ~Standin(); // hooks cleared, replication and database gone

    // Faults of the next transactions (false / 0: none).
    void refuse_begins(bool on);   // the begin cannot be sent: refused at once
    void fail_begins(bool on);     // the coordinator answers the begin with a failure
    void veto_commits(int status); // a change callback answers the prepare with status

    // What happened: the objects set by each committed transaction of the
    // module (path, value), seen by a change callback; the begin requests
    // that reached the coordinator.
    std::vector<std::vector<std::pair<std::string, std::string>>> commits;
    size_t begins_sent() const;
    int reformations = 0;
    std::vector<std::vector<uint8_t>> queries;
    std::vector<std::vector<uint8_t>> replies;

    // The committed value at path ("" without object), up to its NUL.
    std::string value(const std::string &path) const;
    // Commits path = value (with its NUL) outside the module, through the
    // auto transaction, firing the change callbacks.
    void store(const std::string &path, const std::string &value);

    cdbtest::ReplRecorder rec;
    std::string dir;
    cl_event_queue *watcher = nullptr;
    uint32_t node;
    int veto = 0;
    bool storing = false;
};
extern Standin *standin;

// Publishes the cluster status: nodes (id, up), the coordinator.
void publish_status(uint32_t incarnation, const std::vector<std::pair<uint32_t, bool>> &nodes, uint32_t coordinator);

// Delivers queued events until none is left.
void pump();

} // namespace mvtest
