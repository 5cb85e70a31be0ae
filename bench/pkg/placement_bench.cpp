// How much does the package coordinator's placement cost with 300
// failover packages on 16 nodes, one capacity each: a pass after one
// package's notification (that package refreshed, changed dependency
// results only) against a full pass (every package refreshed), and the
// build of the live model from the configuration database? Every package
// runs on its first node, so the evaluation decides nothing; a pass is the
// refresh plus the evaluation. Target: the one-package pass at most a
// tenth of the full pass.
#include <arpa/inet.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <benchmark/benchmark.h>

#include "cdb/cl_config.h"
#include "config/model/cf_globals.h"
#include "config/model/cf_list_walk.h"
#include "pe/pe.h"
#include "pkg/pm_coord.h"
#include "utils/core/cl_event.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/platform_vars.h"

namespace {

constexpr int PACKAGES = 300;
constexpr int NODES = 16;

void put(cl_config_handle *h, const std::string &path, const std::vector<unsigned char> &value)
{
    cl_config_object *co = cl_config_allocate_object();
    cl_config_set_name(co, path.c_str());
    if (!value.empty())
        cl_config_set_value(co, value.data(), int(value.size()));
    if (cl_config_create(h, co, nullptr) != 0) {
        fprintf(stderr, "cannot create %s\n", path.c_str());
        exit(1);
    }
    cl_config_destroy_object(co);
}

std::vector<unsigned char> weight(const char *text)
{
    std::vector<unsigned char> v(24, 0);
    snprintf(reinterpret_cast<char *>(v.data()) + 4, 20, "%s", text);
    return v;
}

std::vector<unsigned char> text(const std::string &s)
{
    return std::vector<unsigned char>(s.c_str(), s.c_str() + s.size() + 1);
}

// The database ($HMCONF/hxclconfig in a temporary folder) and the package
// records, once for the process; the folder goes with the process.
struct World {
    std::string dir;
    ~World()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    World()
    {
        char tmpl[] = "/tmp/placement_bench.XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            exit(1);
        dir = tmpl;
        std::string conf = dir + "/hxcluster.conf";
        FILE *f = fopen(conf.c_str(), "w");
        fprintf(f, "HMCONF=%s\n", dir.c_str());
        fclose(f);
        platform_vars_set_file_for_test(conf.c_str());
        cl_config_handle *h = nullptr;
        if (cl_config_connect_create(nullptr, &h, 0, (dir + "/hxclconfig").c_str(), nullptr) != 0 ||
            cl_config_begin_transaction(h, nullptr) != 0)
            exit(1);
        put(h, "/cluster_config", text("--- v1\ncluster_name: bench\n"));
        put(h, "/nodes", {});
        for (int n = 1; n <= NODES; n++) {
            std::string name = "node" + std::to_string(n);
            std::vector<unsigned char> rec(168, 0);
            hm_put_be32(rec.data(), uint32_t(n));
            snprintf(reinterpret_cast<char *>(rec.data()) + 8, 40, "%s", name.c_str());
            put(h, "/nodes/" + name, rec);
            put(h, "/nodes/" + name + "/capacities", {});
            put(h, "/nodes/" + name + "/capacities/mem", weight("100"));
        }
        put(h, "/pkgs", {});
        for (int i = 1; i <= PACKAGES; i++) {
            std::string p = "/pkgs/pkg" + std::to_string(i);
            put(h, p, {});
            put(h, p + "/weights", {});
            put(h, p + "/weights/mem", weight("1"));
        }
        if (cl_config_commit_transaction(h, CL_CONFIG_COMMIT_NORMAL, nullptr) != 0)
            exit(1);
        cl_config_disconnect(&h, nullptr);

        cl_event_init();
        bc_local_node_id = 1;
        cl_list_init(&p_packages);
        pm_bc_cluster = static_cast<bc_cluster *>(hm_alloc(sizeof(bc_cluster)));
        for (int i = 1; i <= PACKAGES; i++) {
            auto *conf = cf_append<bc_pkg>(pm_bc_cluster->pkgs);
            conf->pkg.pkg_id = htonl(uint32_t(i));
            snprintf(conf->pkg.pkg_name, sizeof conf->pkg.pkg_name, "pkg%d", i);
            conf->pkg.flags = htonl(P_FAILOVER_TYPE | P_SWITCHING_ENABLED);
            // Rotated node orders spread the packages over the nodes.
            for (int n = 1; n <= NODES; n++) {
                auto *pn = cf_append<bc_p_node>(conf->nodes);
                pn->node.node_id = htonl(uint32_t(n));
                pn->node.order = htonl(uint32_t((n - 1 + NODES - i % NODES) % NODES + 1));
            }
            pm_package *pkg = pm_add_package(conf);
            uint32_t first = pm_node_id_of(reinterpret_cast<p_node *>(pkg->p_nodes.first));
            for (p_node *pn : cf_each<p_node>(pkg->p_nodes)) {
                pn->owner_eval_status = 1;
                pm_set_w(pn->node_info[PN_STATE], pm_node_id_of(pn) == first ? P_RUNNING : P_NOT_OWNED);
            }
            pm_set_w(pkg->p_coord_info[PC_STATE], P_RUNNING);
            pm_set_w(pkg->p_coord_info[PC_OWNER], first);
        }
        active_coordinator = 1;
        pm_reform_state = PM_NONE;
        pm_setup_pe_handle();
        if (pm_pe_handle == nullptr)
            exit(1);
    }
};

World &world()
{
    static World w;
    return w;
}

void BM_ModelBuild(benchmark::State &state)
{
    world();
    for (auto _ : state) {
        pe_handle *h = pm_setup_pe_handle2();
        benchmark::DoNotOptimize(h);
        pe_destroy_handle(h, nullptr);
    }
}

void BM_FullPass(benchmark::State &state)
{
    world();
    for (auto _ : state)
        pm_place_all(nullptr);
}

void BM_OnePackagePass(benchmark::State &state)
{
    world();
    pm_package *pkg = pm_find_pkg(150);
    for (auto _ : state)
        pm_place_all(pkg);
}

// The refresh alone, without the evaluation: one package and all.
void BM_RefreshOne(benchmark::State &state)
{
    world();
    pm_package *pkg = pm_find_pkg(150);
    for (auto _ : state)
        pm_update_pe_handle_package_info(pkg, nullptr);
}

void BM_RefreshAll(benchmark::State &state)
{
    world();
    for (auto _ : state)
        for (pm_package *pkg : cf_each<pm_package>(p_packages))
            pm_update_pe_handle_package_info(pkg, nullptr);
}

BENCHMARK(BM_ModelBuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullPass)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OnePackagePass)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RefreshOne)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RefreshAll)->Unit(benchmark::kMicrosecond);

} // namespace
