// Test helpers for the placement engine: a handle builder that keeps model
// set-up short in tests and benchmarks, and a log capture.
#pragma once

#include <stdarg.h>

#include <string>
#include <utility>
#include <vector>

#include "pe/pe.h"

namespace pe_test {

// A handle being built; destroyed with everything added to it.
class model {
public:
    model();
    ~model();
    model(const model &) = delete;
    model &operator=(const model &) = delete;

    pe_handle *h;

    // A cluster node with capacities {name, value}.
    pe_cl_node *node(int id, const char *name,
                     std::vector<std::pair<const char *, float>> caps = {});
    // A package of the given type, priority and failover policy.
    pe_pkg *pkg(int id, const char *name, int type = PE_FAILOVER_PKG,
                unsigned priority = 0, int failover_policy = PE_CONFIGURED_NODE);
    // The package on a node, appended to its node list.
    pe_pkg_node *pnode(pe_pkg *pkg, int node_id, int state = PE_DOWN,
                       unsigned order = 0, int available = 1);
    // A dependency of succ on pred; dependency id = succ id * 100 + count.
    pe_dependee *dep(pe_pkg *succ, const pe_pkg *pred,
                     int cond = PE_REQUIRED_DEPENDENCY,
                     int location = PE_DEP_LOC_SAME_NODE);
    // A node-status record of a dependency.
    pe_dep_node_status *status(pe_dependee *dep, int node_id, int satisfied);
    void weight(pe_pkg *pkg, const char *name, float value);

    int setup() { return pe_setup_handle(h, nullptr); }
    pe_pkg *find(const char *name) const;

    // Names of an array of packages, joined by ' '.
    static std::string names(pe_pkg *const *pkgs, int count);
};

// Captures what the engine logs: through handle() (own output) and through
// the default log (the global output, which it replaces while it lives).
class log_capture {
public:
    struct line {
        int category;
        int level;
        int module;
        std::string text;
    };

    log_capture();
    ~log_capture();
    log_capture(const log_capture &) = delete;
    log_capture &operator=(const log_capture &) = delete;

    cl_clogh *handle() { return &h_; }
    const std::vector<line> &lines() const { return lines_; }
    // Every captured text joined.
    std::string all() const;
    // Number of lines containing text.
    int count(const std::string &text) const;
    void clear() { lines_.clear(); }

private:
    static void write(void *data, int category, int level, int module,
                      const char *format, va_list ap);
    cl_clogh h_{};
    std::vector<line> lines_;
    int saved_max_level_;
};

} // namespace pe_test
