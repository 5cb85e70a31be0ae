// What module-version agreement needs of replication and membership, played
// on the configuration database engine of this process: reads of committed
// objects, one engine transaction per auto transaction (a begin that is
// refused, a begin reply or a commit that fails, on request), change events
// to the watchers of a committed path, and recorded reformations. Remote
// port 16 is recorded: the queries sent, the replies given. The cluster
// status is the real status store's entry, published here.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

struct cl_event_queue;

namespace mvtest {

struct Standin {
    // Empty database with "/cluster" and "/module_versions"; this node is
    // bc_local_node_id (1 when not set).
    Standin();
    ~Standin(); // hooks cleared, database emptied

    // Behaviour of the next transactions.
    bool refuse_begin = false;
    int begin_result = 0;
    int commit_result = 0;

    // What happened.
    std::vector<std::vector<std::pair<std::string, std::string>>> commits; // sets of each commit
    int begins = 0;
    int reformations = 0;
    std::vector<std::vector<uint8_t>> queries;
    std::vector<std::vector<uint8_t>> replies;

    // The committed value at path ("" without object), up to its NUL.
    std::string value(const std::string &path) const;
    // Commits path = value (with its NUL) outside the module, firing the
    // watchers.
    void store(const std::string &path, const std::string &value);
};
extern Standin *standin;

// Publishes the cluster status: nodes (id, up), the coordinator.
void publish_status(uint32_t incarnation, const std::vector<std::pair<uint32_t, bool>> &nodes, uint32_t coordinator);

// Delivers queued events until none is left.
void pump();

} // namespace mvtest
