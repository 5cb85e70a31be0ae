// Status flags of packages and package-node entries as the package command
// wrappers read and change them in the caller's cluster record, the codes
// and texts of the operations, and the state texts of messages.
//
// Package flags (pkg::flags, host order): the state bits 0x1-0x400,
// 0x2000 and 0x800000 are replaced together when a new state is set; a
// few bits are marks of the running command only. Package-node flags
// (cf_p_node::flags, host order): the state bits of mask 0x66fbf are
// replaced together. Texts returned are constants.
#pragma once

#include <cstdint>

#include "config/model/cf_pkg.h"

enum : uint32_t {
    CF_PACKAGE_UNKNOWN = 0x1, // "in transition"
    CF_PACKAGE_DOWN = 0x2,
    CF_PACKAGE_UP = 0x4,
    CF_PACKAGE_WAIT_RECONFIG = 0x8,
    CF_PACKAGE_HALTING = 0x10,
    CF_PACKAGE_STARTING = 0x20,
    CF_PACKAGE_WAIT_HALT = 0x40,
    CF_PACKAGE_WAIT_START = 0x80,
    CF_PACKAGE_WAIT_RELOCATE = 0x100,
    CF_PACKAGE_FAILING = 0x200,
    CF_PACKAGE_WAIT_FAIL = 0x400,
    CF_PACKAGE_SW_DISABLED_BY_HALT = 0x800, // mark of the running halt command
    CF_PACKAGE_DETACHED = 0x2000,
    CF_PACKAGE_PROCESSED = 0x4000, // mark of the running start command
    CF_PACKAGE_MAINTENANCE = 0x80000,
    CF_PACKAGE_RECONFIGURING = 0x800000,
    CF_PACKAGE_SWITCHING = 0x8000000,
    CF_PACKAGE_ENABLE_HANDLED = 0x20000000, // mark of the running enable loop
    CF_PACKAGE_HALTED_BY_CMD = 0x80000000u, // mark of the running halt command
    CF_PACKAGE_STATE_KEEP = 0xff7fd800u,    // what setting a state keeps
    CF_PACKAGE_BUSY = 0x8007f8,             // states that refuse a request
    CF_PACKAGE_HALT_ABORTED = 0x4,          // in pkg::flags2
};

enum : uint32_t {
    CF_PACKAGE_NODE_UNKNOWN = 0x1,
    CF_PACKAGE_NODE_DOWN = 0x2,
    CF_PACKAGE_NODE_UP = 0x4,
    CF_PACKAGE_NODE_WAIT_HALT = 0x8,
    CF_PACKAGE_NODE_HALTING = 0x10,
    CF_PACKAGE_NODE_STARTING = 0x20,
    CF_PACKAGE_NODE_SWITCHING = 0x40,
    CF_PACKAGE_NODE_HALTED = 0x80,
    CF_PACKAGE_NODE_FAILING = 0x100,
    CF_PACKAGE_NODE_WAIT_FAIL = 0x200,
    CF_PACKAGE_NODE_WAIT_START = 0x400,
    CF_PACKAGE_NODE_FAILED = 0x800,
    CF_PACKAGE_NODE_AVAILABLE = 0x1000,
    CF_PACKAGE_NODE_WAIT_RECONFIG = 0x2000,
    CF_PACKAGE_NODE_RECONFIGURING = 0x4000,
    CF_PACKAGE_NODE_COMPONENTS = 0x8000,
    CF_PACKAGE_NODE_MAINTENANCE = 0x10000,
    CF_PACKAGE_NODE_DETACHED = 0x20000,
    CF_PACKAGE_NODE_STATE_MASK = 0x66fbf,
    CF_PACKAGE_NODE_BUSY = 0x6738, // transitional states
};

// Operation codes of validation and messages.
enum {
    CF_OP_START = 0,
    CF_OP_HALT = 1,
    CF_OP_ENABLE = 2,
    CF_OP_DISABLE = 3,
    CF_OP_RESET_RESTART_COUNT = 4,
    CF_OP_MAINTENANCE_ON = 5,
    CF_OP_MAINTENANCE_OFF = 6,
    CF_OP_RESET_ONLINE_MOD_FAILED = 7,
};

const char *op_string(int op);
const char *progressive_op_string(int op);
const char *pkg_state_to_string(uint32_t flags);
const char *cf_pkg_node_state_to_string(uint32_t flags);

// Replaces the package's state bits by state.
void cf_set_pkg_state(pkg *p, uint32_t state);
// Replaces the entry's state bits by state.
void cf_set_pkg_node_state(cf_p_node *pn, uint32_t state);

// The package's type from its stored flags (network order).
bool cf_pkg_is_multi_node(const pkg *p);        // multi-node (0x80)
bool cf_pkg_is_system_multi_node(const pkg *p); // system multi-node (0x100)
bool cf_pkg_is_failover(const pkg *p);          // neither
