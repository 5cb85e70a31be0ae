// A node's status entries as a command reads them: through the
// status-database client in a process on the node, talking to the node's
// own running cluster daemon.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "e2e/support/harness.h"

namespace hmtest {

// The value of node i's status entry (type, name); "" when the entry
// cannot be read (no daemon, no such entry, a client that fails or runs
// over limit), and then why in *why when why is given.
std::string read_status_entry(TestCluster &c, int i, uint32_t type, const std::string &name,
                              std::chrono::milliseconds limit = std::chrono::seconds(30),
                              std::string *why = nullptr);

// A package status entry's words: the global part and, per node item, its
// node id, local flags and state.
struct PkgStatus {
    bool found = false;
    std::vector<uint32_t> global;
    struct Item {
        uint32_t node = 0, flags = 0, state = 0;
    };
    std::vector<Item> items;
    std::string bytes; // global part and items, for comparing nodes
    std::string why;   // when not found: why not
    uint32_t word(int i) const { return size_t(i) < global.size() ? global[size_t(i)] : ~0u; }
    uint32_t owner() const { return word(5); }
    uint32_t state() const { return word(6); }
    uint32_t flags() const { return word(7); }
    // The item of node id node, null when there is none.
    const Item *item(uint32_t node) const;
};

// Node i's status entry of package pkg, read as read_status_entry does;
// found false when it cannot be read or is not a whole entry.
PkgStatus read_pkg_status(TestCluster &c, int i, const std::string &pkg,
                          std::chrono::milliseconds limit = std::chrono::seconds(30));

// The owner (global word 5) and state (word 6) of package pkg in node i's
// status entry; {~0, ~0} while it cannot be read.
std::pair<uint32_t, uint32_t> pkg_owner_state(TestCluster &c, int i, const std::string &pkg);

} // namespace hmtest
