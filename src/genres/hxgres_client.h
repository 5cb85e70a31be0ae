// Generic-resource requests and their client functions.
//
// A request is one yo map sent as one framed message on the root socket of
// hxgresd ("$HMRUN/.hxgresd.root.socket"):
//   "operation"      1 set state, 2 set value, 3 get
//   "resource_name"  the resource
//   "resource_state" "up" or "down" (operation 1)
//   "resource_value" decimal, greater than 0 (operation 2)
// The reply is one yo map: "result" (0 or an errno value; a status
// database error number passes through) and, for a get, the resource's
// "genres_name", "genres_type" and, once known, "status_value" (simple:
// 1 down, 2 up; extended: the value).
//
// The client functions return 0, or -1 with errno:
//   EINVAL  missing name, a name of HXGRES_NAME_MAX characters or more,
//           a state other than "up"/"down", a value not above 0, or the
//           daemon's EINVAL
//   ENOMEM  get without a buffer, or of an extended resource without an
//           integer pointer (after the reply)
//   EACCES  the real user id is not 0 (checked before connecting)
//   ECOMM   no daemon socket could be connected
//   ENOLINK the request could not be sent or no reply read
//   other   the daemon's "result"
// No call retries or keeps a connection. libhxgres.so exports the three
// C functions below and nothing else.
#pragma once

#include <stddef.h>

struct cl_clogh;
struct yo;

#define HXGRESD_NAME "hxgresd"
#define HXGRES_OP_SET_STATE 1
#define HXGRES_OP_SET_VALUE 2
#define HXGRES_OP_GET 3
// Names are shorter than this.
#define HXGRES_NAME_MAX 1024
// The get buffer holds at least this many bytes ("unknown", "extended").
#define HXGRES_STATE_BUF 10

int hxgresd_client_set_resource_state(const char *name, const char *state, cl_clogh *log);
int hxgresd_client_set_resource_value(const char *name, int value, cl_clogh *log);
int hxgresd_client_get_resource(const char *name, char *buf, int *value, cl_clogh *log);

// Reads a reply body (one text with its NUL): the reply map and its
// result, or null when the body is not a yo map.
yo *hxgresd_client_parse_reply(const void *data, size_t len, int *result);

// Test seam: who the caller is (getuid by default).
extern unsigned (*hxgres_p_real_uid)(void);

extern "C" {
// 0 on success, 1 with errno set.
int hm_hxgresset_state(const char *name, const char *state);
int hm_hxgresset_value(const char *name, int value);
int hm_hxgresget(const char *name, char *buf, int *value);
}
