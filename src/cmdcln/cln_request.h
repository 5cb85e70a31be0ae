// Command-server requests: one function per request of a local program to
// the command server of hxcored. Each checks its arguments, builds one
// command-server message (cs_msg.h), sends it over local service 1 of the
// online target of a cluster handle (null: the local node), waits for the
// reply without a time limit and turns it into one integer result.
//
// Results: 0, or
//   22  a required name is missing or empty, a required number is 0, or
//       the reply is of an unknown kind
//   36  a name, text or attachment does not fit its item (names 39
//       characters, audit 255, yo attachment and dump path 4095 + NUL)
//   70  the online target could not be opened
//   67  sending the request or receiving the reply failed
//    7  the reply is truncated or corrupt
//    2  health only: the daemon's socket was missing on every attempt
//   38  restart-count reset only: the daemon does not know the request
//   or the reply's result word (an errno value chosen by the daemon).
// Argument errors come back before anything is opened or allocated. After
// a failed send the connection is closed (the next request opens a new
// one); after a reply it is given back for reuse.
//
// Package requests fill *detail with the package error detail of a PKG_ACK
// carrying item 7 (left as it was otherwise). Synchronous; no state of
// their own; callers are the package and node wrappers, hxtracedump and the
// status database client.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "cmdcln/cs_msg.h"
#include "utils/com/cl_com_handle.h"
#include "utils/core/cl_log.h"
#include "utils/core/yo.h"

// Results of the request functions besides the reply's own result word.
#define CLN_E_NO_SOCKET 2        // ENOENT
#define CLN_E_CORRUPT 7          // E2BIG
#define CLN_E_INVALID 22         // EINVAL
#define CLN_E_TOO_LONG 36        // ENAMETOOLONG
#define CLN_E_NOT_SUPPORTED 38   // ENOSYS
#define CLN_E_SEND 67            // ENOLINK
#define CLN_E_NO_TARGET 70       // ECOMM

#define CLN_NAME_LEN_MAX 39
#define CLN_AUDIT_LEN_MAX 255
#define CLN_YO_TEXT_MAX 4096   // serialised attachment with its NUL
#define CLN_DUMP_PATH_MAX 4096 // dump path with its NUL
#define CLN_HEALTH_TRIES 5
#define CLN_HEALTH_RETRY_S 2

#define CLN_NODE_DISABLE_NORMAL 0
#define CLN_NODE_DISABLE_FORCE 1

int cln_pkg_sw_enable(cl_com_handle *h, const char *pkg, int32_t *detail, const char *audit,
                      cl_clogh *log);
int cln_pkg_sw_disable(cl_com_handle *h, const char *pkg, int32_t *detail, const char *audit,
                       cl_clogh *log);
int cln_pkg_node_enable(cl_com_handle *h, const char *node, const char *pkg, int32_t *detail,
                        const char *audit, cl_clogh *log);
int cln_pkg_node_disable(cl_com_handle *h, const char *node, const char *pkg, int32_t *detail,
                         const char *audit, cl_clogh *log);
int cln_pkg_start(cl_com_handle *h, const char *node, const char *pkg, int32_t *detail,
                  const yo *env, const char *audit, cl_clogh *log);
int cln_pkg_halt(cl_com_handle *h, const char *pkg, const char *node, int32_t *detail,
                 const yo *env, const char *audit, cl_clogh *log);
int cln_relocate_pkg(cl_com_handle *h, const char *pkg, const char *node, int32_t *detail,
                     const yo *env, const char *audit, cl_clogh *log);
// mode 0: op 6; 1: op 7; any other value: op 32 (detach).
int cln_node_disable(cl_com_handle *h, const char *node, int mode, const char *audit,
                     cl_clogh *log);
// *value receives an allocated copy of the status value (null when the
// reply carries none); the size form also its size.
int cln_get_health(cl_com_handle *h, const char *node, const char *status_name,
                   int32_t status_type, void **value, cl_clogh *log);
int cln_get_health_size(cl_com_handle *h, const char *node, const char *status_name,
                        int32_t status_type, void **value, uint32_t *size, cl_clogh *log);
int cln_get_health_private(cl_com_handle *h, const char *node, const char *status_name,
                           int32_t status_type, void **value, uint32_t *size, cl_clogh *log);
// Safety state 0 off, 1 on, 2 on with reboot, 3 on with panic; straight to
// the local daemon's socket.
int cln_set_safety(int32_t state, cl_clogh *log);
int cln_pkg_reset_rs_count(cl_com_handle *h, const char *pkg, const char *service,
                           const char *node, cl_clogh *log);
// A null text sends nothing and gives 0; an empty node means the local one.
int cln_log_audit_msg(cl_com_handle *h, const char *node, const char *audit, cl_clogh *log);
int cln_fr_manual_dump(cl_com_handle *h, int32_t daemon_id, const char *path, cl_clogh *log);
int cln_pkg_on_maintenance(cl_com_handle *h, const char *pkg, const char *node, int32_t *detail,
                           const char *audit, cl_clogh *log);
int cln_pkg_off_maintenance(cl_com_handle *h, const char *pkg, int32_t *detail,
                            const char *audit, cl_clogh *log);
int cln_pkg_maintenance(cl_com_handle *h, const char *pkg, const char *node, int32_t *detail,
                        const char *audit, int on, cl_clogh *log);
// halt_failed: the caller's report that the detached package's halt failed.
int cln_pkg_halt_clear_detached(cl_com_handle *h, const char *pkg, const char *node,
                                int halt_failed, int32_t *detail, const char *audit,
                                cl_clogh *log);
// The yo requests (34-37): on 0, *reply receives the reply tree (the
// caller's); otherwise it is left untouched.
int cln_pkg_parallel_start(cl_com_handle *h, const yo *request, yo **reply, cl_clogh *log);
int cln_pkg_parallel_halt(cl_com_handle *h, const yo *request, yo **reply, cl_clogh *log);
int cln_pkg_parallel_switch_enable(cl_com_handle *h, const yo *request, yo **reply,
                                   cl_clogh *log);
int cln_pkg_reconfig_failed_clear(cl_com_handle *h, const yo *request, yo **reply,
                                  cl_clogh *log);

// Builds a yo request message (style 1) from text of text_len bytes with
// its NUL: one allocation of 40 + text_len + 1 bytes, in *len.
void *cln_build_yo_msg(uint32_t op, const char *text, uint32_t text_len, uint32_t *len);

// ---- replies (reply: the received bytes, len of them)

// Turns a reply into a result (see cln_reply.cpp). detail (package
// requests) or value/size (health requests) may be null.
int cln_check_reply_msg(const void *reply, size_t len, int32_t *detail, void **value,
                        uint32_t *size, cl_clogh *log);
// Decodes the items and stores item 7 in *detail; the decoder's result.
int cln_retrieve_pkgerr(const void *reply, size_t len, int32_t *detail, cl_clogh *log);
// Extracts the appended object of a health reply into a new allocation.
int cln_retrieve_info(const void *reply, size_t len, void **value, uint32_t *size,
                      cl_clogh *log);
// The yo text of a style-1 reply as a new tree (the caller's); 0, or 7 with
// *out null when the text does not parse.
int cln_get_reply_yo_msg(const void *reply, size_t len, yo **out, cl_clogh *log);

void cln_free_req_ptr(void **msg);

// Sleeping of the retries of this library and of the package wrappers;
// tests replace it (null: the real one).
typedef void (*cln_sleep_fn)(unsigned seconds);
void cln_sleep(unsigned seconds);
void cln_set_sleep_for_test(cln_sleep_fn fn);
