// Running a program on chosen nodes of a configuration record through each
// node's configuration daemon: a command with its arguments and
// environment (EXEC request, op 8), or a command the daemon knows by a
// label (op 70, or op 79 with arguments and environment). The request goes
// to every chosen node at once; each node's answer fills one result record.
//
// Callers: commands and library code that run a tool on the nodes (the
// database conversion, the configuration-change callout, starts of old
// nodes). A node that cannot be reached, or that refuses, fails the whole
// call: the caller gets either every node's result or none.
#pragma once

#include <stdint.h>

#include <string>

#include "config/model/cf_cluster.h"
#include "config/model/cf_cluster_handle.h"
#include "utils/com/cl_com_handle.h"
#include "utils/core/cl_log.h"

// One node's result.
struct cmd_output {
    int node_id;       // host order; 0 while the slot is free
    int status;        // the command's exit status as the daemon reports it
    char *output;      // NUL-terminated output, or NULL when there was none
    int output_length; // bytes of output without the NUL
};

// Fixed part of the EXEC request and of its reply.
#define CF_REXEC_REQ_FIXED 76
#define CF_REXEC_ACK_FIXED 44
// Request modes of cf_rexec_cmd and the mode words they are sent as.
#define CF_REXEC_WAIT 0     // run and answer with the output (word 1)
#define CF_REXEC_DETACHED 1 // start detached, answer at once (word 2)
// Runs cmd with argv (NULL-terminated; argv[0] is the program's name) and
// envp (NULL-terminated, or NULL) on the chosen nodes of c (count <= 0:
// every node). mode CF_REXEC_WAIT or CF_REXEC_DETACHED (else EINVAL).
// wait_flags CF_MULTICAST_DOTS prints a dot per second waited. log_text,
// when given, is written into each daemon's log before the command runs.
// timeout_s 0 waits without limit. 0 with *out (one slot per chosen node,
// freed with cf_free_cmd_output) and *out_count; -1 with errno (the first
// node's failure: ETIMEDOUT, the transport's or the daemon's error) and no
// results.
int cf_rexec_cmd(cl *c, const char *const *names, int count, const char *cmd, char *const argv[],
                 char *const envp[], int mode, cmd_output **out, int *out_count, int wait_flags,
                 const char *log_text, int timeout_s, cl_clogh *log);

// The same for a command known to the daemons by label: op 79 with argv
// and envp for "hxstatsview" and "hxdrillshow" (any case), op 70 (no
// arguments) for any other label.
int cf_rexec_known_cmd(cl *c, const char *const *names, int count, const char *label,
                       char *const argv[], char *const envp[], cmd_output **out, int *out_count,
                       int timeout_s, cl_clogh *log);

// Runs argv (argv[0] is the program) on the one node through its
// configuration daemon, no environment, and waits: 0 with the exit status
// in *status (and, when output is given, the output), or -1 with errno as
// cf_rexec_cmd leaves it. The node need not be in any record.
int cf_rexec_node_cmd(const char *node, char *const argv[], int *status, std::string *output,
                      cl_clogh *log);

// Frees each output and the array, and clears *out; nothing for NULL.
void cf_free_cmd_output(cmd_output **out, int count);

// The reply function of both calls (ctx is the call's own state): fills
// the answering node's slot. 0, -1, or CF_MULTICAST_MORE after a resend in
// the version the daemon asked for.
int rexec_cmd_reply_func(void *ctx, cl_com_handle *nh, int error, void *msg, uint32_t len,
                         cl_clogh *log);

// The request bodies, for the calls above and for tests: the EXEC request
// (mode word already chosen) and the known-command request.
uint8_t *cf_build_rexec_req(const char *cmd, char *const argv[], char *const envp[],
                            uint32_t mode_word, const char *log_text, uint32_t *len);
uint8_t *cf_build_known_cmd_req(const char *label, char *const argv[], char *const envp[],
                                uint32_t *len);
