// Package request results (see cf_pkg_result.h). The table of
// check_command_operation_result is written as a switch on the result with
// the operation and node deciding the message inside each case.
#include "cmdutils/cf_pkg_result.h"
#include "cmdutils/cf_node_cmds.h"

#include <errno.h>
#include <string.h>

#include "cmdcln/cln_request.h"

#define CNF CL_MOD_CNF
#define EXT CL_LOG_EXTERNAL_ERROR
#define EVT CL_LOG_EVENT
#define INT CL_LOG_INTERNAL_ERROR

namespace {

bool is(const char *op, const char *what)
{
    return op != nullptr && strcmp(op, what) == 0;
}

bool given(const char *node)
{
    return node != nullptr && node[0] != '\0';
}

} // namespace

void log_pkg_error(const char *p, int32_t code, cl_clogh *log)
{
    switch (code) {
    case -2:
        cl_clog(log, EXT, 0, CNF,
                "The package script for %s timed out and was terminated via a signal. Manual "
                "cleanup is required\n",
                p);
        break;
    case -1:
        cl_clog(log, EXT, 0, CNF, "The package script for %s failed for an unknown reason\n", p);
        break;
    case 1:
        cl_clog(log, EXT, 0, CNF,
                "The package script for %s failed with no restart. %s should not be restarted\n",
                p, p);
        break;
    case 2:
        cl_clog(log, EXT, 0, CNF,
                "The package script for %s failed but suggested restarting. %s can be restarted "
                "on a different node\n",
                p, p);
        break;
    case 3:
        cl_clog(log, EXT, 0, CNF,
                "The package script for %s failed with unknown value. %s should not be "
                "restarted\n",
                p, p);
        break;
    case 4:
        cl_clog(log, EXT, 0, CNF, "%s cannot be run on the specified node\n", p);
        break;
    case 5:
        cl_clog(log, EXT, 0, CNF, "The package script for %s failed with a service failure\n", p);
        break;
    case 6:
        cl_clog(log, EXT, 0, CNF, "The package script for %s failed with a network failure\n", p);
        break;
    case 7:
        cl_clog(log, EXT, 0, CNF,
                "Unable to reset realtime priority while executing the package script for %s\n", p);
        break;
    case 13:
        cl_clog(log, EXT, 0, CNF, "The package script for %s does not have execute permission\n",
                p);
        break;
    case 14:
        cl_clog(log, EXT, 0, CNF,
                "%s cannot be processed as an earlier command or operation is still in "
                "progress\n",
                p);
        break;
    case 15:
        cl_clog(log, EXT, 0, CNF,
                "The package script for %s failed with a generic resource failure\n", p);
        break;
    case 16:
        cl_clog(log, EXT, 0, CNF, "The package script for %s failed with halt failure. \n", p);
        break;
    case 17:
        cl_clog(log, EXT, 0, CNF,
                "Cannot run package %s while it is in halt_aborted state. Halt the package "
                "first before trying to run it.\n",
                p);
        break;
    case 18:
        cl_clog(log, EXT, 0, CNF,
                "Cannot enable global switching for package %s since an earlier \nonline "
                "reconfiguration on the package %s has failed.\nUse hxpkgset -f option to clear "
                "the online_modification_failed_flag first.\nThe hxpkgset -f option must be "
                "used after fixing the errors found during \nthe previous online "
                "reconfiguration of the package.\n",
                p, p);
        break;
    case 19:
        cl_clog(log, EXT, 0, CNF, "The package script for %s does not exist\n", p);
        break;
    case 20:
        cl_clog(log, EXT, 0, CNF,
                "Cannot enable maintenance mode for package %s while it is in halt_aborted "
                "state.\n",
                p);
        break;
    case 21:
        cl_clog(log, EXT, 0, CNF,
                "Cannot run package %s while it is in detach state. Attach the node first before "
                "trying to run the package.\n",
                p);
        break;
    default:
        cl_clog(log, EXT, 0, CNF, "Unknown error returned from package manager: %s\n",
                strerror(code));
        break;
    }
}

int check_command_operation_result(const char *p, const char *node, const char *op,
                                   const char *state, int result, int32_t detail, cl_clogh *log)
{
    if (result != 0)
        errno = result;
    bool n = given(node);
    bool maint = is(op, "maintenance on") || is(op, "maintenance off");
    switch (result) {
    case 0:
        return CF_RESULT_SUCCESS;
    case 1:
        cl_clog(log, EXT, 0, CNF, "Unable to %s package %s. Permission denied. \n", op, p);
        return CF_RESULT_FAILURE;
    case 2:
        if (n)
            cl_clog(log, EXT, 0, CNF, "Package %s is not a configured package for node %s\n", p,
                    node);
        else
            cl_clog(log, EXT, 0, CNF, "Package %s is not a configured package\n", p);
        return CF_RESULT_FAILURE;
    case 5:
        log_pkg_error(p, detail, log);
        return CF_RESULT_FAILURE;
    case 6:
        cl_clog(log, EXT, 0, CNF, "Node %s is not an active cluster member\n", n ? node : "");
        return CF_RESULT_FAILURE;
    case 11:
        if (is(op, "run"))
            cl_clog(log, EXT, 0, CNF,
                    "Cannot %s package %s. It depends on a  package that is  in transition\n", op,
                    p);
        else if (is(op, "halt"))
            cl_clog(log, EXT, 0, CNF, "Cannot %s package %s. A package in transition depends on it\n",
                    op, p);
        else if (is(op, "maintenance off"))
            cl_clog(log, EXT, 0, CNF,
                    "Cannot turn off maintenance mode for package %s. Some package component has "
                    "failed. You must halt the package before removing it from maintenance mode\n",
                    p);
        else if (is(op, "maintenance on"))
            cl_clog(log, EXT, 0, CNF,
                    "Cannot turn on maintenace mode on node %s. The package %s running on another "
                    "node.\n",
                    n ? node : "", p);
        else
            cl_clog(log, EXT, 0, CNF, "Cannot %s package %s. Unexpected error %d\n", op, p, result);
        return CF_RESULT_FAILURE;
    case 13:
        if (is(op, "clear detached"))
            cl_clog(log, EVT, 0, CNF,
                    "Internal error occured while halting package %s \nRe-trying the command may "
                    "succeed.\n",
                    p);
        else
            cl_clog(log, EVT, 0, CNF, "Package %s is already %s\n", p, state);
        return CF_RESULT_FAILURE;
    case 14:
        if (is(op, "run")) {
            if (n)
                cl_clog(log, EXT, 0, CNF,
                        "Cannot run package %s. It is not in maintenance mode on node %s\n", p,
                        node);
            else
                cl_clog(log, EXT, 0, CNF,
                        "Cannot run package %s. It is not in maintenance mode on the target node\n",
                        p);
            return CF_RESULT_FAILURE;
        }
        if (maint) {
            if (n)
                cl_clog(log, EXT, 0, CNF,
                        "Cannot turn on maintenance mode for package %s on node %s because it "
                        "will cause some packages to halt. See syslog for more information.\n",
                        p, node);
            else
                cl_clog(log, EXT, 0, CNF,
                        "Cannot turn off maintenance mode for package %s because it will cause "
                        "some packages to halt. See syslog for more information.\n",
                        p);
            return CF_RESULT_FAILURE;
        }
        break;
    case 16:
        if (is(op, "maintenance off"))
            cl_clog(log, EXT, 0, CNF,
                    "Package %s must be cleanly halted before it can be removed from maintenance "
                    "mode\n",
                    p);
        else if (is(op, "halt"))
            cl_clog(log, EXT, 0, CNF,
                    "Cannot %s package %s. The package or an instance is no longer running \n", op,
                    p);
        else
            cl_clog(log, EXT, 0, CNF, "A package dependency is preventing %s of package %s\n", op,
                    p);
        return CF_RESULT_FAILURE;
    case 17:
        if (n && !is(op, "maintenance on"))
            cl_clog(log, EVT, 0, CNF, "Package %s is already %s on node %s\n", p, state, node);
        else
            cl_clog(log, EVT, 0, CNF, "Package %s is already %s\n", p, state);
        return CF_RESULT_SUCCESS;
    case 22:
        if (maint)
            cl_clog(log, EXT, 0, CNF,
                    "Setting package %s %s failed.\nEither the package %s is not disabled or one "
                    "of the packages that depends on it, is not down or disabled.\n",
                    p, op, p);
        else if (is(op, "enable") || is(op, "disable") || is(op, "run"))
            cl_clog(log, EXT, 0, CNF,
                    "Setting package %s %s failed. \nA package that this package depends on is in "
                    "maintenance.\n",
                    p, op);
        else if (is(op, "clear detached"))
            cl_clog(log, EXT, 0, CNF,
                    "Halting package %s failed. \nCheck the syslog and pkg log files for more "
                    "detailed information. \n",
                    p);
        else
            cl_clog(log, EXT, 0, CNF, "Unable to %s package %s, the request was refused (%d)\n",
                    op, p, result);
        return CF_RESULT_FAILURE;
    case 26:
    case 103:
    case 107: {
        const char *why = result == 103   ? "(Connection aborted) "
                          : result == 107 ? "(Socket not connected) "
                                          : "";
        if (n)
            cl_clog(log, EVT, 0, CNF,
                    "Warning: cluster reformation occurred while attempting to %s package %s on "
                    "node %s. %sretrying...\n",
                    op, p, node, why);
        else
            cl_clog(log, EVT, 0, CNF,
                    "Warning: cluster reformation occurred while attempting to %s package %s. "
                    "%sretrying...\n",
                    op, p, why);
        return CF_RESULT_RETRY;
    }
    case 38:
        cl_clog(log, EXT, 0, CNF, "Package %s is not configured for node %s\n", p, n ? node : "");
        return CF_RESULT_FAILURE;
    case 39:
        if (is(op, "maintenance on")) {
            if (n)
                cl_clog(log, EXT, 0, CNF,
                        "Cannot place package %s into maintenance mode on node %s because node %s "
                        "does not have sufficient capacity to run the package\n",
                        p, node, node);
            else
                cl_clog(log, EXT, 0, CNF,
                        "Cannot place package %s into maintenance mode because no node name was "
                        "specified.\n",
                        p);
            return CF_RESULT_FAILURE;
        }
        break;
    case 67:
        if (!n)
            cl_clog(log, EXT, 0, CNF, "Unable to run package %s.\n", p);
        else if (is(op, "run"))
            cl_clog(log, EXT, 0, CNF, "Node %s is currently unable to run package %s.\n", node, p);
        else
            cl_clog(log, EXT, 0, CNF, "Connection to hxcored has been broken\n");
        return CF_RESULT_FAILURE;
    case 70:
        cl_clog(log, EXT, 0, CNF, "Unable to connect to hxcored\n");
        return CF_RESULT_FAILURE;
    case 114:
        if (is(op, "clear detached")) {
            cl_clog(log, EVT, 0, CNF,
                    "Cannot initiate a transaction to update package %s in the Configuration "
                    "Database. Retrying...\n",
                    p);
            return CF_RESULT_RETRY;
        }
        break;
    default:
        break;
    }
    cl_clog(log, INT, 0, CNF, "Unable to %s, unknown error (%d)\n", op, result);
    return CF_RESULT_FAILURE;
}

int cf_pkg_request_loop(cl_com_handle *h, const char *pkg, const char *node, const char *op,
                        const char *state, cf_pkg_request_fn send, void *arg,
                        cf_pkg_request_outcome *out, cl_clogh *log)
{
    cf_pkg_request_outcome o{CF_RESULT_RETRY, 0, -1, 0};
    while (o.answer == CF_RESULT_RETRY && o.sends < CF_PKG_REQUEST_TRIES) {
        o.result = send(arg, &o.detail);
        o.sends++;
        o.result = cf_peer_result(h, o.result);
        o.answer = check_command_operation_result(pkg, node, op, state, o.result, o.detail, log);
        if (o.answer == CF_RESULT_RETRY)
            cln_sleep(CF_PKG_REQUEST_RETRY_S);
    }
    if (out != nullptr)
        *out = o;
    if (o.result != 0)
        errno = o.result;
    return o.answer;
}
