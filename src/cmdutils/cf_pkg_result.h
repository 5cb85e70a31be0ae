// Interpretation of the command server's answer to one package request,
// the package error texts, and the request loop every package wrapper runs
// around one request: retry while the answer reports a cluster
// reformation, at most CF_PKG_REQUEST_TRIES sends, CF_PKG_REQUEST_RETRY_S
// seconds apart (cln_sleep, which tests replace).
//
// Messages go through cl_clog with the caller's handle, module CNF, level
// 0, in the category of each message.
#pragma once

#include <cstdint>

#include "utils/com/cl_com_handle.h"
#include "utils/core/cl_log.h"

#define CF_PKG_REQUEST_TRIES 10
#define CF_PKG_REQUEST_RETRY_S 5

// Answers.
#define CF_RESULT_SUCCESS 0
#define CF_RESULT_FAILURE 1
#define CF_RESULT_RETRY 2

// Interprets result (with the reply's detail word) of a request of
// operation op ("run", "halt", "relocate", "clear detached", "enable",
// "disable", "maintenance on", "maintenance off") for pkg on node (or
// none); state is the word of the state asked for ("running", "halted",
// ...). Prints the administrator's message; 0 success, 1 failure, 2 retry.
// A non-zero result is left in errno.
int check_command_operation_result(const char *pkg, const char *node, const char *op,
                                   const char *state, int result, int32_t detail, cl_clogh *log);

// Prints why a package script failed, from the detail word of a result 5.
void log_pkg_error(const char *pkg, int32_t code, cl_clogh *log);

// One send of the request: the command server's result, with the reply's
// detail word in *detail.
typedef int (*cf_pkg_request_fn)(void *arg, int32_t *detail);

struct cf_pkg_request_outcome {
    int answer;     // the last interpretation
    int result;     // the last result (after the 235 rule)
    int32_t detail; // the last detail word
    int sends;
};

// Runs send until the interpretation is not 2 or CF_PKG_REQUEST_TRIES
// sends were made. On a node whose operating-system release text (of h)
// is not empty and begins with neither "Windows" nor "Linux", 235 counts
// as 107. Returns the last interpretation (2 after ten retries).
int cf_pkg_request_loop(cl_com_handle *h, const char *pkg, const char *node, const char *op,
                        const char *state, cf_pkg_request_fn send, void *arg,
                        cf_pkg_request_outcome *out, cl_clogh *log);
