// A program that uses the configuration database online through the local
// cluster daemon, for the multi-node tests:
//   cdb_client commit OP...      one transaction of OPs, then its result;
//       OP: create:/path=value, update:/path=value, delete:/path
//   cdb_client commit-online OP...   the same only through the daemon
//       (mode 2): otherwise "not online" and status 7, nothing begun.
//   cdb_client callback PATH STATUS SECONDS [DELAY [PHASE]]
//       registers a change callback on PATH that answers every prepare
//       with STATUS, and serves it for SECONDS; the call of PHASE
//       ("prepare", the default, or "commit") answers after DELAY seconds.
//   cdb_client hold FILE OP...   begins, makes the OPs, prints "begun",
//       and commits only once FILE exists (at most 600 s later).
//   cdb_client version           only the mode and data version.
//   cdb_client repeat N PATH     on the one connection, W untimed and then
//       N timed transactions that each update PATH (an existing object)
//       to a new value of the same size: "us T" per timed commit (begin
//       to the commit's answer), then "total T" and "commit RC ERRNO"
//       of the last; W is 20.
//   cdb_client get PATH...       the value of each object, as read through
//       the daemon: "value PATH=VALUE" or "missing PATH ERRNO".
// Prints "mode M", "version V" before and after, "commit RC ERRNO",
// "ready" and one "prepare"/"commit"/"rollback" line per callback call;
// the library's level-0 messages (the explanation of a failed commit) go
// to standard error.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cdb/cl_config.h"
#include "cdb/cl_config_callback.h"
#include "cdb/cdb_object.h"
#include "e2e/support/online_config.h"
#include "lcomm/cl_local.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_online.h"
#include "utils/com/cl_com_search.h"
#include "utils/com/cl_com_target.h"
#include "utils/core/cl_log.h"
#include "utils/msg/cl_msg.h"

namespace {

int prepare_status = 0;
int delay = 0;
bool delay_commit = false;

int on_change(cl_config_handle *, cl_config_event *ev)
{
    const char *what = cl_config_is_prepare(ev) ? "prepare" : cl_config_is_commit(ev) ? "commit" : "rollback";
    printf("%s %d\n", what, cl_config_operation_count(ev));
    fflush(stdout);
    bool held = delay_commit ? cl_config_is_commit(ev) : cl_config_is_prepare(ev);
    if (held && delay > 0)
        sleep(unsigned(delay));
    return cl_config_is_prepare(ev) ? prepare_status : 0;
}

int change(cl_config_handle *h, const std::string &op)
{
    size_t colon = op.find(':');
    if (colon == std::string::npos)
        return -1;
    std::string kind = op.substr(0, colon), rest = op.substr(colon + 1);
    size_t eq = rest.find('=');
    std::string path = rest.substr(0, eq), value = eq == std::string::npos ? "" : rest.substr(eq + 1);
    if (kind == "create") {
        cl_config_object *co = cl_config_allocate_object();
        cl_config_set_name(co, path.c_str());
        if (!value.empty())
            cl_config_set_value(co, value.c_str(), int(value.size() + 1));
        int rc = cl_config_create(h, co, nullptr);
        cl_config_destroy_object(co);
        return rc;
    }
    // Updates and deletes name an object as a lookup returned it.
    cl_config_object_set *set = cl_config_lookup(h, path.c_str(), 0, nullptr);
    if (!set)
        return -1;
    cl_config_object *co = cl_config_first_object(set);
    int rc = -1;
    if (kind == "update") {
        cl_config_set_value(co, value.c_str(), int(value.size() + 1));
        rc = cl_config_update(h, co, nullptr);
    } else if (kind == "delete") {
        rc = cl_config_delete(h, co, nullptr);
    }
    cl_config_destroy_object_set(set);
    return rc;
}

// The repeat command: 0, or 10 when a step failed.
int repeat(cl_config_handle *h, int n, const char *path)
{
    const int warm_up = 20;
    cl_config_object_set *set = cl_config_lookup(h, path, 0, nullptr);
    cl_config_object *co = set ? cl_config_first_object(set) : nullptr;
    if (!co) {
        printf("missing %s %d\n", path, errno);
        return 10;
    }
    using clock = std::chrono::steady_clock;
    auto start = clock::now();
    int rc = 0;
    for (int k = -warm_up; k < n && rc == 0; k++) {
        if (k == 0)
            start = clock::now();
        auto t0 = clock::now();
        char value[16];
        snprintf(value, sizeof value, "v%07d", k + warm_up);
        errno = 0;
        if ((rc = cl_config_begin_transaction(h, nullptr)) == 0) {
            cl_config_set_value(co, value, int(strlen(value) + 1));
            rc = cl_config_update(h, co, nullptr);
            rc = rc == 0 ? cl_config_commit_transaction(h, CL_CONFIG_COMMIT_NORMAL, nullptr) : rc;
        }
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(clock::now() - t0).count();
        if (rc == 0 && k >= 0)
            printf("us %lld\n", (long long)us);
    }
    auto total = std::chrono::duration_cast<std::chrono::microseconds>(clock::now() - start).count();
    printf("total %lld\n", (long long)total);
    printf("commit %d %d\n", rc, rc == 0 ? 0 : errno);
    cl_config_destroy_object_set(set);
    return rc == 0 ? 0 : 10;
}

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2)
        return 2;
    hmtest::OnlineConfig hs;
    if (int rc = hs.open("cdb_client"))
        return rc;
    cl_com_handle *node = hs.node;
    cl_config_handle *h = hs.h;
    printf("mode %d\n", int(h->mode));
    printf("version %u\n", cl_config_version(h, nullptr));
    std::string cmd = argv[1];
    int status = 0;
    const bool hold = cmd == "hold" && argc >= 3;
    if (cmd == "commit-online" && h->mode != 2) {
        printf("not online\n");
        return 7;
    }
    if (cmd == "commit" || cmd == "commit-online" || hold) {
        if (cl_config_begin_transaction(h, nullptr) != 0) {
            printf("begin failed %d\n", errno);
            return 5;
        }
        for (int i = hold ? 3 : 2; i < argc; i++)
            if (change(h, argv[i]) != 0) {
                printf("change %s failed %d\n", argv[i], errno);
                status = 6;
            }
        if (hold) {
            printf("begun\n");
            struct stat st;
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(600);
            while (stat(argv[2], &st) != 0 && std::chrono::steady_clock::now() < end)
                usleep(50000);
        }
        errno = 0;
        int rc = cl_config_commit_transaction(h, CL_CONFIG_COMMIT_NORMAL, nullptr);
        printf("commit %d %d\n", rc, rc == 0 ? 0 : errno);
        printf("version %u\n", cl_config_version(h, nullptr));
    } else if (cmd == "repeat" && argc == 4) {
        status = repeat(h, atoi(argv[2]), argv[3]);
    } else if (cmd == "version") {
    } else if (cmd == "get") {
        for (int i = 2; i < argc; i++) {
            cl_config_object_set *set = cl_config_lookup(h, argv[i], 0, nullptr);
            cl_config_object *co = set ? cl_config_first_object(set) : nullptr;
            if (co == nullptr) {
                printf("missing %s %d\n", argv[i], errno);
                status = 9;
            } else {
                // Values are stored with their terminating zero.
                std::string v(static_cast<const char *>(co->value), co->value ? size_t(co->value_size) : 0);
                while (!v.empty() && v.back() == '\0')
                    v.pop_back();
                printf("value %s=%s\n", argv[i], v.c_str());
            }
            cl_config_destroy_object_set(set);
        }
    } else if (cmd == "callback" && argc >= 5 && argc <= 7) {
        prepare_status = atoi(argv[3]);
        delay = argc >= 6 ? atoi(argv[5]) : 0;
        delay_commit = argc == 7 && std::string(argv[6]) == "commit";
        if (cl_config_create_callback(h, "test", argv[2], 0, on_change, nullptr, 0, nullptr) != 0) {
            printf("callback failed %d\n", errno);
            return 7;
        }
        int fd = -1;
        if (cl_com_open_target(node, CL_COM_ONLINE_TARGET, 0, &fd, nullptr, nullptr) != 0)
            return 8;
        printf("ready\n");
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(atoi(argv[4]));
        while (std::chrono::steady_clock::now() < end) {
            cl_local_cl_deliver_callbacks(fd, 0, nullptr);
            usleep(20000);
        }
    } else {
        return 2;
    }
    return status;
}
