// Package dependencies on a database written by the configuration writers
// with dependency objects added as values: the records and status entries
// loaded with the packages (location and condition from the flags, a
// dependency without a location failing the load), the package's priority
// and successor halt time-out, the per-node verdicts published here and to
// the other members (and stored by them), the dependees in maintenance,
// the health check that ends maintenance, and the environment file.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "config/model/cf_globals.h"
#include "config/model/cf_list_walk.h"
#include "daemon/support/daemon_loop.h"
#include "pe/pe_model.h"
#include "pe/pe_types.h"
#include "pkg/pm_dep.h"
#include "pkg/support/pm_world.h"
#include "statdb/statdb.h"
#include "utils/core/hm_be.h"
#include "utils/core/passthru.h"
#include "utils/support/log_capture.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"
#include "support/scratch_run.h"

namespace {

using hmtest::PmDb;
using hmtest::PmPkgSpec;
using hmtest::PmRecorder;

const std::vector<std::pair<uint32_t, uint32_t>> three = {{1, 1}, {2, 2}, {3, 3}};

// A dependency value: the package depended on, the dependency id, flags.
std::vector<uint8_t> dep_value(uint32_t pkg_id, uint32_t dep_id, uint32_t flags, size_t size = 16)
{
    std::vector<uint8_t> v(16);
    hm_put_be32(&v[0], pkg_id);
    hm_put_be32(&v[8], dep_id);
    hm_put_be32(&v[12], flags);
    v.resize(size);
    return v;
}

// A yo map of the pairs (or a list of the values), serialised with its NUL.
std::vector<uint8_t> yo_value(const std::vector<std::pair<std::string, std::string>> &pairs, bool as_list = false)
{
    yo *y = as_list ? yo_list_create() : yo_map_create();
    for (const auto &[k, v] : pairs) {
        if (as_list)
            yo_list_append(y, yo_string_create(v.c_str()));
        else
            yo_set_string(y, k.c_str(), v.c_str());
    }
    size_t len = 0;
    char *text = yo_serialize(y, &len);
    std::vector<uint8_t> out(text, text + len); // with its NUL
    hm_free(text);
    yo_delete(&y);
    return out;
}

// pkgA (7) and pkgB (8) on three nodes, pkgC (9) on node 1.
std::vector<PmPkgSpec> packages()
{
    return {{"pkgA", 7, P_FAILOVER_TYPE, three, ""},
            {"pkgB", 8, P_FAILOVER_TYPE, three, ""},
            {"pkgC", 9, P_FAILOVER_TYPE, {{1, 1}}, ""}};
}

bool put_dep(PmDb &db, const std::string &pkg, const std::string &name, const std::vector<uint8_t> &value)
{
    return db.put_raw("/pkgs/" + pkg + "/dependencies/" + name, value);
}

std::vector<uint8_t> entry(uint32_t type, const std::string &name, int *rc = nullptr)
{
    return hmtest::pm_status_entry(type, name, rc);
}

std::vector<pm_dependency *> deps_of(pm_package *pkg)
{
    std::vector<pm_dependency *> out;
    for (pm_dependency *d : cf_each<pm_dependency>(pkg->dependencies))
        out.push_back(d);
    return out;
}

struct PmDep : ::testing::Test {
    static void SetUpTestSuite() { hmtest::daemon_loop_setup(); }
    void TearDown() override
    {
        pm_set_parts(nullptr);
    }
};

TEST_F(PmDep, LocationAndConditionComeFromTheFlags)
{
    struct Row {
        uint32_t flags;
        uint32_t location;
        uint32_t condition;
        size_t size;
    } const rows[] = {
        {0x1 | 0x4, PE_DEP_LOC_SAME_NODE, PE_REQUIRED_DEPENDENCY, 16}, // 0x1 is looked at first
        {0x2, PE_DEP_LOC_ANY_NODE, PE_REQUIRED_DEPENDENCY, 16},
        {0x4 | 0x2, PE_DEP_LOC_ANY_NODE, PE_REQUIRED_DEPENDENCY, 16}, // then 0x2, before 0x4
        {0x4, PE_DEP_LOC_DIFFERENT_NODE, PE_REQUIRED_DEPENDENCY, 16},
        {0x8, PE_DEP_LOC_ALL_NODES, PE_REQUIRED_DEPENDENCY, 16},
        {0x8 | 0x10, PE_DEP_LOC_ALL_NODES, PE_EXCLUSION_DEPENDENCY, 16},
        {0x4 | 0x10, PE_DEP_LOC_DIFFERENT_NODE, PE_EXCLUSION_DEPENDENCY, 16},
        {0x10, PE_DEP_LOC_SAME_NODE, PE_REQUIRED_DEPENDENCY, 12}, // older writers: no flags word
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << r.flags << " size " << std::dec << r.size);
        PmRecorder rec;
        PmDb db(packages());
        ASSERT_TRUE(db.ok);
        ASSERT_TRUE(put_dep(db, "pkgB", "needs_a", dep_value(7, 31, r.flags, r.size)));
        ASSERT_EQ(0, pm_config());
        auto deps = deps_of(pm_find_pkg(8));
        ASSERT_EQ(1u, deps.size());
        EXPECT_STREQ("needs_a", deps[0]->name);
        EXPECT_EQ(31u, deps[0]->dependency_id);
        EXPECT_EQ(7u, deps[0]->dependee_id);
        EXPECT_EQ(1u, deps[0]->status);
        EXPECT_EQ(r.location, deps[0]->location);
        EXPECT_EQ(r.condition, deps[0]->condition);
        EXPECT_EQ(deps[0], pm_find_pkg_dependency(pm_find_pkg(8), 31));
        EXPECT_EQ(deps[0], pm_lookup_dep(&pm_find_pkg(8)->dependencies, "needs_a"));
        EXPECT_EQ(nullptr, pm_find_pkg_dependency(pm_find_pkg(8), 7));
        EXPECT_EQ(nullptr, pm_lookup_dep(&pm_find_pkg(8)->dependencies, "needs"));
        EXPECT_TRUE(st_status_exists(0, ST_PKG_DEPENDENCY, "pkgB|needs_a")) << "created empty with the record";
        EXPECT_TRUE(deps_of(pm_find_pkg(7)).empty());
    }
}

TEST_F(PmDep, ADependencyWithoutLocationOrTooShortFailsTheLoadWithItsLine)
{
    {
        PmRecorder rec;
        PmDb db(packages());
        ASSERT_TRUE(db.ok);
        ASSERT_TRUE(put_dep(db, "pkgC", "ok_dep", dep_value(7, 1, 0x1)));
        ASSERT_TRUE(put_dep(db, "pkgC", "zz_bad", dep_value(8, 2, 0x10)));
        hmtest::LogCapture log;
        EXPECT_EQ(-1, pm_config());
        EXPECT_EQ(1, log.count("Illegal DEPENDENCY_LOCATION specified for the package dependency zz_bad.\n"));
        EXPECT_EQ(1, log.count("Unable to load package dependency configuration for package pkgC.\n"));
        EXPECT_FALSE(st_status_exists(0, ST_PKG_DEPENDENCY, "pkgC|zz_bad"));
    }
    {
        // A value the light view already refuses never reaches the loader;
        // the loader refuses it on its own when called again.
        PmRecorder rec;
        PmDb db(packages());
        ASSERT_TRUE(db.ok);
        ASSERT_TRUE(put_dep(db, "pkgC", "good", dep_value(7, 1, 0x2)));
        ASSERT_EQ(0, pm_config());
        ASSERT_TRUE(put_dep(db, "pkgC", "good", dep_value(7, 1, 0x2, 8)));
        hmtest::LogCapture log;
        EXPECT_EQ(-1, pm_load_pkg_dep_config(pm_find_pkg(9)));
        EXPECT_EQ(1, log.count("Dependency good of package pkgC holds 8 bytes, too few to read.\n"));
    }
}

TEST_F(PmDep, APackageWithoutDependenciesLoadsNone)
{
    PmRecorder rec;
    PmDb db(packages());
    ASSERT_TRUE(db.ok);
    hmtest::LogCapture log;
    ASSERT_EQ(0, pm_config());
    for (uint32_t id : {7u, 8u, 9u})
        EXPECT_TRUE(deps_of(pm_find_pkg(id)).empty()) << id;
    EXPECT_EQ(3, log.count("No package dependencies specified in the configuration database.\n"));
    // Loading again empties the list first: one record, not two.
    ASSERT_TRUE(put_dep(db, "pkgA", "d", dep_value(9, 4, 0x8)));
    ASSERT_EQ(0, pm_load_pkg_dep_config(pm_find_pkg(7)));
    EXPECT_EQ(-1, pm_load_pkg_dep_config(pm_find_pkg(7))) << "its status entry exists already";
    EXPECT_EQ(1u, deps_of(pm_find_pkg(7)).size());
}

TEST_F(PmDep, PriorityAndSuccessorTimeoutOnlyFromValuesThatCarryThem)
{
    struct Row {
        uint32_t word8;
        uint32_t priority;
        int32_t succ_halt_timeout;
    } const rows[] = {{0, 0, 0}, {1, 0, 0}, {2, 12, 30}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.word8);
        PmRecorder rec;
        PmPkgSpec spec{"pkgA", 7, P_FAILOVER_TYPE, three, ""};
        spec.word8 = r.word8;
        spec.priority = 12;
        spec.succ_halt_timeout = 30;
        PmDb db({spec});
        ASSERT_TRUE(db.ok);
        ASSERT_EQ(0, pm_config());
        EXPECT_EQ(r.priority, pm_find_pkg(7)->priority);
        EXPECT_EQ(r.succ_halt_timeout, pm_find_pkg(7)->succ_halt_timeout);
    }
    // Package files write no successor time-out as all ones: none (-1).
    PmRecorder rec;
    PmDb db({{"pkgA", 7, P_FAILOVER_TYPE, three, ""}});
    ASSERT_TRUE(db.ok);
    ASSERT_EQ(0, pm_config());
    EXPECT_EQ(-1, pm_find_pkg(7)->succ_halt_timeout);
}

struct PmDepPublish : PmDep {
    void SetUp() override
    {
        ASSERT_TRUE(db.ok);
        ASSERT_TRUE(put_dep(db, "pkgB", "needs_a", dep_value(7, 5, 0x1)));
        ASSERT_EQ(0, pm_init(0, 300));
        b = pm_find_pkg(8);
        pkg_incarnation = 4;
        dep = pe_create_dependee(5, "needs_a", nullptr);
        for (auto [node, ok] : std::vector<std::pair<int32_t, int>>{{1, TRUE}, {2, FALSE}, {3, TRUE}}) {
            pe_dep_node_status *s = pe_create_dep_node_status(nullptr);
            s->node_id = node;
            s->satisfied = ok;
            cl_list_enqueue(&dep->node_status, s);
        }
    }
    void TearDown() override
    {
        pe_destroy_dependee(dep, nullptr);
        PmDep::TearDown();
    }
    PmRecorder rec;
    PmDb db{packages()};
    pm_package *b = nullptr;
    pe_dependee *dep = nullptr;
};

TEST_F(PmDepPublish, ThreeNodesMakeA92ByteEntrySentInAMessage68BytesLonger)
{
    pm_set_pkg_dep_status(b, dep);
    int rc = -1;
    std::vector<uint8_t> value = entry(ST_PKG_DEPENDENCY, "pkgB|needs_a", &rc);
    ASSERT_EQ(0, rc);
    // 20 + 3 * 24 = 92 bytes of contents in the container's frame (its
    // header and one offset word per item).
    ASSERT_EQ(0, pt_check_received(value.data(), value.size()));
    EXPECT_EQ(20u, pt_get_global_size(value.data()));
    EXPECT_EQ(24u, pt_get_item_size(value.data()));
    EXPECT_EQ(3u, pt_get_num_items(value.data()));
    EXPECT_EQ(92u + PASSTHRU_HEADER_SIZE + 3 * 4, value.size());
    auto *g = static_cast<uint8_t *>(pt_get_global(value.data()));
    const uint32_t global[] = {0, 1, 1, 4, 5};
    for (int w = 0; w < 5; w++)
        EXPECT_EQ(global[w], hm_get_be32(g + 4 * w)) << "global word " << w;
    const uint32_t items[3][6] = {{0, 1, 1, 4, 1, 1}, {0, 1, 1, 4, 2, 0}, {0, 1, 1, 4, 3, 1}};
    for (uint32_t i = 0; i < 3; i++) {
        auto *item = static_cast<uint8_t *>(pt_get_item(value.data(), i));
        for (int w = 0; w < 6; w++)
            EXPECT_EQ(items[i][w], hm_get_be32(item + 4 * w)) << "item " << i << " word " << w;
    }

    ASSERT_EQ(1u, rec.calls.sends.size());
    const hmtest::PmSent &s = rec.calls.sends[0];
    EXPECT_EQ(68u + value.size(), s.data.size());
    EXPECT_EQ(0x01u, s.flags) << "no reply wanted";
    EXPECT_TRUE(s.nodes.empty()) << "to every other member";
    pm_req r{};
    ASSERT_EQ(0, pm_req_decode(s.data.data(), s.data.size(), &r));
    EXPECT_EQ(uint32_t(UPDATE_SDB_REQ), r.op);
    EXPECT_EQ(1u, r.sub_op);
    EXPECT_EQ(8u, r.package_id);
    EXPECT_EQ(4u, r.incarnation);
    EXPECT_EQ(value.size(), r.attach_length);
    EXPECT_EQ(68u, r.attach_offset);
    EXPECT_EQ(value, std::vector<uint8_t>(s.data.begin() + 68, s.data.end()));

    // A member stores what it receives as its own entry.
    ASSERT_EQ(0, st_delete(0, ST_PKG_DEPENDENCY, "pkgB|needs_a"));
    hmtest::pm_set_members({{1, 1}, {2, 1}, {3, 1}});
    pm_event_handler(hmtest::pm_msg_event(2, false, s.data));
    EXPECT_EQ(value, entry(ST_PKG_DEPENDENCY, "pkgB|needs_a", &rc));
    EXPECT_EQ(0, rc);
}

TEST_F(PmDepPublish, NoOtherMemberIsNoErrorAndAReformationIsLogged)
{
    struct Row {
        int send_rc;
        int lines;
    } const rows[] = {{EAGAIN, 0}, {ECONNABORTED, 1}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.send_rc);
        rec.calls.sends.clear();
        rec.calls.send_rc = row.send_rc;
        hmtest::LogCapture log;
        pm_set_pkg_dep_status(b, dep);
        EXPECT_EQ(1u, rec.calls.sends.size());
        EXPECT_EQ(row.lines, log.count("pm_check_comm_send: Reconfig error of 103.\n"));
        EXPECT_EQ(0, log.count("Message send failed"));
        EXPECT_EQ(3u, pt_get_num_items(entry(ST_PKG_DEPENDENCY, "pkgB|needs_a").data())) << "stored here all the same";
    }
}

TEST_F(PmDepPublish, EntriesAreCreatedAndDeletedForEveryRecordGoingOnAfterAFailure)
{
    ASSERT_TRUE(st_status_exists(0, ST_PKG_DEPENDENCY, "pkgB|needs_a"));
    pm_add_dependency(b, 6, "needs_c", PE_DEP_LOC_ANY_NODE, 9, PE_REQUIRED_DEPENDENCY);
    hmtest::LogCapture log;
    // The first record's entry exists: created once only, the second still is.
    EXPECT_EQ(-1, pm_create_dep_sdb_entries(b));
    EXPECT_EQ(1, log.count("pm_create_dep_sdb_entries: create entry needs_c pkgB\n"));
    EXPECT_EQ(1, log.count("Could not create status entry for dependency needs_a. of package pkgB\n"));
    EXPECT_TRUE(st_status_exists(0, ST_PKG_DEPENDENCY, "pkgB|needs_c"));
    EXPECT_EQ(0, pm_delete_dep_sdb_entries(b));
    EXPECT_FALSE(st_status_exists(0, ST_PKG_DEPENDENCY, "pkgB|needs_a"));
    EXPECT_FALSE(st_status_exists(0, ST_PKG_DEPENDENCY, "pkgB|needs_c"));
    EXPECT_EQ(-1, pm_delete_dep_sdb_entries(b));
    EXPECT_EQ(1, log.count("Could not delete status entry for dependency needs_c. of package pkgB\n"));
    EXPECT_EQ(0, pm_create_dep_sdb_entries(b));
    EXPECT_TRUE(st_status_exists(0, ST_PKG_DEPENDENCY, "pkgB|needs_a"));
    pm_dependency *c = pm_lookup_dep(&b->dependencies, "needs_c");
    ASSERT_NE(nullptr, c);
    cl_list_remove(&b->dependencies, c);
    pm_del_pkg_dep_elem(c);
    pm_del_pkg_dep_elem(nullptr);
    EXPECT_EQ(1u, deps_of(b).size());
}

TEST_F(PmDep, DependeesInMaintenanceAreCountedAndNamed)
{
    PmRecorder rec;
    PmDb db(packages());
    ASSERT_TRUE(db.ok);
    ASSERT_TRUE(put_dep(db, "pkgC", "d1", dep_value(7, 1, 0x1)));
    ASSERT_TRUE(put_dep(db, "pkgC", "d2", dep_value(8, 2, 0x4)));
    ASSERT_TRUE(put_dep(db, "pkgC", "d3", dep_value(77, 3, 0x2))) << "a package that is not configured";
    ASSERT_EQ(0, pm_config());
    pm_package *a = pm_find_pkg(7), *b = pm_find_pkg(8), *c = pm_find_pkg(9);
    struct Row {
        bool a_maint, b_maint;
        int count;
        const char *names;
    } const rows[] = {{false, false, 0, ""}, {true, false, 1, "pkgA"}, {false, true, 1, "pkgB"}, {true, true, 2, "pkgA, pkgB"}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.names);
        hmtest::pm_set_node_state(a, 2, P_RUNNING, P_NODE_ENABLED | (r.a_maint ? P_NODE_MAINTENANCE : 0));
        hmtest::pm_set_node_state(b, 3, P_RUNNING, P_NODE_ENABLED | (r.b_maint ? P_NODE_MAINTENANCE : 0));
        std::string names;
        hmtest::LogCapture log;
        EXPECT_EQ(r.count, pm_check_pkg_dependencies_in_maintenance(c, &names));
        EXPECT_EQ(r.names, names);
        EXPECT_EQ(r.a_maint ? 1 : 0, log.count("pm_check_pkg_dependencies_in_maintenance: pkgA pkg is maintenance \n"));
        EXPECT_EQ(r.count, pm_check_pkg_dependencies_in_maintenance(c, nullptr)) << "no buffer";
    }
    hmtest::LogCapture log;
    EXPECT_EQ(0, pm_check_pkg_dependencies_in_maintenance(a, nullptr));
    EXPECT_EQ(1, log.count("No package dependencies specified in the configuration database\n"));
}

TEST_F(PmDep, HealthIsTheOwnerEvaluationAndTheServices)
{
    PmRecorder rec;
    PmDb db(packages());
    ASSERT_TRUE(db.ok);
    ASSERT_EQ(0, pm_config());
    pm_package *a = pm_find_pkg(7);
    auto *svc = cf_append<bc_p_service>(a->p_config->services);
    snprintf(svc->service.service_name, sizeof svc->service.service_name, "%s", "web");
    // Switching disabled here does not count; maintenance is overridden.
    a->p_local_flags = P_NODE_MAINTENANCE;
    EXPECT_EQ(0, pm_part_check_pkg_health(a)) << "the service has no status entry";
    ASSERT_EQ(0, st_create(0, ST_SERVICE, "web"));
    EXPECT_EQ(1, pm_part_check_pkg_health(a));
    pm_parts table = pm_default_parts;
    table.pm_check_subnet_status = [](pm_package *) { return 0; };
    pm_set_parts(&table);
    EXPECT_EQ(0, pm_part_check_pkg_health(a)) << "a subnet is down";
    pm_set_parts(nullptr);
    // A package that is not configured on this node.
    bc_local_node_id = 2;
    EXPECT_EQ(0, pm_part_check_pkg_health(pm_find_pkg(9)));
    bc_local_node_id = 1;
}

// ---- the environment file

struct PmPkgEnv : PmDep {
    void SetUp() override
    {
        ASSERT_TRUE(scratch.ok());
        db = std::make_unique<PmDb>(packages(), std::map<std::string, std::string>{{"HMRUN", run}});
        ASSERT_TRUE(db->ok);
    }
    void TearDown() override
    {
        db.reset();
        PmDep::TearDown();
    }
    std::vector<std::string> files() const
    {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto &e : std::filesystem::recursive_directory_iterator(run, ec))
            if (e.is_regular_file())
                out.push_back(e.path().string());
        return out;
    }
    PmRecorder rec;
    hmtest::ScratchRun scratch{"pm_pkgenv_"};
    const std::string run = scratch.dir();
    std::unique_ptr<PmDb> db;
};

TEST_F(PmPkgEnv, TheFileHoldsTheTextAsGivenWithMode0644)
{
    const std::string text = "HM_X=\"a b\"\nHM_Y=2\n";
    ASSERT_EQ(0, pm_write_pkg_env_file("pkgA", text));
    std::string path = run + "/pkgenv/pkgA.env";
    std::ifstream in(path, std::ios::binary);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(text, got.str());
    struct stat st {};
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);
    // Written again: replaced whole.
    ASSERT_EQ(0, pm_write_pkg_env_file("pkgA", "HM_Z=1\n"));
    std::ifstream again(path, std::ios::binary);
    std::stringstream second;
    second << again.rdbuf();
    EXPECT_EQ("HM_Z=1\n", second.str());
}

TEST_F(PmPkgEnv, ANameThatCouldLeaveTheDirectoryWritesNothing)
{
    for (const char *name : {"../x", "a/b", "..", "x..", "/etc/passwd", ""}) {
        SCOPED_TRACE(name);
        hmtest::LogCapture log;
        EXPECT_EQ(-1, pm_write_pkg_env_file(name, "HM_X=1\n"));
        EXPECT_EQ(-1, pm_write_pkg_env_info(name));
        EXPECT_EQ(2, log.count("cannot name an environment file; none is written.\n"));
    }
    EXPECT_TRUE(files().empty());
    EXPECT_FALSE(std::filesystem::exists(run + "/x.env"));
}

TEST_F(PmPkgEnv, AFileOnlyWhenTheAttributeMapAndItsPrefixesExist)
{
    // pkgA: no attribute map.
    hmtest::LogCapture log;
    EXPECT_EQ(0, pm_write_pkg_env_info("pkgA"));
    EXPECT_EQ(0, log.count("pathname:"));
    // pkgB: a map, no prefixes.
    ASSERT_TRUE(db->put_raw("/pkgs/pkgB/config", yo_value({{"service_name", "web"}})));
    EXPECT_EQ(0, pm_write_pkg_env_info("pkgB"));
    EXPECT_EQ(1, log.count("pathname: /pkgs/pkgB/prefixes \n"));
    // pkgC: a value that is no map.
    std::vector<uint8_t> list = yo_value({{"", "1"}, {"", "2"}}, true);
    ASSERT_TRUE(db->put_raw("/pkgs/pkgC/config", list));
    EXPECT_EQ(-1, pm_write_pkg_env_info("pkgC"));
    EXPECT_EQ(1, log.count("The value of /pkgs/pkgC/config (" + std::to_string(list.size()) + " bytes) is no map.\n"));
    EXPECT_TRUE(files().empty());
    // Both maps: the converter's text, with the prefix, in pkgB's file.
    ASSERT_TRUE(db->put_raw("/pkgs/pkgB/prefixes", yo_value({{"service_name", "HM_"}})));
    EXPECT_EQ(0, pm_write_pkg_env_info("pkgB"));
    EXPECT_EQ(0, log.count("Couldn't get package environment"));
    ASSERT_EQ(std::vector<std::string>{run + "/pkgenv/pkgB.env"}, files());
    std::ifstream in(run + "/pkgenv/pkgB.env", std::ios::binary);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_NE(std::string::npos, got.str().find("HM_SERVICE_NAME")) << got.str();
    EXPECT_NE(std::string::npos, got.str().find("web")) << got.str();
}

} // namespace
