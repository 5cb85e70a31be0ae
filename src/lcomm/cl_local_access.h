// Access requests: asking the cluster daemon of this node, over local
// service 9, to connect to a program's listening TCP port on behalf of a
// user with a privilege, and a root program's own connect-back on the
// loopback (127.0.0.1, else ::1).
//
// Callers: the configuration daemon, for a program elsewhere or not root
// that asked it for an online connection; root programs on the node that
// want a TCP local connection instead of the Unix socket. Lines go to the
// process's global log output.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#include "utils/core/cl_log.h"

// Privileges granted to the connection the daemon makes.
#define LCOMM_PRIV_MONITOR 10
#define LCOMM_PRIV_PACKAGE_ADMIN 20
#define LCOMM_PRIV_FULL_ADMIN 30
#define LCOMM_PRIV_ROOT 40

// The request (op 3) and the daemon's answer.
#define LCOMM_ACCESS_OP_CONNECT 3
#define LCOMM_ACCESS_VERSION 3
#define LCOMM_ACCESS_FIXED_LEN 64u
#define LCOMM_ACCESS_REPLY_LEN 16u
#define LCOMM_ACCESS_ACCEPTED 4 // reply status: the daemon connects back

// How long the daemon may take to answer an access request, and to connect
// back after it accepted one.
#define CL_LOCAL_ACCESS_REPLY_TIMEOUT_S 10
#define CL_LOCAL_CONNECT_BACK_TIMEOUT_S 10

#ifdef __cplusplus
extern "C" {
#endif

// Asks the daemon to connect back to ip4 (host order) or, when ip4 is 0,
// to the IPv6 address ip6 (16 bytes), at port (host order), for user on
// host running program (may be empty) with privilege. The program must
// already listen. 0 when the daemon accepted; -1 with EINVAL (privilege
// 0, empty user, missing program, names too long), the error of the
// connection, send or wait (ETIMEDOUT after 10 s without a reply), the
// daemon's error number, or EPROTO for an answer that is short or not an
// acceptance.
int cl_local_request_access(uint32_t ip4, const uint8_t *ip6, in_port_t port, const char *host,
                            const char *user, const char *program, int privilege);

// A root program's connect-back: listens on 127.0.0.1 (else ::1) on a port
// the system chooses, asks the daemon for itself (user root, privilege 40)
// and accepts the daemon's connection, within 10 s. Only a connection from
// a root-owned socket on this host is taken; others are logged, closed
// and the wait goes on. 0 with *fd a local-communication connection, or -1
// with errno (EPERM when not root, ETIMEDOUT when nothing came). The
// listening socket is closed in every outcome.
int cl_local_listen_and_request_access(const char *program, int *fd);

// Test seam: the reply and connect-back waits in seconds (0: the defaults).
void cl_local_access_set_waits_for_test(int reply_s, int connect_back_s);

#ifdef __cplusplus
}
#endif
