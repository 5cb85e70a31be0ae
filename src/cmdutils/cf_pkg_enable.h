// Switching enabled for several packages at once, and the
// online-modification-failed flag cleared: through one parallel request to
// the cluster daemon when every node can take it, else package by package
// or node by node. Each package's answer is mirrored in the caller's
// record (the switching flag set, the flag word cleared), so that later
// steps of the same command see it.
//
// The parallel requests are yo maps: "audit_msg", "cmd_error" -66,
// "reply_expected" 0 and a "packages" list of maps ("package_name",
// "package_id", "pkg_error" -77, "pkg_status" -55). Their replies are peer
// input: a package of the reply that the request did not name is logged
// and skipped, and a missing key reads as its "not set yet" value.
//
// Messages go through cl_clog with the caller's handle, module CNF;
// failures of single packages go to syslog (LOG_INFO) too. Verbosity words
// as for cf_pkg_switch.h (success and progress lines unless only the quiet
// bits are set). The requests retry while no reply comes or every package
// answers "retry", CF_PKG_REQUEST_TRIES sends CF_PKG_REQUEST_RETRY_S
// seconds apart (cln_sleep).
#pragma once

#include "config/model/cf_cluster.h"
#include "config/model/cf_pkg.h"
#include "utils/com/cl_com_handle.h"
#include "utils/core/cl_log.h"
#include "utils/core/yo.h"

// Enables switching of the named packages (on the named nodes when any are
// given): 0; 1 when a request failed; or the refusal of the checks before
// an enable. preview changes only the record and prints the placement's
// evaluation.
int cf_enable_pkgs_ver2(cl_com_handle *h, cl *c, const char *const *pkgs, int npkgs,
                        const char *const *nodes, int nnodes, unsigned verbose, const char *audit,
                        int preview, cl_clogh *log);
// The parallel enable, in priority order: 0 or 1.
int cf_enable_pkgs_yo(cl_com_handle *h, cl *c, const char *const *pkgs, int npkgs,
                      unsigned verbose, const char *audit, int preview, cl_clogh *log);
// The request loop of a built enable request: 0 or -1.
int cf_enable_pkg_yo(cl_com_handle *h, cl *c, yo *request, const char *audit, cl_clogh *log);
// The serial forms: 0, 1 when a request failed, -1 for an unknown node.
int cf_enable_pkgs(cl_com_handle *h, cl *c, const char *const *pkgs, int npkgs, unsigned verbose,
                   const char *audit, int preview, cl_clogh *log);
int cf_enable_pkgs_node_switching(cl_com_handle *h, cl *c, const char *const *pkgs, int npkgs,
                                  const char *const *nodes, int nnodes, unsigned verbose,
                                  const char *audit, int preview, cl_clogh *log);

// Clears the online-modification-failed flag of the named packages: 0; 1
// when none needed it or the request failed; or the name validation's
// refusal.
int cf_clear_reconfig_failed_pkgs(cl_com_handle *h, cl *c, const char *const *pkgs, int npkgs,
                                  const char *const *nodes, int nnodes, unsigned verbose,
                                  const char *audit, cl_clogh *log);
int cf_clear_reconfig_failed_pkgs_yo(cl_com_handle *h, cl *c, yo *request, const char *audit,
                                     cl_clogh *log);
