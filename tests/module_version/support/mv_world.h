// One node's module-version agreement on the stand-in: module versions and
// the security module started, the package manager's client without queue
// and membership's client with a queue declared, this node id 1; replies of
// peers played into the module's queue.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "module_version/support/mv_standin.h"

struct cl_event_queue;

namespace mvtest {

#define MV_PM "/module_versions/PACKAGE_MANAGER_MODULE_VERSION"
#define MV_CM "/module_versions/CM_RCOMM_MODULE_VERSION"
#define MV_SEC "/cluster/security"

// One peer's answer to a query.
struct Reply {
    uint32_t node;
    uint32_t status;
    std::vector<uint8_t> bytes;
};

// The reply of a node that supports the listed modules (path, version).
std::vector<uint8_t> reply_of(const std::vector<std::pair<std::string, std::string>> &modules);
// Every module of this system at the given versions.
std::vector<uint8_t> reply_all(const std::string &pm, const std::string &cm, const std::string &security);
// The 56-byte reply of an older node reporting security version text.
std::vector<uint8_t> old_reply(const std::string &security);

struct World {
    World();
    ~World();
    // Replies to the coordinator's query, and the events they cause.
    void answer(const std::vector<Reply> &replies, uint32_t overall = 0);
    // A query from a peer with these bytes; the reply given.
    std::vector<uint8_t> ask(const std::vector<uint8_t> &request);
    // Events CL_MODULE_VERSION_EVENT on membership's queue: (id, version).
    std::vector<std::pair<std::string, std::string>> cm_events();
    // Lines the security module sent to the remote log.
    std::vector<std::string> security_lines;
    std::vector<std::pair<std::string, std::string>> cm_seen;

    Standin db;
    cl_event_queue *cm_queue = nullptr;
};
extern World *world;

} // namespace mvtest
