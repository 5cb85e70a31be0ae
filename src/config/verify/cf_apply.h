// Applying a configuration (libhmbase): a checked cluster configuration,
// package changes alone, or the removal of a whole cluster, stored on
// every node in one configuration-database transaction - or on none.
//
// - cf_configure_cluster (cf_configure_cluster.cpp): the cluster, its
//   nodes, networks and packages written in one transaction (online
//   through the running cluster daemon, else into the database file of
//   every node), the lock devices and cluster volume groups prepared,
//   commit, the wait for the nodes, the configuration-change callout,
//   the old configuration removed from nodes that left, the record
//   cached. The check command runs it with the check-only flag: all is
//   prepared, then rolled back.
// - cf_configure_packages, cf_unconfigure_cluster
//   (cf_configure_packages.cpp).
// - The steps they share (cf_apply_steps.cpp): the confirmation answer,
//   the version check and begin of the transaction, the deletion of the
//   old configuration before a rewrite, the security object, the removal
//   of the credential store from nodes.
//
// A failure before the commit rolls the transaction back and leaves the
// stored configuration as it was; a cluster lock reset or volume groups
// marked before such a failure are reported (the groups unmarked again).
// With the cluster down a commit that cannot write every node's file is
// undone on the nodes it reached. Everything runs in the caller's thread;
// messages go to the log handle, module CNF.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "cdb/cl_config.h"
#include "config/model/cf_cluster.h"
#include "utils/com/cl_com_handle.h"
#include "utils/core/cl_log.h"

// Flags of cf_configure_cluster and cf_configure_packages.
#define CF_APPLY_VERBOSE 0x1
#define CF_APPLY_CHECK_ONLY 0x4
#define CF_APPLY_CONFIRM 0x8
// Command kinds.
enum : int { CF_CMD_CHECK = 1, CF_CMD_APPLY = 2, CF_CMD_DELETE = 4 };

#define CF_VMFS_CREDENTIALS ".credentials.xml"
#define CF_VMFS_SDATA ".sdata"
#define CF_ANSWER_MAX 39
// Rounds of the waits after a commit.
#define CF_APPLY_WAIT_ROUNDS 11
#define CF_APPLY_INCARNATION_WAIT_S 3
#define CF_APPLY_VERSION_WAIT_S 1

// Stores new_cl (current: the configuration it replaces, or null) in one
// transaction. 0, or -1 with errno of the failing step: EINVAL (no record,
// cluster id 0), EILSEQ (the newest database file is not a database:
// refused, nothing written), ECANCELED (a negative answer), the commit's
// error (3020: a node's file could not be written; the nodes already
// written were given their previous file back).
int cf_configure_cluster(cl *new_cl, cl *current, int flags, int command, cl_clogh *log);

// Package changes alone (new, modified and deleted packages, generic
// resources, the rehearsal object) of an existing cluster. 0 (also when
// nothing changed), -1, EINVAL for a null record, or begin_package_change's
// failure.
int cf_configure_packages(cl *c, cl *current, int flags, int command, cl_clogh *log);
int begin_package_change(cl *c, cl_com_handle **clh, cl_config_handle **h, cl_clogh *log);
void abort_package_change(cl *c, cl_com_handle *clh, cl_config_handle **h, cl_clogh *log);
// 0, -1, -2 (the applied-version step failed; the transaction stays open
// for abort_package_change) or 61 (ENODATA: nothing changed). On 0, -1 and
// 61 the database is closed and the handle released.
int commit_package_change(cl *c, cl_com_handle *clh, cl_config_handle **h, cl_clogh *log);
// Deletes the cluster's configuration from its nodes (refused while it
// runs: EACCES), marks its volume groups to leave cluster use, runs the
// callout and caches its nodes under "UNUSED". 0 or -1.
int cf_unconfigure_cluster(cl *c, int verbose, cl_clogh *log);

// 1 for "y", 0 for "n", 2 for anything else; an empty answer or one that
// starts with a newline gives dflt. A trailing newline is not part of the
// answer.
int cf_check_response(const char *answer, int dflt);
// Asks question on standard output until the answer read from standard
// input is valid: 1 yes, 0 no (also at end of input or a read error).
int cf_ask_yes_no(const char *question, cl_clogh *log);
// 0 when the highest configuration version the nodes report equals the
// database's data version; else -1 after the message.
int cf_verify_cdb_version(cl_com_handle *clh, cl_config_handle *h, cl_clogh *log);
// cl_config_begin_transaction with its messages. 0 or -1.
int cf_begin_transaction(cl_config_handle *h, cl_clogh *log);
// "/bin/rm -f path" (no environment) on each node of c in turn, unreachable
// ones left out with skip_unreachable 1, this node only with include_local.
// 0, or -1 after the warning naming the first node that failed.
int cf_remove_vmfs_conf_file(cl *c, int skip_unreachable, const char *path, int include_local, cl_clogh *log);
// The credential-store files on the nodes of c (".sdata" only when this
// node has one), as cf_remove_vmfs_conf_file.
int cf_remove_vmfs_conf_files(cl *c, int skip_unreachable, int include_local, cl_clogh *log);
// A copy of a credential-store file that this process placed on a remote
// node (the virtual-machine checks do): a check-only run removes exactly
// these, never the stores the nodes had.
void cf_note_vmfs_conf_copy(const char *node, const char *path);
// Removes the noted copies (and forgets them). 0, or -1 when one could
// not be removed.
int cf_remove_noted_vmfs_conf_copies(cl *c, cl_clogh *log);
// Deletes the objects of the old configuration that the rewrite writes
// again, in order. 0 or -1.
int cf_delete_non_ats_config(cl_config_handle *h, cl_clogh *log);
// Creates "/cluster/security" in the transaction when the record asks for
// it and it is missing. 0 or -1.
int cf_update_cl_security_flag(cl *c, cl_config_handle *h, cl_clogh *log);

// Test seams of the apply.
struct cf_apply_hooks {
    // The applied-version step (null: cdb_add_applied_version_op_to_trans).
    int (*applied_version)(cl_config_handle *h, cl_clogh *log);
    // Called right before the commit (null: nothing).
    void (*before_commit)(void);
};
void cf_set_apply_hooks_for_test(const cf_apply_hooks *hooks);
// The hooks in use (never null).
const cf_apply_hooks *cf_apply_hooks_in_use(void);
