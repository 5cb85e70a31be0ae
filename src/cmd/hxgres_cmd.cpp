// hxgresset and hxgresget (see hxgres_cmd.h).
#include "cmd/hxgres_cmd.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "cmd/cmd_utils.h"
#include "genres/hxgres_client.h"

namespace {

// The texts both commands print for an error (each has a few of its own).
void print_error(FILE *err, const char *cmd, int e, const char *name)
{
    if (e == ENOENT)
        fprintf(err, "%s: Generic resource name %s does not exist.\n", cmd, name);
    else if (e == EACCES)
        fprintf(err, "%s: Non-root users are not authorized to perform this command.\n", cmd);
    else
        cmd_print_daemon_error(err, cmd, e);
}

struct opts {
    const char *name = nullptr;
    const char *state = nullptr;
    bool verbose = false;
    bool usage = false;
};

// getopt over the words; each option once. optind is left after the
// options.
opts parse(int argc, char **argv, const char *optstring)
{
    opts o;
    opterr = 0;
    optind = 0; // full reset: the commands' tests parse more than once
    int seen_r = 0, seen_s = 0, seen_v = 0;
    for (int c; (c = getopt(argc, argv, optstring)) != -1;) {
        if (c == 'r' && seen_r++ == 0) {
            o.name = optarg;
        } else if (c == 's' && seen_s++ == 0) {
            o.state = optarg;
            if (strcmp(optarg, "up") != 0 && strcmp(optarg, "down") != 0)
                o.usage = true;
        } else if (c == 'v' && seen_v++ == 0) {
            o.verbose = true;
        } else {
            o.usage = true;
        }
    }
    return o;
}

} // namespace

void hxgresset_print_error(FILE *err, const char *cmd, int e, bool state, const char *name)
{
    if (e == EEXIST && state)
        fprintf(err,
                "%s: Generic resource %s is configured as an extended resource.\n"
                "Status cannot be set for an extended resource.\n",
                cmd, name);
    else if (e == EEXIST)
        fprintf(err,
                "%s: Generic resource %s is configured as a simple resource.\n"
                "Value cannot be set for a simple resource.\n",
                cmd, name);
    else if (e == EINVAL)
        fprintf(err, "%s: Invalid state or value.\n", cmd);
    else
        print_error(err, cmd, e, name);
}

void hxgresget_print_error(FILE *err, const char *cmd, int e, const char *name)
{
    if (e == ENOMEM)
        fprintf(err, "%s: Memory not allocated as required to the input parameters.\n", cmd);
    else if (e == EINVAL)
        fprintf(err, "%s: Invalid entry specified for generic resource.\n", cmd);
    else
        print_error(err, cmd, e, name);
}

int hxgresset_run(const char *cmd, int argc, char **argv, FILE *out, FILE *err, cl_clogh *log)
{
    opts o = parse(argc, argv, "vr:s:");
    if (o.usage) {
        fprintf(err, HXGRESSET_USAGE, cmd, cmd);
        return 1;
    }
    if (o.name == nullptr) {
        fprintf(err, "%s: -r option must be specified \n", cmd);
        fprintf(err, HXGRESSET_USAGE, cmd, cmd);
        return 1;
    }
    int operands = argc - optind;
    long value = 0;
    if (operands == 1) {
        if (o.state != nullptr) {
            fprintf(err, HXGRESSET_USAGE, cmd, cmd);
            return 1;
        }
        const char *t = argv[optind];
        for (const char *p = t; *p != '\0'; p++)
            if (*p < '0' || *p > '9') {
                fprintf(err, "Illegal character: \"%c\" encountered in the value parameter: %s\n", *p, t);
                fprintf(err, HXGRESSET_USAGE, cmd, cmd);
                return 1;
            }
        // Leading zeros are allowed; anything with more than ten
        // significant digits is above the limit.
        while (*t == '0' && t[1] != '\0')
            t++;
        value = strlen(t) > 10 || *t == '\0' ? -1 : strtol(t, nullptr, 10);
        if (value <= 0 || value > 2147483647) {
            hxgresset_print_error(err, cmd, EINVAL, false, o.name);
            return 1;
        }
    } else if (o.state == nullptr) {
        fprintf(err, HXGRESSET_USAGE, cmd, cmd);
        return 1;
    }
    if (strlen(o.name) >= HXGRES_NAME_MAX) {
        hxgresset_print_error(err, cmd, EINVAL, o.state != nullptr, o.name);
        return 1;
    }
    int rc;
    if (operands == 1) {
        if (o.verbose)
            fprintf(out, "Setting the value of generic resource: %s to %d.\n", o.name, int(value));
        rc = hxgresd_client_set_resource_value(o.name, int(value), log);
    } else {
        if (o.verbose)
            fprintf(out, "Setting the status of generic resource: %s to %s.\n", o.name, o.state);
        rc = hxgresd_client_set_resource_state(o.name, o.state, log);
    }
    if (rc != 0) {
        hxgresset_print_error(err, cmd, errno, operands != 1, o.name);
        return 1;
    }
    if (o.verbose)
        fprintf(out, "%s: Completed successfully on the generic resource: %s\n", cmd, o.name);
    return 0;
}

int hxgresget_run(const char *cmd, int argc, char **argv, FILE *out, FILE *err, cl_clogh *log)
{
    opts o = parse(argc, argv, "vr:");
    if (o.usage || argc - optind != 0) {
        fprintf(err, HXGRESGET_USAGE, cmd);
        return 1;
    }
    if (o.name == nullptr) {
        fprintf(err, "%s: -r option must be specified \n", cmd);
        fprintf(err, HXGRESGET_USAGE, cmd);
        return 1;
    }
    char state[HXGRES_STATE_BUF] = {};
    int value = 0;
    if (hxgresd_client_get_resource(o.name, state, &value, log) != 0) {
        hxgresget_print_error(err, cmd, errno, o.name);
        return 1;
    }
    bool extended = strcmp(state, "extended") == 0;
    if (o.verbose)
        fprintf(out, extended ? "Getting the value of generic resource: %s.\n"
                              : "Getting the status of generic resource: %s.\n",
                o.name);
    fprintf(out, "\n%-40.40s%-9.8s\n", "GENERIC RESOURCE NAME", extended ? "VALUE" : "STATUS");
    fprintf(out, "%-40.40s%-9.10s\n", o.name, extended ? std::to_string(value).c_str() : state);
    return 0;
}
