// A program that changes packages in one configuration transaction online
// through the local cluster daemon's database proxy, for the multi-node
// tests and benchmarks of package changes while the cluster runs:
//   pkg_online add-service PKG SERVICE ID
//       adds service SERVICE (id ID) to package PKG (the package writer's
//       service object);
//   pkg_online add-pkgs FIRST COUNT NODE...
//       adds COUNT failover packages pkg<FIRST>.. (ids from 1000 + FIRST)
//       on the named nodes, each with its node objects (the package
//       writer);
//   pkg_online modify COUNT
//       sets a new run-script time-out in packages pkg1..pkg<COUNT> (their
//       stored values read, decoded, changed and written back).
// Prints "commit RC ERRNO" and "commit_us T", the time of the commit call
// (from the program's commit to the answer); the library's level-0
// messages go to standard error. Exit status 0 after a commit of 0, 10
// when the transaction was refused, other values when it could not be
// made.
#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cdb/cl_config.h"
#include "config/model/bconfig_pkg.h"
#include "config/model/cf_cluster.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_store.h"
#include "config/support/cf_fixture.h"
#include "e2e/support/online_config.h"

namespace {

// The connection and the lookups, released on every way out.
struct Session : hmtest::OnlineConfig {
    std::vector<cl_config_object_set *> sets;
    cl *record = nullptr;
    ~Session()
    {
        if (record != nullptr) {
            // The node objects belong to the lookups.
            for (cf_node *n : cf_each<cf_node>(record->nodes))
                n->node_object = nullptr;
            fx::free_cluster(record);
        }
        for (cl_config_object_set *s : sets)
            cl_config_destroy_object_set(s);
    }
    // The stored object at path (kept until the end), or null.
    cl_config_object *lookup(const std::string &path)
    {
        cl_config_object_set *set = cl_config_lookup(h, path.c_str(), 0, nullptr);
        if (set == nullptr)
            return nullptr;
        sets.push_back(set);
        return cl_config_first_object(set);
    }
};

int add_service(Session &s, const char *pkg_name, const char *service, uint32_t id)
{
    s.record = fx::new_cluster(0, "");
    pkg *p = fx::add_pkg(s.record, 0, pkg_name);
    cf_p_service *svc = fx::add_service(p, id, service);
    return cf_add_a_pkg_service(p, svc, s.h, nullptr);
}

int add_pkgs(Session &s, int first, int count, const std::vector<std::string> &nodes)
{
    s.record = fx::new_cluster(0, "");
    uint32_t id = 1;
    for (const std::string &name : nodes) {
        cf_node *n = fx::add_node(s.record, id++, name.c_str());
        n->node_object = s.lookup("/nodes/" + name);
        if (n->node_object == nullptr) {
            printf("no node object for %s %d\n", name.c_str(), errno);
            return -1;
        }
    }
    for (int k = first; k < first + count; k++) {
        std::string name = "pkg" + std::to_string(k);
        pkg *p = fx::add_pkg(s.record, uint32_t(1000 + k), name.c_str());
        p->pkg.priority = htonl(BCONFIG_PKG_NO_PRIORITY);
        p->pkg.successor_halt_timeout = htonl(60);
        for (uint32_t n = 1; n <= nodes.size(); n++)
            fx::add_pkg_node(p, n, n);
        if (cf_add_pkg_in_config(s.record, p, s.h, 2, nullptr) != 0) {
            printf("the writer failed for %s\n", name.c_str());
            return -1;
        }
    }
    return 0;
}

int modify(Session &s, int count)
{
    for (int k = 1; k <= count; k++) {
        std::string path = "/pkgs/pkg" + std::to_string(k);
        cl_config_object *co = s.lookup(path);
        bconfig_pkg v{};
        if (co == nullptr || cl_config_get_value(co) == nullptr ||
            decode_bconfig_pkg(&v, cl_config_get_value(co), size_t(cl_config_get_value_size(co))) == 0) {
            printf("no value for %s %d\n", path.c_str(), errno);
            return -1;
        }
        v.run_script_timeout = htonl(ntohl(v.run_script_timeout) + 1);
        std::vector<unsigned char> value(sizeof v);
        encode_bconfig_pkg(&v, value.data());
        cl_config_set_value(co, value.data(), int(value.size()));
        if (cl_config_update(s.h, co, nullptr) != 0) {
            printf("update of %s failed %d\n", path.c_str(), errno);
            return -1;
        }
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 3)
        return 2;
    Session s;
    if (int rc = s.open("pkg_online"))
        return rc;
    if (cl_config_begin_transaction(s.h, nullptr) != 0) {
        printf("begin failed %d\n", errno);
        return 5;
    }
    const std::string cmd = argv[1];
    int rc = -1;
    if (cmd == "add-service" && argc == 5)
        rc = add_service(s, argv[2], argv[3], uint32_t(atoi(argv[4])));
    else if (cmd == "add-pkgs" && argc >= 5)
        rc = add_pkgs(s, atoi(argv[2]), atoi(argv[3]), std::vector<std::string>(argv + 4, argv + argc));
    else if (cmd == "modify" && argc == 3)
        rc = modify(s, atoi(argv[2]));
    else
        return 2;
    if (rc != 0) {
        printf("the changes could not be made\n");
        cl_config_abort_transaction(s.h, nullptr);
        return 6;
    }
    errno = 0;
    auto t0 = std::chrono::steady_clock::now();
    rc = cl_config_commit_transaction(s.h, CL_CONFIG_COMMIT_NORMAL, nullptr);
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
    int err = rc == 0 ? 0 : errno;
    printf("commit %d %d\n", rc, err);
    printf("commit_us %lld\n", (long long)us);
    return rc == 0 ? 0 : 10;
}
