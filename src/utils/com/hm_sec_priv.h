// Access privileges of a requesting user on a requesting host, for daemons
// that accept requests from other nodes (the configuration daemon).
//
// The caller passes the identity the transport proved (the peer credentials
// of a Unix socket, the authenticated session of a TCP connection), never a
// name written inside a request.  Levels come from the access-control
// policies stored in this node's configuration database when the database
// file $HMCONF/hxclconfig exists, is not empty and holds "/acps" (answers
// cached per user and host until hm_sec_priv_clear_cache), otherwise from
// the trusted-host file $HMCONF/hxpeerallow.  A missing trusted-host file
// grants nothing, unless the platform file sets
// HM_SEC_HOST_EQUIVALENCE=1: then the superuser's remote-host trust
// (ruserok for the local account root) decides, on hosts that do not
// resolve to IPv6 addresses only.
//
// "The local node" is this node's database file, read offline; a node
// handle given to the calls below is served through the database client
// (which reaches other nodes once node access serves it).  Every lookup
// that cannot reach the database is retried after a refresh of the node,
// twice when the first failure was ECONNABORTED.
//
// Single-threaded: the cache has no lock.
#pragma once

#include <stdio.h>

#define HM_PRIVILEGE_NONE 0
#define HM_PRIVILEGE_MONITOR 10
#define HM_PRIVILEGE_PKG_ADMIN 20
#define HM_PRIVILEGE_FULL_ADMIN 30
#define HM_PRIVILEGE_ROOT 40

// Platform variable that allows host-equivalence trust ("1").
#define HM_SEC_HOST_EQUIVALENCE_VAR "HM_SEC_HOST_EQUIVALENCE"

#define HM_SEC_USER_MAX 64  // bytes with the NUL
#define HM_SEC_HOST_MAX 40

struct cl_com_handle;
struct cl_config_handle;

// Role-based source.  configured() answers 1 when access-control policies
// are configured; privilege() gives the role's level, or -1 when the
// database cannot be reached (never cached); a level ORed with
// HM_SEC_RBA_UNCACHED is answered but not cached (it was found only after
// failed lookups).  The default source is the configuration database
// (hm_sec_database_source, built by the configuration model); tests
// install their own, null restores the default.
#define HM_SEC_RBA_UNCACHED 0x10000
struct hm_sec_rba_source {
  int (*configured)(void);
  int (*privilege)(const char* user, const char* host);
};
void hm_sec_set_rba_source(const hm_sec_rba_source* source);
extern const hm_sec_rba_source hm_sec_database_source;

// Privilege level (HM_PRIVILEGE_*) of user on host.
int hm_sec_lookup_privilege(const char* user, const char* host);
// Empties the cache of role-based answers.
void hm_sec_priv_clear_cache(void);
// 1 when user holds needed: ROOT only for "root", MONITOR always; any other
// needed level is denied (0) and logged.
int hm_sec_user_has_privilege(const char* user, const char* host, int needed);
// ---- refusals
//
// The check that refused a request, for hm_sec_log_refusal.
// HM_SEC_CHECK_PRIVILEGE: the level of user on host was below the
// request's, from whichever source decides on this node (the access
// policies once configured, else the trusted-host file). The ident checks:
// no ident answer (no service, connection refused or closed), none in
// time, or an answer that does not confirm the user.
#define HM_SEC_CHECK_PRIVILEGE 1
#define HM_SEC_CHECK_IDENT_MISSING 2
#define HM_SEC_CHECK_IDENT_LATE 3
#define HM_SEC_CHECK_IDENT_DENIED 4
// The same user, host and check refused again within this many seconds is
// counted, not logged; the next line for them says how many were not.
#define HM_SEC_REFUSAL_REPEAT_S 60

// Logs (External error, level 0) and syslogs one line for a refused
// request: who (user@host, the peer address addr) was refused by which
// check, and which file or cluster-file lines would allow it. had and
// needed are HM_PRIVILEGE_* levels (HM_SEC_CHECK_PRIVILEGE only); detail
// (may be null) is the ident answer or failure. Null texts count as "".
void hm_sec_log_refusal(int check, const char* user, const char* host, const char* addr, int had, int needed,
                        const char* detail);
// Forgets the refusals counted so far (tests).
void hm_sec_refusals_reset(void);
// The text of a level in the cluster file's terms: "monitor",
// "package_admin", "full_admin", "root", or "no role".
const char* hm_sec_role_name(int level);

// Next entry of an open trusted-host file: 1 with host and user filled (each
// cut to its size - 1), 0 at end of file.
int hm_sec_nodelist_next_entry(FILE* f, char* host, size_t host_size, char* user, size_t user_size);
