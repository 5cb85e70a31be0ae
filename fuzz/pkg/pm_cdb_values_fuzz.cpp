// Feeds arbitrary bytes to the package manager's readers of stored values
// (configuration database values and status entries), each as it takes a
// stored value (bytes of any length, a terminating zero not guaranteed).
// The first byte chooses the reader:
//   0: the cluster's node map "/cluster_config", read for the sites of
//      the nodes of a failover package on nodes 1-3;
//   1: a detached-node object /detachednodes/node2 (a yo list of package
//      names), added to the list of detached packages; every package is
//      then matched against the list, which marks it detached there;
//   2: "/generic_resources" (the yo text of the resource list), served by
//      an in-memory database and read by the generic-resource reader;
//      every resource of a list that reads is then changed up and down
//      for the packages that use it, and the resource check of both
//      packages walks it;
//   3: a subnet status entry (types 4 and 13: a passthru, net id at 16
//      and status at 20 of its global part) as the status callbacks of
//      192.168.1.0 and fd00:1:: deliver it; pkgA has both subnets;
//   4: a generic-resource status entry (type 26: state at 16, value at
//      20 of its global part) as the status callbacks of a simple and an
//      extended resource of pkgA deliver it, then the same value stored
//      in the status store and read by the resource check of pkgA;
//   any other value: no reader yet. Readers of further values take the
//   next free numbers, keeping the meaning of the numbers above so that
//   the seeds stay what they are.
// The rest of the input is the value. Nothing an input creates outlives it:
// no package is owned here, so no change is held for later; what a change
// would tell the coordinator is dropped, so package states stay as they
// are; the status entries are deleted again.
#include <arpa/inet.h>
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "cdb/cdb_object.h"
#include "cdb/cl_config_mode.h"
#include "config/model/cf_globals.h"
#include "config/model/cf_list_walk.h"
#include "pkg/pm_coord.h"
#include "pkg/pm_detach.h"
#include "pkg/pm_genres.h"
#include "pkg/pm_subnet.h"
#include "statdb/statdb.h"
#include "utils/core/cl_event.h"
#include "cdb/clm_cluster.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

#include "pm_fuzz_world.h"

namespace {

int reply(const cl_comm_msg_t *, const void *, uint32_t) { return 0; }

const pm_env accepting = pmfuzz::accepting(reply);

// ---- an in-memory configuration database holding one value

const char genres_path[] = "/generic_resources";

// The value of "/generic_resources" while an input runs (empty: no object).
std::vector<uint8_t> stored_genres;

int db_connect(cl_com_handle *com, cl_config_handle **result, cl_clogh *)
{
    auto *h = static_cast<cl_config_handle *>(hm_alloc(sizeof(cl_config_handle)));
    memset(h, 0, sizeof *h);
    h->com = com;
    h->mode = CL_CONFIG_MODE_IN_DAEMON;
    *result = h;
    return 0;
}

int db_disconnect(cl_config_handle **hp, cl_clogh *)
{
    if (hp != nullptr && *hp != nullptr) {
        hm_free(*hp);
        *hp = nullptr;
    }
    return 0;
}

cl_config_object_set *db_lookup(int kind, const char *pattern, uint32_t, cl_clogh *)
{
    if (kind != 0 || pattern == nullptr || strcmp(pattern, genres_path) != 0 || stored_genres.empty()) {
        errno = ENOENT;
        return nullptr;
    }
    cl_config_object *o = cl_config_allocate_object();
    cl_config_set_name(o, genres_path);
    cl_config_set_value(o, stored_genres.data(), int(stored_genres.size()));
    cl_config_object_set *set = cl_config_allocate_object_set();
    cl_list_enqueue(set, o);
    return set;
}

uint32_t db_version() { return 1; }
int db_abort(cl_config_handle *, cl_clogh *) { return 0; }
int db_change(uint32_t, cl_config_handle *, cl_config_object *, cl_clogh *)
{
    errno = ENOSYS;
    return -1;
}

const cl_config_daemon_mode database = {db_connect, db_disconnect, db_lookup, db_version, db_abort, db_change, nullptr};

// The resource list that reader 4's changes are evaluated against: a
// simple resource pkgA needs before it starts and an extended one it needs
// above 10 while it runs; pkgB needs the extended one below 5 before it
// starts (it cannot run on this node).
std::vector<uint8_t> fixed_genres_value()
{
    yo *list = yo_list_create();
    auto add = [&](const char *name, const char *type, std::vector<std::vector<const char *>> uses) {
        yo *m = yo_map_create();
        yo_set_string(m, "genres_name", name);
        yo_set_string(m, "genres_type", type);
        yo *pkgs = yo_list_create();
        for (auto &u : uses) {
            yo *e = yo_map_create();
            yo_set_string(e, "pkg_name", u[0]);
            yo_set_string(e, "eval_type", u[1]);
            if (u[2] != nullptr)
                yo_set_string(e, "up_criteria", u[2]);
            yo_list_append(pkgs, e);
        }
        yo_map_set(m, "pkgs", pkgs);
        yo_list_append(list, m);
    };
    add("gr_simple", "simple", {{"pkgA", "before_package_start", nullptr}});
    add("gr_ext", "extended",
        {{"pkgA", "during_package_start", ">10"}, {"pkgB", "before_package_start", "<5"}});
    size_t len = 0;
    char *t = yo_serialize(list, &len);
    std::vector<uint8_t> out(t, t + len);
    hm_free(t);
    yo_delete(&list);
    return out;
}

// ---- the world

// The package manager's parts as built, except that what a change would
// tell the coordinator is dropped: the notification changes the package's
// owner state, which would carry one input's outcome into the next.
void no_notify(pm_package *, uint32_t, uint32_t) {}

pm_parts quiet_parts()
{
    pm_parts p = pm_default_parts;
    p.pm_setup_notify_request = no_notify;
    return p;
}

const pm_parts parts = quiet_parts();

void add_subnets(pm_package *pkg)
{
    auto *s = cf_append<bc_p_subnet>(pkg->p_config->subnets);
    inet_pton(AF_INET, "192.168.1.0", &s->subnet.subnet);
    s->subnet.cluster_interconnect = htonl(0);
    auto *s6 = cf_append<bc_p_subnet6>(pkg->p_config->subnet6s);
    inet_pton(AF_INET6, "fd00:1::", s6->subnet6.subnet);
    s6->subnet6.cluster_interconnect = htonl(1);
}

void setup()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    cl_event_init();
    st_init();
    cl_config_set_daemon_mode(&database);
    pm_set_env(&accepting);
    pm_set_parts(&parts);
    clm_local_summary_hook = pmfuzz::summary;
    bc_local_node_id = 1;
    cl_list_init(&p_packages);
    pm_bc_cluster = static_cast<bc_cluster *>(hm_alloc(sizeof(bc_cluster)));
    add_subnets(pmfuzz::add_package(7, "pkgA", P_FAILOVER_TYPE | P_UPCC, {1, 2, 3}));
    pmfuzz::add_package(8, "pkgB", P_MULTI_NODE | P_UPCC, {2, 3});
}

// A status callback's delivery of an entry's first value, as the store
// hands it over (the handler acknowledges and so frees it).
cl_event *status_event(uint32_t type, const char *name, const uint8_t *value, int len)
{
    auto *r = static_cast<st_request *>(hm_alloc(sizeof(st_request)));
    r->type = type;
    r->flags = ST_REQUEST_INITIAL_VALUE;
    r->name = hm_strdup(name);
    r->value = hm_alloc(size_t(len) + 1);
    if (len > 0)
        memcpy(r->value, value, size_t(len));
    r->value_size = uint32_t(len);
    return cl_create_event(CL_STATUS_EVENT, r, nullptr);
}

// A change of the named resource as the generic-resource handler makes it.
void genres_change(const char *name, int state, int value)
{
    yo *y = yo_map_create();
    yo_set_string(y, "genres_name", name);
    yo_set_int(y, "genres_status_event_state", state);
    yo_set_int(y, "genres_status_event_value", value);
    yo_set_int(y, "genres_status_event_pkg_id", -1);
    pm_genres_process_status_event(y);
    yo_delete(&y);
}

// The names of the resource maps of a list that reads.
std::vector<std::string> resource_names(yo *list)
{
    std::vector<std::string> names;
    for (cl_list2_element *e = cl_list2_first(yo_get_list(list)); e != nullptr; e = cl_list2_next(e)) {
        yo *r = static_cast<yo *>(cl_list2_element_get_data(e));
        yo *n = yo_is_map(r) ? yo_map_get(r, "genres_name") : nullptr;
        if (n != nullptr && yo_is_string(n))
            names.emplace_back(yo_string_get(n));
    }
    return names;
}

enum reader : uint8_t {
    NODE_MAP = 0,
    DETACHED_NODE = 1,
    GENERIC_RESOURCES = 2,
    SUBNET_STATUS = 3,
    GENRES_STATUS = 4,
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup();
    if (size < 1)
        return 0;
    const uint8_t *value = data + 1;
    int len = int(size - 1);
    switch (data[0]) {
    case NODE_MAP: {
        pm_package *pkg = pm_find_pkg(7);
        pm_apply_site_map(pkg, value, len);
        for (p_node *n : cf_each<p_node>(pkg->p_nodes))
            pm_set_w(n->node_info[PN_SITE], uint32_t(-1));
        break;
    }
    case DETACHED_NODE:
        if (pm_add_detached_node_value("node2", value, len) == 0)
            for (pm_package *p : cf_each<pm_package>(p_packages))
                match_detached_package(p);
        // Nothing outlives the input.
        pm_destroy_detached_packages();
        for (pm_package *p : cf_each<pm_package>(p_packages)) {
            pm_init_p_state_ver2(p);
            pm_set_w(p->p_coord_info[PC_OWNER], uint32_t(-1));
        }
        break;
    case GENERIC_RESOURCES: {
        stored_genres.assign(value, value + len);
        yo *list = pm_get_genres_yo();
        if (list != nullptr) {
            std::vector<std::string> names = resource_names(list);
            yo_delete(&list);
            for (const std::string &n : names) {
                genres_change(n.c_str(), PM_GENRES_UP, 11);
                genres_change(n.c_str(), PM_GENRES_DOWN, 0);
            }
            for (pm_package *p : cf_each<pm_package>(p_packages)) {
                pm_genres_check_package_here(p, 0, 1);
                pm_genres_check_package_here(p, 1, 3);
            }
        }
        stored_genres.clear();
        break;
    }
    case SUBNET_STATUS:
        pm_subnet_status_event(status_event(ST_SUBNET, "192.168.1.0", value, len));
        pm_subnet6_status_event(status_event(ST_SUBNET6, "fd00:1::", value, len));
        break;
    case GENRES_STATUS: {
        static const std::vector<uint8_t> fixed = fixed_genres_value();
        stored_genres = fixed;
        pm_genres_status_event(status_event(ST_GENERIC_RESOURCE, "gr_simple", value, len));
        pm_genres_status_event(status_event(ST_GENERIC_RESOURCE, "gr_ext", value, len));
        if (len > 0) {
            for (const char *name : {"gr_simple", "gr_ext"})
                if (st_create(0, ST_GENERIC_RESOURCE, name) == 0)
                    st_set_status(0, ST_GENERIC_RESOURCE, name, uint32_t(len), value, 0, nullptr);
            pm_genres_check_package_here(pm_find_pkg(7), 0, 1);
            for (const char *name : {"gr_simple", "gr_ext"})
                if (st_status_exists(0, ST_GENERIC_RESOURCE, name))
                    st_delete(0, ST_GENERIC_RESOURCE, name);
        }
        stored_genres.clear();
        break;
    }
    default: break;
    }
    return 0;
}
