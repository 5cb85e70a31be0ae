// hxsvcstart and hxsvcstop: option parsing, the two requests and the
// client side of hxprocd's root socket.
#include "cmd/hxsvc.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <climits>
#include <vector>

#include "cl_uds/cl_uds_client.h"
#include "cmd/cmd_utils.h"
#include "servsen/svc_requests.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

namespace {

// Walks the options of argv (clustered letters, "--" ends them, the first
// operand ends them too); calls on(letter, value) for each, value the
// argument of a letter in with_arg. on returns 0 to go on, else that
// result ends the walk. Operands are left in *operands.
template <class F>
int walk_options(const char *cmd, int argc, char **argv, const char *letters, const char *with_arg, FILE *err,
                 std::vector<std::string> *operands, F on)
{
    int i = 1;
    for (; i < argc; i++) {
        const char *w = argv[i];
        if (strcmp(w, "--") == 0) {
            i++;
            break;
        }
        if (w[0] != '-' || w[1] == '\0')
            break;
        for (const char *p = w + 1; *p != '\0'; p++) {
            char c = *p;
            if (strchr(letters, c) == nullptr) {
                fprintf(err, "Unrecognized option: - %c\n", c);
                return HXSVC_USAGE_ERROR;
            }
            const char *value = nullptr;
            if (strchr(with_arg, c) != nullptr) {
                if (p[1] != '\0') {
                    value = p + 1;
                } else if (i + 1 < argc) {
                    value = argv[++i];
                } else {
                    fprintf(err, "Option -%c requires an argument\n", c);
                    return HXSVC_USAGE_ERROR;
                }
            }
            int rc = on(c, value);
            if (rc != 0)
                return rc;
            if (value != nullptr)
                break;
        }
    }
    (void)cmd;
    for (; i < argc; i++)
        operands->push_back(argv[i]);
    return 0;
}

std::string cut_name(const std::string &name)
{
    return name.size() > HXSVC_NAME_MAX ? name.substr(0, HXSVC_NAME_MAX) : name;
}

} // namespace

int hxsvcstart_parse(const char *cmd, int argc, char **argv, hxsvc_args *a, FILE *err)
{
    *a = hxsvc_args{};
    bool limit_given = false;
    std::vector<std::string> operands;
    int rc = walk_options(cmd, argc, argv, "mvrR", "r", err, &operands, [&](char c, const char *value) {
        switch (c) {
        case 'm':
            if (a->member)
                return HXSVC_QUIET_ERROR;
            a->member = true;
            return 0;
        case 'v':
            if (a->verbose)
                return HXSVC_USAGE_ERROR;
            a->verbose = true;
            return 0;
        default: // r, R
            if (limit_given) {
                fprintf(err, "%s: Duplicate option %c specified.\n", cmd, c);
                return HXSVC_USAGE_ERROR;
            }
            limit_given = true;
            if (c == 'R') {
                a->restart_limit = -1;
                return 0;
            }
            // Digits only, and a number an int holds.
            bool ok = value[0] != '\0' && strspn(value, "0123456789") == strlen(value);
            long n = 0;
            if (ok) {
                errno = 0;
                n = strtol(value, nullptr, 10);
                ok = errno == 0 && n <= INT_MAX;
            }
            if (!ok) {
                fprintf(err, "Illegal service restart parameter \"%s\" encountered\n", value);
                return HXSVC_USAGE_ERROR;
            }
            a->restart_limit = int(n);
            return 0;
        }
    });
    if (rc != 0)
        return rc;
    if (operands.size() != 2 || operands[1].size() > HXSVC_COMMAND_MAX)
        return HXSVC_USAGE_ERROR;
    a->name = cut_name(operands[0]);
    a->command = operands[1];
    return 0;
}

int hxsvcstop_parse(const char *cmd, int argc, char **argv, hxsvc_args *a, FILE *err)
{
    *a = hxsvc_args{};
    std::vector<std::string> operands;
    int rc = walk_options(cmd, argc, argv, "v", "", err, &operands, [&](char, const char *) {
        if (a->verbose)
            return HXSVC_USAGE_ERROR;
        a->verbose = true;
        return 0;
    });
    if (rc != 0)
        return rc;
    if (operands.size() != 1)
        return HXSVC_USAGE_ERROR;
    a->name = cut_name(operands[0]);
    return 0;
}

yo *hxsvc_run_request(const hxsvc_args &a, const char *pkg_env)
{
    yo *m = yo_map_create();
    yo_map_set(m, "op", yo_string_create("run"));
    yo_map_set(m, "service_name", yo_string_create(a.name.c_str()));
    yo_map_set(m, "restart_limit", yo_string_create(std::to_string(a.restart_limit).c_str()));
    yo_map_set(m, "command", yo_string_create(a.command.c_str()));
    yo_map_set(m, "service_flags", yo_string_create("0"));
    yo_map_set(m, "directory", yo_string_create("/"));
    if (a.member) {
        yo_map_set(m, "sdb_type", yo_string_create("25"));
        if (pkg_env != nullptr)
            yo_map_set(m, "package_name", yo_string_create(pkg_env));
    } else {
        yo_map_set(m, "sdb_type", yo_string_create("2"));
    }
    if (pkg_env != nullptr) {
        yo *env = yo_list_create();
        yo_list_append(env, yo_string_create(("HM_PACKAGE=" + std::string(pkg_env)).c_str()));
        yo_map_set(m, "env_vars", env);
    }
    return m;
}

yo *hxsvc_halt_request(const char *name)
{
    yo *m = yo_map_create();
    yo_map_set(m, "op", yo_string_create("halt"));
    yo_map_set(m, "service_name", yo_string_create(name));
    return m;
}

int hxprocd_client_connect(int *fd)
{
    if (cl_rba_uds_client_connect(fd, HXPROCD_NAME) != 0) {
        errno = ECOMM;
        return -1;
    }
    return 0;
}

int hxprocd_client_send(int fd, const yo *request)
{
    size_t len = 0;
    char *text = yo_serialize(request, &len);
    if (text == nullptr)
        return -1;
    int rc = cl_msg_tcp_send(fd, text, len, nullptr);
    int saved = errno;
    hm_free(text);
    errno = saved;
    return rc == 0 ? 0 : -1;
}

int hxprocd_client_receive(int fd, cl_clogh *log)
{
    void *data = nullptr;
    uint32_t len = 0;
    if (cl_msg_tcp_recv(fd, &data, &len, nullptr, log) != 0) {
        errno = ENOLINK;
        return -1;
    }
    const char *t = static_cast<const char *>(data);
    yo *reply = nullptr;
    if (len > 0 && t[len - 1] == '\0')
        reply = yo_unserialize(t, len);
    cl_msg_free(&data);
    if (reply == nullptr) {
        errno = ENOLINK;
        return -1;
    }
    const char *name = yo_get_string(reply, "service_name");
    const char *r = yo_get_string(reply, "result");
    int result = r != nullptr ? atoi(r) : EPROTO;
    cl_clog(log, CL_LOG_ACTION, 1, 0, "Reply recieved for service %s with result %d.\n",
            name != nullptr ? name : "", result);
    yo_delete(&reply);
    if (result != 0) {
        errno = result;
        return -1;
    }
    return 0;
}

int send_and_receive_reply(const yo *request, cl_clogh *log)
{
    int fd = -1;
    if (hxprocd_client_connect(&fd) != 0)
        return -1;
    if (hxprocd_client_send(fd, request) != 0) {
        cl_msg_close(fd);
        errno = ENOLINK;
        return -1;
    }
    int rc = hxprocd_client_receive(fd, log);
    int saved = errno;
    cl_msg_close(fd);
    errno = saved;
    return rc;
}

int hxprocd_client_run_service(const hxsvc_args &a, cl_clogh *log)
{
    const char *pkg = getenv("HM_PACKAGE");
    if (pkg == nullptr)
        pkg = getenv("PACKAGE");
    yo *m = hxsvc_run_request(a, pkg);
    int rc = send_and_receive_reply(m, log);
    int saved = errno;
    yo_delete(&m);
    errno = saved;
    return rc;
}

int hxprocd_client_halt_service(const char *name, cl_clogh *log)
{
    yo *m = hxsvc_halt_request(name);
    int rc = send_and_receive_reply(m, log);
    int saved = errno;
    yo_delete(&m);
    errno = saved;
    return rc;
}

void hxsvc_print_error(FILE *out, const char *cmd, const char *name, int err, bool stop)
{
    if (err == ENOENT && !stop)
        fprintf(out, "%s: Service name %s does not exist.\n", cmd, name);
    else if (err == EIO)
        fprintf(out, "%s: Unable to halt service %s.\n", cmd, name);
    else if (err == EEXIST && !stop)
        fprintf(out, "%s: Unable to start service %s (it is already active)\n", cmd, name);
    else
        cmd_print_daemon_error(out, cmd, err);
}

int hxsvc_command(const char *cmd, int argc, char **argv, bool stop, cl_clogh *log)
{
    hxsvc_args a;
    int rc = stop ? hxsvcstop_parse(cmd, argc, argv, &a, stderr) : hxsvcstart_parse(cmd, argc, argv, &a, stderr);
    if (rc == HXSVC_USAGE_ERROR)
        fprintf(stderr, stop ? HXSVCSTOP_USAGE : HXSVCSTART_USAGE, cmd);
    if (rc != 0)
        return 1;
    if (a.verbose && stop)
        printf("Begin halting service %s.\n", a.name.c_str());
    else if (a.verbose)
        printf("Begin running service %s using %s.\n", a.name.c_str(), a.command.c_str());
    if ((stop ? hxprocd_client_halt_service(a.name.c_str(), log) : hxprocd_client_run_service(a, log)) != 0) {
        int err = errno;
        if (stop && err == ENOENT) {
            fprintf(stderr, "%s: Service name %s is not running.\n", cmd, a.name.c_str());
            return 0;
        }
        hxsvc_print_error(stderr, cmd, a.name.c_str(), err, stop);
        return 1;
    }
    if (a.verbose)
        printf("Done.\n");
    return 0;
}
