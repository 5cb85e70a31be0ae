// Access privileges of a requesting user on a requesting host, for daemons
// that accept requests from other nodes (the configuration daemon).
//
// The caller passes the identity the transport proved (the peer credentials
// of a Unix socket, the authenticated session of a TCP connection), never a
// name written inside a request.  Levels come from role-based policies when
// a role source is installed and reports policies configured (answers
// cached per user and host), otherwise from the trusted-host file
// $HMCONF/hxpeerallow.  A missing trusted-host file grants nothing: there is
// no fallback to host-equivalence trust.  Single-threaded: the cache has no
// lock.
#pragma once

#include <stdio.h>

#define HM_PRIVILEGE_NONE 0
#define HM_PRIVILEGE_MONITOR 10
#define HM_PRIVILEGE_PKG_ADMIN 20
#define HM_PRIVILEGE_FULL_ADMIN 30
#define HM_PRIVILEGE_ROOT 40

#define HM_SEC_USER_MAX 64  // bytes with the NUL
#define HM_SEC_HOST_MAX 40

// Role-based source, installed by the code that reaches the configuration
// database.  configured() answers 1 when access-control policies exist;
// privilege() gives the role's level, or -1 when the database cannot be
// reached (never cached).
struct hm_sec_rba_source {
  int (*configured)(void);
  int (*privilege)(const char* user, const char* host);
};
void hm_sec_set_rba_source(const hm_sec_rba_source* source);

// Privilege level (HM_PRIVILEGE_*) of user on host.
int hm_sec_lookup_privilege(const char* user, const char* host);
// Empties the cache of role-based answers.
void hm_sec_priv_clear_cache(void);
// 1 when user holds needed: ROOT only for "root", MONITOR always; any other
// needed level is denied (0) and logged.
int hm_sec_user_has_privilege(const char* user, const char* host, int needed);
// Next entry of an open trusted-host file: 1 with host and user filled (each
// cut to its size - 1), 0 at end of file.
int hm_sec_nodelist_next_entry(FILE* f, char* host, size_t host_size, char* user, size_t user_size);
