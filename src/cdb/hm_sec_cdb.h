// Access privileges from the configuration database: whether
// access-control policies are configured, whether enhanced security is on,
// and the refresh-and-retry rule every such lookup follows (the privilege
// levels themselves: utils/com/hm_sec_priv.h).
//
// "The local node" is this node's database file, read offline; a node
// handle given to the calls below is served through the database client.
// Single-threaded, in the caller's thread.
#pragma once

struct cl_com_handle;
struct cl_config_handle;

// Database lookups on node (null: this node's database file): 0 with
// *result set, or the error number with *result unchanged.  Found:
// hm_sec_rba_lookup sets 1; hm_sec_cdb_lookup reads the first object's
// value as a release text and sets 1 when it is "A.3.0.0" or later in
// version_compare order (an object without a value gives 0).
// Not found (ENOENT, 3009): 0 with *result 0.
int hm_sec_cdb_lookup(cl_com_handle* node, const char* path, int* result);
int hm_sec_rba_lookup(cl_com_handle* node, const char* path, int* result);

// Enhanced security: 1 when "/cluster/security" holds a release of
// "A.3.0.0" or later, and when the database cannot be reached; else 0.
int hm_sec_do_enhanced_security(cl_com_handle* node);
int hm_sec_do_enhanced_security_with_retry(void);
// 1 when "/acps" exists, else 0 (also when the database cannot be reached).
int hm_sec_is_rba_configured(cl_com_handle* node);
int hm_sec_is_rba_configured_with_retry(cl_com_handle* node);

// The refresh-and-retry rule: attempt(node, arg); on an error (other than
// EINVAL when einval_final) log that the connection was lost, refresh the
// node and attempt again; when that fails too, log "hxcfgd failed %s
// lookup after refresh with %d" and, only when the first error was
// ECONNABORTED, refresh and attempt once more.  Returns 0 or the last
// error; *failed_once (may be null) is set when any attempt failed.
typedef int (*hm_sec_attempt_fn)(cl_com_handle* node, void* arg);
int hm_sec_with_refresh(cl_com_handle* node, const char* what, hm_sec_attempt_fn attempt, void* arg,
                        int einval_final, int* failed_once);

// Test seam: how the database is reached and a node refreshed (null
// restores the client and the node-access refresh).  connect gives 0 or
// an error number.
struct hm_sec_db_ops {
  int (*connect)(cl_com_handle* node, cl_config_handle** h);
  int (*refresh)(cl_com_handle* node);
};
void hm_sec_set_db_ops_for_test(const hm_sec_db_ops* ops);
