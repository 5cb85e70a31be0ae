// The package manager in-process, for its tests and its fuzz target's
// seeds: a table of outward calls that records every send, reply, nack,
// kill and registration (each with a settable result), a status store and
// a database of a three-node cluster with packages written by the
// configuration writers into a temporary $HMCONF, and helpers that build
// remote messages and reply sets as group messaging delivers them.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "config/support/cdb_file_fixture.h"
#include "gmsg/gmsg.h"
#include "pkg/pm_coord.h"

namespace hmtest {

struct PmSent {
    std::vector<uint8_t> data;
    uint32_t flags;
    std::vector<uint32_t> nodes; // empty: all
};

// What the package manager asked of the world, and the results to give.
struct PmCalls {
    std::vector<PmSent> sends;
    std::vector<std::vector<uint8_t>> replies;
    std::vector<int> nacks;          // reasons
    std::vector<std::string> acts;   // "kill <node> <reason> <text>", "failfast <text>", "sync <path>"
    std::vector<std::string> config_patterns;
    std::vector<std::string> declared;
    int bind_calls = 0;
    int status_callbacks = 0;
    int script_callbacks = 0;   // on the control scripts' entries
    std::vector<uint32_t> service_callback_types; // on the services' entries
    int send_rc = 0, reply_rc = 0, nack_rc = 0, kill_rc = 0, bind_rc = 0, status_cb_rc = 0;
    std::map<std::string, int> config_cb_rc; // by pattern
};

// Installs the recording table for its lifetime (and the default after).
class PmRecorder {
  public:
    PmRecorder();
    ~PmRecorder();
    PmRecorder(const PmRecorder &) = delete;
    PmRecorder &operator=(const PmRecorder &) = delete;
    PmCalls calls;
    static PmRecorder *current;
};

// One package of the database: name, id, flags (network order is applied
// by the writer), nodes as (node id, order), script log file or "", its
// weights as (name, value text), and the value's word 8, priority and
// successor halt time-out (as package files write them: 2, none, none).
struct PmPkgSpec {
    std::string name;
    uint32_t id;
    uint32_t flags;
    std::vector<std::pair<uint32_t, uint32_t>> nodes;
    std::string script_log;
    std::vector<std::pair<std::string, std::string>> weights = {};
    uint32_t word8 = 2;
    uint32_t priority = 0;
    uint32_t succ_halt_timeout = 0xFFFFFFFFu;
};

// What the cluster of the database carries besides its nodes: the
// "load_balancing" text of the cluster map ("" none), capacities of nodes
// (node id -> (name, value text)) and default weights.
struct PmClusterSpec {
    std::string load_balancing;
    std::map<uint32_t, std::vector<std::pair<std::string, std::string>>> capacities;
    std::vector<std::pair<std::string, std::string>> weight_defaults;
    // A last change to the cluster record before it is written (its
    // networks, say); none: the sample as it is.
    std::function<void(cl *)> shape = {};
};

// A temporary $HMCONF whose database the configuration writers fill with
// cluster "east" (id 42), nodes node1..node3 (ids 1-3) and the packages;
// this node is node 1 (bc_local_node_id) and the status store is started.
// Extra platform variables may be given.
class PmDb {
  public:
    explicit PmDb(const std::vector<PmPkgSpec> &pkgs, const std::map<std::string, std::string> &vars = {},
                  const PmClusterSpec &cluster = {});
    ~PmDb();
    PmDb(const PmDb &) = delete;
    PmDb &operator=(const PmDb &) = delete;
    // Creates or replaces one object with these value bytes, as they are
    // (a value no writer makes).
    bool put_raw(const std::string &path, const std::vector<uint8_t> &value);
    // Deletes one object that has no children.
    bool remove(const std::string &path);
    // Whether the database holds an object of that path.
    bool has(const std::string &path);
    bool ok = false;
    fx::LocalDb db;
};

// A package record built in memory as the loader would (no database):
// appended to the configuration view and the package list, nodes given as
// (node id, order) in configured order. Freed by pm_reset.
pm_package *pm_test_package(uint32_t id, const std::string &name, uint32_t flags,
                            const std::vector<std::pair<uint32_t, uint32_t>> &nodes);

// For the child of a death test whose statement stops the process: the
// log on standard error, standard output on /dev/null and every
// descriptor above them closed, so that
// the stop's own child (which outlives it by a second) holds none of the
// test's pipes and the test need not wait for it.
void pm_death_prepare();

// A received request as CL_REMOTE_MSG_EVENT data (owned by the caller
// until handed on): sender, whether it waits, the bytes.
cl_comm_msg_t *pm_received(uint32_t sender, bool waits, const std::vector<uint8_t> &bytes);
cl_event *pm_msg_event(uint32_t sender, bool waits, const std::vector<uint8_t> &bytes);
// A request: the 68-byte header for op and package, then attachment bytes
// (length and offset 68 in words 9 and 10 unless set by the caller later).
std::vector<uint8_t> pm_request(uint32_t op, uint32_t package_id, const std::vector<uint8_t> &attachment = {},
                                uint32_t sub_op = 0);
// A reply event carrying a key {op, package, value, incarnation} and one
// reply per (node, transport status, reply bytes).
struct PmReplySpec {
    uint32_t node;
    uint32_t status;
    std::vector<uint8_t> bytes;
};
cl_event *pm_reply_event(uint32_t op, uint32_t package_id, uint32_t incarnation,
                         const std::vector<PmReplySpec> &replies, uint32_t value = 0);
// A 92-byte reply of that status from node.
std::vector<uint8_t> pm_reply_bytes(uint32_t status, uint32_t node);

// ---- the coordinator

// A command as the command server sends it: text form (word 8 the node,
// the text attached with its NUL when not empty), or yo form (word 16 = 1,
// package id 0, the yo text with its NUL).
std::vector<uint8_t> pm_cmd_bytes(uint32_t op, uint32_t package_id, uint32_t node, const std::string &text = "",
                                uint32_t sub_op = 0);
std::vector<uint8_t> pm_yo_cmd_bytes(uint32_t op, const std::string &yo_text, uint32_t sub_op = 1);
// Makes this node (bc_local_node_id) the package coordinator, without a
// reformation running.
void pm_make_coordinator();
// This node's cluster status entry holding the members' states (1 an
// active member); created when missing.
void pm_set_members(const std::map<uint32_t, int> &states);
// A package's state on one node with its local flags, and its global
// state with its owner (-1 none), as the coordinator keeps them.
void pm_set_node_state(pm_package *pkg, uint32_t node, uint32_t state, uint32_t flags = P_NODE_ENABLED);
void pm_set_global_state(pm_package *pkg, uint32_t state, int32_t owner);
// Status, detail and yo text (empty: none) of a recorded 92-byte reply.
struct PmAnswer {
    uint32_t status;
    uint32_t detail;
    std::string yo;
};
PmAnswer pm_answer(const std::vector<uint8_t> &reply);

// This node's status entry of that type and name: its value, or empty
// (rc: st_get_status's result).
std::vector<uint8_t> pm_status_entry(uint32_t type, const std::string &name, int *rc = nullptr);

// One call into a part of the package manager not built yet, as recorded.
struct PmPartCall {
    std::string name;          // the part's function
    uint32_t package = 0;
    std::vector<uint32_t> nodes;
    int32_t sub_op = 0;
    uint32_t cmd_id = 0;
    int32_t state = 0;         // SET_STATE_REQ's target
    uint32_t op = 0;           // begins and ends: the command's op
    uint32_t status = 0;       // ends: the status given
    std::string text;          // reset_rc_request_ver2: the service
};

// Installs a table of every part not built yet that records each call.
// A begin leaves its command running (as a begin that sent its request
// does); an end answers the command with the status it was given (a copy
// of a multi-package yo command through its package's element); a request
// returns request_rc. on_call runs after each recording.
class PmPartsRecorder {
  public:
    PmPartsRecorder();
    ~PmPartsRecorder();
    PmPartsRecorder(const PmPartsRecorder &) = delete;
    PmPartsRecorder &operator=(const PmPartsRecorder &) = delete;
    std::vector<PmPartCall> calls;
    int request_rc = 0;
    std::function<void(const PmPartCall &)> on_call;
    // Calls of that name.
    std::vector<PmPartCall> of(const std::string &name) const;
    // The installed table: a test may clear members, then install() again.
    pm_parts table;
    void install();
    static PmPartsRecorder *current;
};

} // namespace hmtest
