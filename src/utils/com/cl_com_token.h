// Token exchange: the first messages on every new TCP connection to the
// configuration daemon of a node. The client asks for a session token
// (SECURITY_TOKEN_REQ, op 63), the daemon sends one (SECURITY_TOKEN_ACK,
// op 64), the client echoes it (SECURITY_TOKEN_VALIDATE_REQ, op 65) and
// the daemon confirms with a GENERIC_ACK. A daemon that does not know the
// exchange answers GENERIC_ACK 38 or 251 (no validation needed); a daemon
// that cannot read our version answers VERSION_ACK and closes.
//
// Callers: the TCP probes of the node search and the offline target
// connections, right after connecting.
//
// The token is a secret of the connection: it is kept in memory only for
// the exchange, wiped after use and never written to any log.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#include "utils/core/cl_log.h"

#define HM_MAX_PROGRAM_NAME_LENGTH 1024
#define CL_COM_TOKEN_LEN 64          // as the daemon makes it
#define CL_COM_TOKEN_MAX 4096        // a longer announced token is refused
#define TOKEN_REQ_FIXED 44
#define TOKEN_ACK_LEN 108
#define TOKEN_VALIDATE_FIXED 40

// The framed transport under the exchange: the library's stream transport
// in programs, a stand-in in tests. Results as cl_msg_tcp_send/_recv.
struct cl_com_token_io {
    int (*send)(int fd, const void *data, size_t len, cl_clogh *log);
    int (*recv)(int fd, void **data, uint32_t *len, const struct timeval *timeout, cl_clogh *log);
    void (*free)(void **data);
};

// Who the exchange announces: the sender's host and user names and the
// program name of the process.
struct cl_com_token_sender {
    const char *host;
    const char *user;
    const char *program;
};

#ifdef __cplusplus
extern "C" {
#endif

// The client side of the exchange on a connected socket. timeout bounds
// each receive (none: wait without limit). 0 when the connection is
// authenticated, or the daemon does not know the exchange (GENERIC_ACK 38
// or 251); -2 with EINVAL when the daemon answered VERSION_ACK (it has
// closed: reconnect without an exchange); -1 with errno otherwise: the
// send or receive error, EPROTO for a bad token acknowledgement (nothing
// is sent then), EINVAL for an unknown reply, or the daemon's error. The
// socket stays open in every case.
int cl_com_token_exchange_io(const struct cl_com_token_io *io, int fd,
                             const struct cl_com_token_sender *who,
                             const struct timeval *timeout, cl_clogh *log);

// SECURITY_TOKEN_REQ with the sender's names, the low 16 bits of pid and
// the program name (non-empty, shorter than HM_MAX_PROGRAM_NAME_LENGTH:
// an assertion). New message in *msg (hm_free), its length in *len.
void cl_com_token_build_req(const char *host, const char *user, uint32_t pid,
                            const char *program, void **msg, uint32_t *len);

// Reads a SECURITY_TOKEN_ACK of len bytes: 0 with its status, and, when the
// status is 0, *token pointing at the token inside msg and *token_len.
// -1 with EPROTO when the message is too short or the token's offset and
// length do not lie inside it (or exceed CL_COM_TOKEN_MAX).
int cl_com_token_parse_ack(const void *msg, uint32_t len, uint32_t *status, const void **token,
                           uint32_t *token_len);

// SECURITY_TOKEN_VALIDATE_REQ echoing token_len bytes of token. New message
// in *msg (the caller wipes and frees it), length in *len.
void cl_com_token_build_validate(const char *host, const char *user, const void *token,
                                 uint32_t token_len, void **msg, uint32_t *len);

// The exchange on a connection of the framed transport (cl_msg.h), as
// this process's sender (cf_msg_init) and program (cl_com_p_init).
// Results as cl_com_token_exchange_io.
int cl_com_p_security_token_exchange(int fd, const struct timeval *timeout, cl_clogh *log);

#ifdef __cplusplus
}
#endif
