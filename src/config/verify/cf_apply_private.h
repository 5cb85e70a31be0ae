// Helpers the apply sources share (not for other callers).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "cdb/cl_config.h"
#include "config/model/cf_cluster.h"
#include "utils/core/cf_file_local.h"
#include "config/model/cf_storage.h"
#include "utils/com/cl_com_handle.h"
#include "utils/core/cl_log.h"

namespace cf_apply_detail {

constexpr const char kCdbFile[] = "$HMCONF/hxclconfig";

// A record outside cls holding node copies (name, id, releases, message
// version, flags): the added or removed nodes of an apply. name null: the
// cluster name of from. Freed with cf_destroy_cluster.
cl *cf_temp_record(const cl *from, const char *name);
void cf_temp_add_node(cl *t, const cf_node *n);

// An External error at level that, with zoption, is also a command error.
void cf_apply_cmd_error(cl_clogh *log, int level, const std::string &text);

// The applied-version step (through the test hook). 0 or -1.
int cf_apply_applied_version(cl_config_handle *h, cl_clogh *log);
// What the commands print and log when that step failed.
void cf_apply_report_timeout(cl_clogh *log);

// Up to CF_APPLY_WAIT_ROUNDS refreshes, CF_APPLY_VERSION_WAIT_S apart,
// until the nodes report a configuration version above version. 0, or -1
// when they never did.
int cf_wait_config_version(cl_com_handle *clh, uint32_t version, cl_clogh *log);

// The volume groups a marking changed, so that a rollback can give each
// its previous state back (each logged).
class VgMarks {
  public:
    // cf_private_init_cluster_vgs with the groups' present state kept.
    int mark(cl *c, int flags, cl_clogh *log);
    // Unmarks (or re-marks) every group whose present state the marking
    // changed; nothing when none did. The wanted bits stay as they were.
    void undo(cl *c, cl_clogh *log);

  private:
    struct Mark {
        cf_cl_vg *vg;
        uint32_t flags;
        uint32_t cluster_id;
    };
    std::vector<Mark> before_;
    bool done_ = false;
};

// Every node's database file before an offline commit, so that a commit
// that wrote only some nodes can be undone on them.
class NodeFiles {
  public:
    void save(cl_com_handle *clh, cl_clogh *log);
    // Gives each node whose file changed its previous file back; each node
    // that could not be read or written back is named in an error. The
    // number of such nodes.
    int restore(cl_com_handle *clh, cl_clogh *log);

  private:
    struct File {
        std::string node;
        bool saved = false;
        bool present = false;
        std::vector<unsigned char> bytes;
        cf_file_attr attr{};
    };
    std::vector<File> files_;
};

} // namespace cf_apply_detail
