// Package changes in configuration transactions, delivered as the
// database delivers them (one CL_CONFIG_EVENT per phase on "Package
// manager Main"): packages added with their status entries, deleted,
// changed and rolled back; the vetoes of the prepare; the rules that a
// live package's state puts on each change; the events parked meanwhile.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "cdb/cdb_callback.h"
#include "cdb/cdb_event.h"
#include "cdb/cdb_object.h"
#include "config/model/cf_list_walk.h"
#include "daemon/support/daemon_loop.h"
#include "pe/pe_model.h"
#include "pe/support/pe_compare.h"
#include "pkg/pm_coord.h"
#include "pkg/pm_online.h"
#include "pkg/support/pm_world.h"
#include "statdb/statdb.h"
#include "utils/core/cl_event.h"
#include "utils/core/hm_be.h"
#include "utils/support/log_capture.h"

namespace {

const std::vector<std::pair<uint32_t, uint32_t>> three = {{1, 1}, {2, 2}, {3, 3}};

std::vector<uint8_t> words(std::initializer_list<uint32_t> ws, size_t size)
{
    std::vector<uint8_t> v(size);
    size_t at = 0;
    for (uint32_t w : ws) {
        hm_put_be32(&v[at], w);
        at += 4;
    }
    return v;
}

std::vector<uint8_t> pkg_value(uint32_t id, const std::string &name, uint32_t flags, const std::string &run = "",
                               size_t size = PM_PKG_VALUE_SIZE)
{
    std::vector<uint8_t> v(PM_PKG_VALUE_SIZE);
    hm_put_be32(&v[0], id);
    memcpy(&v[12], name.data(), std::min<size_t>(name.size(), 43));
    hm_put_be32(&v[56], flags);
    memcpy(&v[60], run.data(), std::min<size_t>(run.size(), 1023));
    hm_put_be32(&v[2120], 0xFFFFFFFFu);
    v.resize(size);
    return v;
}
std::vector<uint8_t> node_value(uint32_t node, uint32_t order) { return words({node, 0, order}, 12); }
std::vector<uint8_t> service_value(uint32_t id, const std::string &name)
{
    std::vector<uint8_t> v = words({id}, 56);
    memcpy(&v[4], name.data(), name.size());
    return v;
}
std::vector<uint8_t> subnet_value(uint32_t addr, uint32_t interconnect) { return words({addr, interconnect, 0, 1}, 16); }
std::vector<uint8_t> dep_value(uint32_t pkg_id, uint32_t dep_id, uint32_t flags)
{
    return words({pkg_id, 0, dep_id, flags}, 16);
}
std::vector<uint8_t> criteria_value(uint8_t id)
{
    std::vector<uint8_t> v(296);
    v[0] = id;
    return v;
}

// One operation: kind (CDB_CONF_OP_*), object path and value, and for
// link and unlink the linking object.
// One operation: path is the package's object; for link and unlink,
// source is the object it links to.
struct Op {
    uint32_t kind;
    std::string path;
    std::vector<uint8_t> value = {};
    std::string source = "";
    std::vector<uint8_t> source_value = {};
};
Op create(const std::string &p, std::vector<uint8_t> v) { return {CDB_CONF_OP_CREATE, p, std::move(v)}; }
Op remove(const std::string &p, std::vector<uint8_t> v = {}) { return {CDB_CONF_OP_DELETE, p, std::move(v)}; }
Op update(const std::string &p, std::vector<uint8_t> v) { return {CDB_CONF_OP_UPDATE, p, std::move(v)}; }

cl_config_object *object(const std::string &path, const std::vector<uint8_t> &value)
{
    cl_config_object *o = cl_config_allocate_object();
    cl_config_set_name(o, path.c_str());
    if (!value.empty())
        cl_config_set_value(o, value.data(), int(value.size()));
    return o;
}

// Delivers one phase with these operations; the answer the package
// manager gave (-1 when it gave none).
int deliver(uint32_t phase, const std::vector<Op> &ops = {})
{
    cdb_callback_event_data data{};
    data.phase = phase;
    cl_list_init(&data.ops);
    std::vector<cl_config_object *> objs;
    for (const Op &op : ops) {
        auto *c = static_cast<cdb_conf_op *>(cl_list_add(&data.ops, sizeof(cdb_conf_op)));
        c->kind = op.kind;
        c->obj = object(op.path, op.value);
        objs.push_back(c->obj);
        if (!op.source.empty()) {
            c->obj2 = object(op.source, op.source_value);
            objs.push_back(c->obj2);
        }
        // The database hands a link over as {target, source}: the row's
        // package object links to the row's other object.
        if ((op.kind == CDB_CONF_OP_LINK || op.kind == CDB_CONF_OP_UNLINK) && c->obj2 != nullptr)
            std::swap(c->obj, c->obj2);
    }
    cl_config_event ev{};
    ev.data = &data;
    ev.result = -1;
    ev.completion_queue = cl_create_event_queue("test completion", nullptr, CL_EVENT_QUEUE_LOW_PRIORITY);
    pm_event_handler(cl_create_event(CL_CONFIG_EVENT, &ev, [](void *) {})); // the event is the test's
    int answered = 0;
    while (cl_event *e = cl_first_event(ev.completion_queue)) {
        cl_remove_event(ev.completion_queue, e);
        cl_set_event(e, nullptr, nullptr);
        cl_delete_event(e);
        answered++;
    }
    cl_delete_event_queue(ev.completion_queue);
    for (cl_config_object *o : objs)
        cl_config_destroy_object(o);
    cl_list_delete_deep(&data.ops);
    return answered == 1 ? ev.result : -1;
}
int prepare(const std::vector<Op> &ops) { return deliver(CDB_PHASE_PREPARE, ops); }
int commit() { return deliver(CDB_PHASE_COMMIT); }
int rollback() { return deliver(CDB_PHASE_ROLLBACK); }

std::vector<std::string> package_names()
{
    std::vector<std::string> out;
    for (pm_package *p : cf_each<pm_package>(p_packages))
        out.push_back(pm_pkg_name(p));
    return out;
}

bool has_entry(uint32_t type, const std::string &name) { return st_status_exists(0, type, name.c_str()) == 1; }

struct PmOnline : ::testing::Test {
    static void SetUpTestSuite() { hmtest::daemon_loop_setup(); }
    void SetUp() override
    {
        ASSERT_TRUE(db.ok);
        ASSERT_EQ(0, pm_init(0, 300));
        a = pm_find_pkg(7);
        b = pm_find_pkg(8);
        c = pm_find_pkg(9);
    }
    void TearDown() override
    {
        active_coordinator = 0;
        p_unlimited_config = 0;
    }
    // pkgA running on node 1 as the coordinator and its owner see it.
    void run_a(uint32_t state = P_RUNNING)
    {
        hmtest::pm_make_coordinator();
        hmtest::pm_set_members({{1, 1}, {2, 1}, {3, 1}});
        hmtest::pm_set_global_state(a, state, 1);
        pm_set_w(a->p_owner_info[PO_STATE], state);
        pm_set_w(a->p_owner_info[PO_OWNER], 1);
    }
    hmtest::PmRecorder rec;
    hmtest::PmPartsRecorder parts;
    hmtest::LogCapture log;
    hmtest::PmDb db{{{"pkgA", 7, P_FAILOVER_TYPE, three, ""},
                     {"pkgB", 8, P_FAILOVER_TYPE, three, ""},
                     {"pkgC", 9, P_FAILOVER_TYPE, three, ""}}};
    pm_package *a = nullptr, *b = nullptr, *c = nullptr;
};

// ---- delivered transactions

TEST_F(PmOnline, AddedPackageHasItsEntriesAfterCommitAndNoneAfterItsDeletion)
{
    ASSERT_EQ(0, prepare({create("/pkgs/pkgN", pkg_value(20, "pkgN", P_FAILOVER_TYPE | P_SWITCHING_ENABLED)),
                          create("/pkgs/pkgN/nodes/node2", node_value(2, 1)),
                          create("/pkgs/pkgN/nodes/node1", node_value(1, 2)),
                          create("/pkgs/pkgN/dependencies/onA", dep_value(7, 4, 0x1))}));
    EXPECT_EQ(nullptr, pm_find_pkg(20)) << "nothing live before the commit";
    EXPECT_FALSE(has_entry(ST_PACKAGE, "pkgN"));
    EXPECT_EQ(uint32_t(PM_CONFIG_BUSY), pm_config_state);
    ASSERT_EQ(0, commit());
    EXPECT_EQ(uint32_t(PM_CONFIG_NONE), pm_config_state);
    pm_package *n = pm_find_pkg(20);
    ASSERT_NE(nullptr, n);
    EXPECT_EQ((std::vector<std::string>{"pkgA", "pkgB", "pkgC", "pkgN"}), package_names());
    EXPECT_TRUE(has_entry(ST_PACKAGE, "pkgN"));
    EXPECT_TRUE(has_entry(ST_PKG_DEPENDENCY, "pkgN|onA"));
    EXPECT_EQ(0u, pm_w(n->p_coord_info[PC_GLOBAL_FLAGS]) & P_SWITCHING_ENABLED) << "a new failover package starts disabled";
    ASSERT_EQ(2, n->p_nodes.count);
    EXPECT_EQ(2u, pm_node_id_of(reinterpret_cast<p_node *>(n->p_nodes.first))) << "sorted by configured order";
    EXPECT_EQ(P_NODE_ENABLED, pm_w(pm_find_node(n, 1)->node_info[PN_LOCAL_FLAGS]));

    ASSERT_EQ(0, prepare({remove("/pkgs/pkgN")}));
    EXPECT_EQ(nullptr, pm_find_pkg(20)) << "out of the list from the prepare on";
    ASSERT_EQ(0, commit());
    EXPECT_EQ(nullptr, pm_find_pkg(20));
    EXPECT_FALSE(has_entry(ST_PACKAGE, "pkgN"));
    EXPECT_FALSE(has_entry(ST_PKG_DEPENDENCY, "pkgN|onA"));
}

// A package by id is what the list holds at every step of a transaction:
// looked up before each change (so that an index of the list exists) and
// after it, for every id in use and for ids of none.
TEST_F(PmOnline, PackagesByIdFollowEveryChangeOfTheList)
{
    auto by_walk = [](uint32_t id) -> pm_package * {
        for (pm_package *p : cf_each<pm_package>(p_packages))
            if (p->id == id)
                return p;
        return nullptr;
    };
    auto expect_all = [&](const char *step) {
        for (uint32_t id : {7u, 8u, 9u, 20u, 21u, 0u, 0xffffffffu})
            EXPECT_EQ(by_walk(id), pm_find_pkg(id)) << step << ": package id " << id;
    };
    const struct {
        const char *step;
        std::vector<Op> ops;
        bool keep;
    } steps[] = {
        {"a package added at the end", {create("/pkgs/pkgN", pkg_value(20, "pkgN", P_FAILOVER_TYPE))}, true},
        {"one from the middle deleted", {remove("/pkgs/pkgB")}, true},
        {"a deletion rolled back", {remove("/pkgs/pkgA")}, false},
        {"the last deleted and another added", {remove("/pkgs/pkgN"), create("/pkgs/pkgM", pkg_value(21, "pkgM", P_FAILOVER_TYPE))}, true},
        {"an addition rolled back", {create("/pkgs/pkgN", pkg_value(20, "pkgN", P_FAILOVER_TYPE))}, false},
    };
    for (const auto &st : steps) {
        expect_all("before");
        ASSERT_EQ(0, prepare(st.ops)) << st.step;
        expect_all(st.step);
        ASSERT_EQ(0, st.keep ? commit() : rollback()) << st.step;
        expect_all(st.step);
    }
    EXPECT_EQ((std::vector<std::string>{"pkgC", "pkgA", "pkgM"}), package_names());
    ASSERT_NE(nullptr, pm_find_pkg(21));
    EXPECT_STREQ("pkgM", pm_pkg_name(pm_find_pkg(21)));
}

TEST_F(PmOnline, RollbackRestoresEverythingAndADeletedPackageComesLast)
{
    ASSERT_EQ(0, prepare({create("/pkgs/pkgA/services/s1", service_value(1, "s1")),
                          remove("/pkgs/pkgA/nodes/node3", node_value(3, 3)), remove("/pkgs/pkgB"),
                          create("/pkgs/pkgN", pkg_value(20, "pkgN", P_FAILOVER_TYPE))}));
    EXPECT_EQ(uint32_t(P_CONFIG_BUSY), a->p_config_state);
    EXPECT_EQ((std::vector<std::string>{"pkgA", "pkgC"}), package_names());
    ASSERT_EQ(0, rollback());
    EXPECT_EQ((std::vector<std::string>{"pkgA", "pkgC", "pkgB"}), package_names());
    EXPECT_EQ(uint32_t(P_CONFIG_NONE), a->p_config_state);
    EXPECT_EQ(uint32_t(P_CONFIG_NONE), b->p_config_state);
    EXPECT_EQ(0, a->p_config->services.count);
    EXPECT_EQ(3, a->p_nodes.count);
    EXPECT_EQ(3, a->p_config->nodes.count);
    EXPECT_EQ(nullptr, pm_find_pkg(20));
    EXPECT_TRUE(has_entry(ST_PACKAGE, "pkgB"));
    EXPECT_EQ(nullptr, pm_config_current_trans());
}

TEST_F(PmOnline, ModifiedPackageTakesItsCopyAtCommit)
{
    ASSERT_EQ(0, prepare({create("/pkgs/pkgA/services/s1", service_value(1, "s1")),
                          remove("/pkgs/pkgA/nodes/node3", node_value(3, 3)),
                          update("/pkgs/pkgA/nodes/node2", node_value(2, 9)),
                          create("/pkgs/pkgA/dependencies/onC", dep_value(9, 2, 0x2))}));
    EXPECT_EQ(0, a->p_config->services.count) << "the live record is untouched until commit";
    ASSERT_EQ(0, commit());
    EXPECT_EQ(a, pm_find_pkg(7)) << "the live record stays, its contents change";
    EXPECT_EQ(1, a->p_config->services.count);
    EXPECT_EQ(2, a->p_nodes.count);
    EXPECT_EQ(9u, pm_find_node(a, 2)->order);
    EXPECT_TRUE(has_entry(ST_PKG_DEPENDENCY, "pkgA|onC"));
    EXPECT_EQ(uint32_t(P_CONFIG_NONE), a->p_config_state);
}

TEST_F(PmOnline, CreateAndDeleteOfOnePackageIsRefusedAndNothingStays)
{
    EXPECT_EQ(22, prepare({create("/pkgs/pkgN", pkg_value(20, "pkgN", P_FAILOVER_TYPE)), remove("/pkgs/pkgN")}));
    EXPECT_EQ(1, log.count("Prepare - Attempt to delete an invalid subcomponent type."));
    ASSERT_EQ(0, rollback());
    EXPECT_EQ((std::vector<std::string>{"pkgA", "pkgB", "pkgC"}), package_names());
    EXPECT_FALSE(has_entry(ST_PACKAGE, "pkgN"));
}

TEST_F(PmOnline, OperationsBelowAPackageTheTransactionDeletesAreIgnored)
{
    ASSERT_EQ(0, prepare({remove("/pkgs/pkgB"), create("/pkgs/pkgB/services/s9", service_value(9, "s9")),
                          remove("/pkgs/pkgB/nodes/node1", node_value(1, 1))}));
    ASSERT_EQ(0, commit());
    EXPECT_EQ(nullptr, pm_find_pkg(8));
    EXPECT_FALSE(has_entry(ST_PACKAGE, "pkgB"));
    // A change to a package before its deletion in the same transaction.
    ASSERT_EQ(0, prepare({create("/pkgs/pkgC/services/s2", service_value(2, "s2")), remove("/pkgs/pkgC")}));
    ASSERT_EQ(0, rollback());
    EXPECT_EQ((std::vector<std::string>{"pkgA", "pkgC"}), package_names());
    EXPECT_EQ(0, c->p_config->services.count);
    EXPECT_EQ(uint32_t(P_CONFIG_NONE), c->p_config_state);
}

// ---- vetoes

struct VetoRow {
    const char *what;
    std::function<void(PmOnline &)> setup;
    std::vector<Op> ops;
    int vote;
};

std::vector<VetoRow> veto_rows()
{
    auto fill_to_300 = [](PmOnline &) {
        for (uint32_t i = 0; i < 297; i++)
            hmtest::pm_test_package(100 + i, "f" + std::to_string(i), P_FAILOVER_TYPE, {{1, 1}});
    };
    auto s1_in_a = [](PmOnline &) {
        ASSERT_EQ(0, prepare({create("/pkgs/pkgA/services/s1", service_value(1, "s1"))}));
        ASSERT_EQ(0, commit());
    };
    auto res_with_criteria = [](PmOnline &t) {
        ASSERT_TRUE(t.db.put_raw("/pkgs/pkgA/resources/resource1", words({5, 30, 0}, 12)));
        ASSERT_EQ(0, prepare({create("/pkgs/pkgA/resources/resource1", words({5, 30, 0}, 12)),
                              create("/pkgs/pkgA/resources/resource1/criteria/c3", criteria_value(3))}));
        ASSERT_EQ(0, commit());
    };
    auto none = [](PmOnline &) {};
    const std::string name40(40, 'n'), name39(39, 'n');
    return {
        {"300 packages plus one", fill_to_300, {create("/pkgs/pkgN", pkg_value(20, "pkgN", 0))}, 22},
        {"300 plus one minus one", fill_to_300, {create("/pkgs/pkgN", pkg_value(20, "pkgN", 0)), remove("/pkgs/pkgC")}, 0},
        {"300 plus one, unlimited",
         [fill_to_300](PmOnline &t) {
             fill_to_300(t);
             p_unlimited_config = 1;
         },
         {create("/pkgs/pkgN", pkg_value(20, "pkgN", 0))},
         0},
        {"a service created twice",
         none,
         {create("/pkgs/pkgA/services/s1", service_value(1, "s1")),
          create("/pkgs/pkgB/services/s1", service_value(2, "s1"))},
         17},
        {"a service another package has", s1_in_a, {create("/pkgs/pkgB/services/s1", service_value(2, "s1"))}, 17},
        {"s1 moved from A to B",
         s1_in_a,
         {remove("/pkgs/pkgA/services/s1", service_value(1, "s1")),
          create("/pkgs/pkgB/services/s1", service_value(2, "s1"))},
         0},
        {"interconnect subnet added to a running package",
         [](PmOnline &t) { t.run_a(); },
         {create("/pkgs/pkgA/subnets/10.0.0.0", subnet_value(0x0a000000, 1))},
         22},
        {"plain subnet added to a running package",
         [](PmOnline &t) { t.run_a(); },
         {create("/pkgs/pkgA/subnets/10.0.0.0", subnet_value(0x0a000000, 0))},
         0},
        {"a prepare during a reformation",
         [](PmOnline &) { pm_reform_state = PM_NONE + 1; },
         {create("/pkgs/pkgA/services/s1", service_value(1, "s1"))},
         16},
        {"in maintenance and not down",
         [](PmOnline &t) {
             t.run_a();
             hmtest::pm_set_node_state(t.a, 1, P_RUNNING, P_NODE_ENABLED | P_NODE_MAINTENANCE);
         },
         {create("/pkgs/pkgA/services/s1", service_value(1, "s1"))},
         16},
        {"a 40-character name", none, {create("/pkgs/" + name40, pkg_value(20, name40, 0))}, 22},
        {"a 39-character name", none, {create("/pkgs/" + name39, pkg_value(20, name39, 0))}, 0},
        {"a resource deleted before its criteria",
         res_with_criteria,
         {remove("/pkgs/pkgA/resources/resource1", words({5, 30, 0}, 12)),
          remove("/pkgs/pkgA/resources/resource1/criteria/c3", criteria_value(3))},
         22},
        {"criteria deleted, then the resource",
         res_with_criteria,
         {remove("/pkgs/pkgA/resources/resource1/criteria/c3", criteria_value(3)),
          remove("/pkgs/pkgA/resources/resource1", words({5, 30, 0}, 12))},
         0},
        {"a 2000-byte package value", none, {create("/pkgs/pkgN", pkg_value(20, "pkgN", 0, "", 2000))}, 22},
        {"a 2000-byte value updating a package", none, {update("/pkgs/pkgA", pkg_value(7, "pkgA", 0, "", 2000))}, 22},
        {"a package value naming another package", none, {create("/pkgs/pkgN", pkg_value(20, "pkgM", 0))}, 22},
        {"a service value shorter than its layout",
         none,
         {create("/pkgs/pkgA/services/s1", std::vector<uint8_t>(20, 1))},
         22},
        {"a dependency without a location",
         none,
         {create("/pkgs/pkgA/dependencies/d", dep_value(8, 1, 0x10))},
         22},
        {"a second node object with a node id the package has",
         none,
         {create("/pkgs/pkgA/nodes/again", node_value(1, 4))},
         22},
        {"one dependency created twice",
         none,
         {create("/pkgs/pkgN", pkg_value(20, "pkgN", 0)), create("/pkgs/pkgN/dependencies/d", dep_value(7, 1, 0x1)),
          create("/pkgs/pkgN/dependencies/d", dep_value(7, 1, 0x1))},
         22},
        {"a package object created twice", none,
         {create("/pkgs/pkgN", pkg_value(20, "pkgN", 0)), create("/pkgs/pkgN", pkg_value(20, "pkgN", 0))}, 22},
        {"a package value of an unknown type", none, {create("/pkgs/pkgN", pkg_value(20, "pkgN", 0x200))}, 22},
        {"a path of no known object", none, {create("/pkgs/pkgA/bogus", {1})}, 22},
        {"a child of a package that does not exist",
         none,
         {create("/pkgs/pkgZ/services/s1", service_value(1, "s1"))},
         22},
    };
}

void PrintTo(const VetoRow &r, std::ostream *os) { *os << r.what; }

struct PmOnlineVeto : PmOnline, ::testing::WithParamInterface<VetoRow> {};

TEST_P(PmOnlineVeto, VotesAndLeavesEverythingAsItWas)
{
    const VetoRow &r = GetParam();
    SCOPED_TRACE(r.what);
    r.setup(*this);
    EXPECT_EQ(r.vote, prepare(r.ops));
    EXPECT_EQ(0, rollback());
    pm_reform_state = PM_NONE;
    EXPECT_EQ(uint32_t(PM_CONFIG_NONE), pm_config_state);
    EXPECT_EQ(uint32_t(P_CONFIG_NONE), a->p_config_state);
    EXPECT_EQ(nullptr, pm_find_pkg(20));
}

INSTANTIATE_TEST_SUITE_P(Rows, PmOnlineVeto, ::testing::ValuesIn(veto_rows()),
                         [](const ::testing::TestParamInfo<VetoRow> &i) { return "row" + std::to_string(i.index); });

TEST_F(PmOnline, DependencyWithoutLocationLogsItsLineAndStopsNothing)
{
    EXPECT_EQ(22, prepare({create("/pkgs/pkgA/dependencies/d", dep_value(8, 1, 0x10))}));
    EXPECT_EQ(1, log.count("Illegal DEPENDENCY_LOCATION specified for the package dependency"));
    EXPECT_EQ(0, rollback());
    EXPECT_EQ(0, a->dependencies.count);
}

// Object paths by component: packages whose names hold the words of
// other object kinds stay packages.
TEST_F(PmOnline, PathsAreClassifiedByComponent)
{
    struct Row {
        const char *path;
        int rc;
        uint32_t type;
    } rows[] = {
        {"/pkgs", 0, PM_OBJ_ABSTRACT},
        {"/pkgs/capacitiesX", 0, PM_OBJ_PACKAGE},
        {"/pkgs/capacities", 0, PM_OBJ_PACKAGE},
        {"/pkgs/nodes1", 0, PM_OBJ_PACKAGE},
        {"/pkgs/configX", 0, PM_OBJ_PACKAGE},
        {"/pkgs/nodes", 0, PM_OBJ_PACKAGE},
        {"/pkgs/nodes/nodes", 0, PM_OBJ_ABSTRACT},
        {"/pkgs/configX/nodes/node1", 0, PM_OBJ_NODE},
        {"/pkgs/P/config", 0, PM_OBJ_ATTRIBUTES},
        {"/pkgs/P/environment", 0, PM_OBJ_ENVIRONMENT},
        {"/pkgs/P/prefixes", 0, PM_OBJ_ABSTRACT},
        {"/pkgs/P/script_log_file", 0, PM_OBJ_SCRIPT_LOG},
        {"/pkgs/P/subnets", 0, PM_OBJ_SUBNET},
        {"/pkgs/P/subnets/10.1.0.0", 0, PM_OBJ_SUBNET},
        {"/pkgs/P/subnet6s/fe80::", 0, PM_OBJ_SUBNET6},
        {"/pkgs/P/services/criteria", 0, PM_OBJ_SERVICE},
        {"/pkgs/P/resources/r1", 0, PM_OBJ_RESOURCE},
        {"/pkgs/P/resources/r1/criteria", 0, PM_OBJ_ABSTRACT},
        {"/pkgs/P/resources/r1/criteria/c1", 0, PM_OBJ_CRITERIA},
        {"/pkgs/P/dependencies/d", 0, PM_OBJ_DEPENDENCY},
        {"/pkgs/P/dependencies/d/condition", 0, PM_OBJ_DEP_CONDITION},
        {"/pkgs/P/weights/w", 0, PM_OBJ_WEIGHT},
        {"/pkgs/P/storage_groups/g", 0, PM_OBJ_STORAGE_GROUP},
        {"/pkgs/P/acps/x", 0, PM_OBJ_ACL},
        {"/nodes/node1/capacities/cpu", 0, PM_OBJ_CAPACITY},
        {"/cluster/weight_defaults/cpu", 0, PM_OBJ_WEIGHT_DEFAULT},
        {"/pkgs/P/bogus", 22, 0},
        {"/pkgs//nodes", 22, 0},
        {"noslash", 22, 0},
        {"/nodes/node1", 22, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.path);
        uint32_t type = 99;
        EXPECT_EQ(r.rc, pm_config_get_object_type(r.path, &type));
        EXPECT_EQ(r.type, type);
    }
    ASSERT_EQ(0, prepare({create("/pkgs/capacitiesX", pkg_value(20, "capacitiesX", 0)),
                          create("/pkgs/capacitiesX/nodes/node1", node_value(1, 1))}));
    ASSERT_EQ(0, commit());
    pm_package *p = pm_find_pkg_by_name("capacitiesX");
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(1, p->p_nodes.count);
}

// ---- the rules of live packages

struct RuleRow {
    const char *what;
    uint32_t state;      // pkgA's state, owned by node 1 (P_NOT_OWNED: down, no owner)
    uint32_t extra_flags; // added to pkgA's configured flags
    std::vector<Op> ops;
    int vote;
    const char *line;    // logged on a refusal
};

std::vector<RuleRow> rule_rows()
{
    const Op svc = create("/pkgs/pkgA/services/s1", service_value(1, "s1"));
    const Op unlink1{CDB_CONF_OP_UNLINK, "/pkgs/pkgA/nodes/node1", node_value(1, 1), "/nodes/node1", words({1}, 4)};
    // As the package writers make them and the database delivers them:
    // the cluster's node object is the target, the package's the source.
    const Op unlink_stored{CDB_CONF_OP_UNLINK, "/nodes/node1", words({1}, 4), "/pkgs/pkgA/nodes/node1",
                           node_value(1, 1)};
    const Op link_stored{CDB_CONF_OP_LINK, "/nodes/node2", words({2}, 4), "/pkgs/pkgA/nodes/node2", node_value(2, 2)};
    return {
        {"owner's node deleted", P_RUNNING, 0, {remove("/pkgs/pkgA/nodes/node1", node_value(1, 1))}, 16,
         "not in proper state for configuration to remove the node"},
        {"another node deleted", P_RUNNING, 0, {remove("/pkgs/pkgA/nodes/node2", node_value(2, 2))}, 0, nullptr},
        {"owner's node unlinked while running", P_RUNNING, 0, {unlink1}, 16, "(11)"},
        {"node unlinked while down", P_NOT_OWNED, 0, {unlink1}, 0, nullptr},
        {"owner's node unlinked while running, the package's object the source", P_RUNNING, 0, {unlink_stored}, 16,
         "(11)"},
        {"node unlinked while down, the package's object the source", P_NOT_OWNED, 0, {unlink_stored}, 0, nullptr},
        {"node linked, the package's object the source", P_RUNNING, 0, {link_stored}, 0, nullptr},
        {"service added to running non-modular", P_RUNNING, 0, {svc}, 16, "(1)"},
        {"service added to running modular", P_RUNNING, P_UPCC, {svc}, 0, nullptr},
        {"service added to down non-modular", P_NOT_OWNED, 0, {svc}, 0, nullptr},
        {"service removed while halting", P_HALTING, P_UPCC,
         {remove("/pkgs/pkgA/services/s1", service_value(1, "s1"))}, 16, "(3)"},
        {"run script changed while halting", P_HALTING, 0, {update("/pkgs/pkgA", pkg_value(7, "pkgA", 0, "/new/run"))}, 16,
         "not in proper state to change run or halt script"},
        {"run script changed while running", P_RUNNING, 0, {update("/pkgs/pkgA", pkg_value(7, "pkgA", 0, "/new/run"))}, 0,
         nullptr},
        {"type changed while starting", P_STARTING, 0, {update("/pkgs/pkgA", pkg_value(7, "pkgA", P_MULTI_NODE))}, 16,
         "not in proper state to change package type"},
        {"name changed", P_NOT_OWNED, 0, {update("/pkgs/pkgA", pkg_value(7, "pkgZ", 0))}, 22,
         "Attempt to update protected configuration information for package"},
        {"script log file while starting", P_STARTING, 0, {create("/pkgs/pkgA/script_log_file", {'/', 'l', 0})}, 16,
         "Prepare Create - Cannot change"},
        {"attributes updated while failing", P_FAILING, 0, {update("/pkgs/pkgA/config", {'x', 0})}, 16, "(6)"},
        {"dependency on a package in maintenance, running", P_RUNNING, 0,
         {create("/pkgs/pkgA/dependencies/onB", dep_value(8, 1, 0x1))}, 16, "which is on maintenance mode"},
        {"dependency on a package in maintenance, down and disabled", P_NOT_OWNED, 0,
         {create("/pkgs/pkgA/dependencies/onB", dep_value(8, 1, 0x1))}, 0, nullptr},
        {"a link of a service", P_NOT_OWNED, 0,
         {{CDB_CONF_OP_LINK, "/pkgs/pkgA/services/s1", service_value(1, "s1"), "/x", {}}}, 22,
         "Invalid attempt to link an object of the wrong type"},
    };
}

void PrintTo(const RuleRow &r, std::ostream *os) { *os << r.what; }

struct PmOnlineRule : PmOnline, ::testing::WithParamInterface<RuleRow> {};

TEST_P(PmOnlineRule, LivePackageStateDecides)
{
    const RuleRow &r = GetParam();
    SCOPED_TRACE(r.what);
    a->p_config->pkg.flags = htonl(ntohl(a->p_config->pkg.flags) | r.extra_flags);
    run_a(r.state);
    if (r.state == P_NOT_OWNED)
        pm_set_w(a->p_owner_info[PO_OWNER], (uint32_t)-1);
    hmtest::pm_set_node_state(b, 2, P_RUNNING, P_NODE_ENABLED | P_NODE_MAINTENANCE);
    EXPECT_EQ(r.vote, prepare(r.ops));
    if (r.line != nullptr) {
        EXPECT_EQ(1, log.count(r.line));
    }
    EXPECT_EQ(0, rollback());
    EXPECT_EQ(uint32_t(P_CONFIG_NONE), a->p_config_state);
}

INSTANTIATE_TEST_SUITE_P(Rows, PmOnlineRule, ::testing::ValuesIn(rule_rows()),
                         [](const ::testing::TestParamInfo<RuleRow> &i) { return "row" + std::to_string(i.index); });

// ---- parked events and placement

TEST_F(PmOnline, ParkedEventsReplayInArrivalOrderBeforeWaitingOnes)
{
    for (bool commits : {true, false}) {
        SCOPED_TRACE(commits ? "commit" : "rollback");
        const std::string svc = commits ? "s1" : "s2";
        ASSERT_EQ(0, prepare({create("/pkgs/pkgA/services/" + svc, service_value(commits ? 1 : 2, svc))}));
        const uint32_t ops[] = {START_REQ, HALT_REQ, UPDATE_REQ};
        for (uint32_t op : ops)
            pm_event_handler(hmtest::pm_reply_event(op, 7, pkg_incarnation, {{2, 0, hmtest::pm_reply_bytes(0, 2)}}));
        ASSERT_EQ(3, cl_event_queue_size(pm_postponed_events));
        cl_event *waiting = cl_create_event(CL_PRIVATE_EVENT, nullptr, nullptr);
        cl_enqueue_event(pm_event_queue, waiting);
        ASSERT_EQ(0, commits ? commit() : rollback());
        EXPECT_EQ(0, cl_event_queue_size(pm_postponed_events));
        std::vector<uint32_t> seen;
        cl_event *e = cl_first_event(pm_event_queue);
        for (int i = 0; i < 3 && e != nullptr; i++, e = cl_next_event(e))
            seen.push_back(static_cast<pm_reply_key *>(static_cast<cl_comm_replies *>(cl_get_event(e))->key)->op);
        EXPECT_EQ((std::vector<uint32_t>{START_REQ, HALT_REQ, UPDATE_REQ}), seen);
        EXPECT_EQ(waiting, e);
        while (cl_event *x = cl_first_event(pm_event_queue)) {
            cl_remove_event(pm_event_queue, x);
            cl_delete_event(x);
        }
    }
}

TEST_F(PmOnline, CommitOnTheCoordinatorHoldsPlacementUntilTheInquiryIsAnswered)
{
    hmtest::pm_make_coordinator();
    hmtest::pm_set_members({{1, 1}, {2, 1}, {3, 1}});
    pm_setup_pe_handle();
    ASSERT_NE(nullptr, pm_pe_handle);
    ASSERT_EQ(0, prepare({create("/pkgs/pkgA/services/s1", service_value(1, "s1")),
                          create("/pkgs/pkgN", pkg_value(20, "pkgN", P_FAILOVER_TYPE)),
                          create("/pkgs/pkgN/nodes/node1", node_value(1, 1))}));
    ASSERT_EQ(0, commit());
    EXPECT_EQ(1, log.count("commit: not calling placement"));
    EXPECT_EQ(1, a->online_inquiry);
    EXPECT_EQ(1, pm_find_pkg(20)->online_inquiry);
    EXPECT_EQ(2u, parts.of("inquiry_request_ver2").size()) << "one inquiry per changed package";
    ASSERT_NE(nullptr, pm_pe_handle) << "the model is rebuilt with the new package";
    EXPECT_NE(nullptr, pe_lookup_pkg(pm_pe_handle, 20, nullptr));
    EXPECT_EQ(0u, parts.of("start_request_ver2").size());
}

// A running modular package that gains a service: its running nodes wait
// for the reconfiguration, and its owner tells the coordinator.
TEST_F(PmOnline, RunningModularPackageWaitsForReconfigurationAtCommit)
{
    a->p_config->pkg.flags = htonl(ntohl(a->p_config->pkg.flags) | P_UPCC);
    run_a();
    hmtest::pm_set_node_state(a, 1, P_RUNNING);
    ASSERT_EQ(0, prepare({create("/pkgs/pkgA/services/s1", service_value(1, "s1"))}));
    ASSERT_EQ(0, commit());
    EXPECT_EQ(uint32_t(P_RECONFIGURE_WAIT), pm_get_node_p_state(a, 1));
    EXPECT_EQ(1, log.count("Commit - Pkg pkgA - reconfiguring."));
    EXPECT_EQ(1u, parts.of("pm_setup_notify_request").size());
}

// ---- the model after a change

// A capacity, weight or default weight record: its text from byte 4.
std::vector<uint8_t> weight_value(const std::string &text)
{
    std::vector<uint8_t> v(24);
    memcpy(&v[4], text.data(), text.size());
    return v;
}

// The live model rebuilt after each change, against a model built afresh
// from the same records with every weight read again. The packages vary
// in type, failover policy, node lists, priorities and weights; the nodes
// in capacities; and the changes touch one package's weights, add and
// delete packages (one taking a deleted package's id), add a dependency,
// and change only a capacity or a default weight.
struct PmOnlineModel : ::testing::Test {
    static void SetUpTestSuite() { hmtest::daemon_loop_setup(); }
    void SetUp() override
    {
        ASSERT_TRUE(db.ok);
        ASSERT_EQ(0, pm_init(0, 300));
        hmtest::pm_make_coordinator();
        hmtest::pm_set_members({{1, 1}, {2, 1}, {3, 1}});
        build();
    }
    void TearDown() override
    {
        pm_destroy_pe_handle();
        active_coordinator = 0;
    }
    // The model a reformation builds, its dependency results published.
    void build()
    {
        pm_forget_all_pkg_weights();
        pm_destroy_pe_handle();
        pm_setup_pe_handle();
        ASSERT_NE(nullptr, pm_pe_handle);
        pm_update_all_package_dependency_status();
    }
    static hmtest::PmClusterSpec cluster()
    {
        hmtest::PmClusterSpec c;
        c.capacities = {{1, {{"mem", "10"}, {"cpu", "4"}}}, {2, {{"mem", "20"}, {"cpu", "4"}}}, {3, {{"mem", "30"}}}};
        c.weight_defaults = {{"mem", "1"}};
        return c;
    }
    // The differences of the live model from a fresh one (its dependency
    // results published as the rebuild publishes them).
    std::vector<std::string> against_fresh()
    {
        pe_handle *live = pm_pe_handle;
        pm_pe_handle = pm_setup_pe_handle2();
        if (pm_pe_handle == nullptr) {
            pm_pe_handle = live;
            return {"no fresh model"};
        }
        pm_update_all_package_dependency_status();
        std::vector<std::string> d = pe_test::model_differences(live, pm_pe_handle);
        pe_destroy_handle(pm_pe_handle, nullptr);
        pm_pe_handle = live;
        return d;
    }
    // Creates or replaces a weight record of the database, with its
    // containers when they are missing.
    void put_weight(const std::string &path, const std::string &text)
    {
        std::string at;
        size_t from = 1;
        for (size_t slash; (slash = path.find('/', from)) != std::string::npos; from = slash + 1) {
            at = path.substr(0, slash);
            if (!db.has(at)) {
                ASSERT_TRUE(db.put_raw(at, {})) << at;
            }
        }
        ASSERT_TRUE(db.put_raw(path, weight_value(text))) << path;
    }
    float live_weight(uint32_t id, const char *name)
    {
        pe_pkg *pp = pe_lookup_pkg(pm_pe_handle, int32_t(id), nullptr);
        pe_weight *w = pp != nullptr ? pe_lookup_weight_by_name(pp->weights, name) : nullptr;
        return w != nullptr ? w->value : -1.0f;
    }
    hmtest::PmRecorder rec;
    hmtest::PmPartsRecorder parts;
    hmtest::LogCapture log;
    hmtest::PmDb db{{{"pkgA", 7, P_FAILOVER_TYPE | P_SWITCHING_ENABLED, three, "", {{"mem", "4"}, {"cpu", "2"}}, 2, 10},
                     {"pkgB", 8, P_MULTI_NODE, three, "", {{"mem", "2"}}},
                     {"pkgC", 9, P_FAILOVER_TYPE | P_MIN_PACKAGE_NODE, {{2, 1}, {3, 2}}, "", {}, 2, 20},
                     {"pkgD", 10, P_FAILOVER_TYPE | P_AUTO_FAILBACK, {{3, 1}, {1, 2}}, "", {{"cpu", "1"}}}},
                    {},
                    cluster()};
};

TEST_F(PmOnlineModel, TheModelRebuiltAfterEachChangeEqualsOneBuiltAfresh)
{
    ASSERT_EQ(std::vector<std::string>{}, against_fresh());
    struct Step {
        const char *what;
        std::function<void()> database; // the change as the database holds it
        std::vector<Op> ops;            // the change as the package manager sees it
        bool commits;
        std::function<void()> check;    // that the live model took it
    };
    const Step steps[] = {
        {"a weight of one package",
         [&] { put_weight("/pkgs/pkgA/weights/mem", "6"); },
         {update("/pkgs/pkgA/weights/mem", weight_value("6"))},
         true,
         [&] { EXPECT_FLOAT_EQ(6.0f, live_weight(7, "mem")); }},
        {"a package added with weights",
         [&] {
             put_weight("/pkgs/pkgN/weights/mem", "3");
             put_weight("/pkgs/pkgN/weights/cpu", "1");
         },
         {create("/pkgs/pkgN", pkg_value(20, "pkgN", P_FAILOVER_TYPE | P_SWITCHING_ENABLED)),
          create("/pkgs/pkgN/nodes/node2", node_value(2, 1)), create("/pkgs/pkgN/nodes/node1", node_value(1, 2)),
          create("/pkgs/pkgN/weights/mem", weight_value("3")), create("/pkgs/pkgN/weights/cpu", weight_value("1"))},
         true,
         [&] { EXPECT_FLOAT_EQ(3.0f, live_weight(20, "mem")); }},
        {"a dependency added",
         [] {},
         {create("/pkgs/pkgD/dependencies/onA", dep_value(7, 4, 0x1))},
         true,
         [&] { EXPECT_EQ(1, pe_lookup_pkg(pm_pe_handle, 10, nullptr)->dependees.count); }},
        {"a package deleted", [] {}, {remove("/pkgs/pkgB")}, true,
         [&] { EXPECT_EQ(nullptr, pe_lookup_pkg(pm_pe_handle, 8, nullptr)); }},
        {"a package added with the deleted one's id and other weights",
         [&] { put_weight("/pkgs/pkgE/weights/cpu", "3"); },
         {create("/pkgs/pkgE", pkg_value(8, "pkgE", P_FAILOVER_TYPE)), create("/pkgs/pkgE/nodes/node1", node_value(1, 1)),
          create("/pkgs/pkgE/weights/cpu", weight_value("3"))},
         true,
         [&] { EXPECT_FLOAT_EQ(3.0f, live_weight(8, "cpu")); }},
        {"a capacity alone",
         [&] { put_weight("/nodes/node2/capacities/cpu", "8"); },
         {update("/nodes/node2/capacities/cpu", weight_value("8"))},
         true,
         [&] {
             pe_cl_node *n = pe_lookup_cl_node_by_id(pm_pe_handle->cl_nodes, 2);
             EXPECT_FLOAT_EQ(8.0f, pe_lookup_capacity_by_name(n->capacities, "cpu")->value);
         }},
        {"a default weight alone",
         [&] { put_weight("/cluster/weight_defaults/mem", "2"); },
         {update("/cluster/weight_defaults/mem", weight_value("2"))},
         true,
         [&] { EXPECT_FLOAT_EQ(2.0f, live_weight(10, "mem")) << "pkgD takes the default"; }},
        {"a weight change rolled back", [] {}, {create("/pkgs/pkgC/weights/mem", weight_value("5"))}, false,
         [&] { EXPECT_FLOAT_EQ(-1.0f, live_weight(9, "mem")); }},
    };
    for (const Step &st : steps) {
        SCOPED_TRACE(st.what);
        st.database();
        ASSERT_EQ(0, prepare(st.ops));
        ASSERT_EQ(0, st.commits ? commit() : rollback());
        ASSERT_NE(nullptr, pm_pe_handle);
        st.check();
        EXPECT_EQ(std::vector<std::string>{}, against_fresh());
    }
    EXPECT_EQ(int(std::size(steps)), log.count("packages rebuilt in"));
}

// A weight changed in the database without a change the package manager
// saw (what no database does) is kept as last read by the rebuild, and
// the comparison names it; the next reformation reads it.
TEST_F(PmOnlineModel, AWeightChangedBehindTheRebuildIsADifferenceTheComparisonNames)
{
    put_weight("/pkgs/pkgC/weights/mem", "5");
    ASSERT_EQ(0, prepare({update("/pkgs/pkgA/weights/mem", weight_value("4"))}));
    ASSERT_EQ(0, commit());
    std::vector<std::string> d = against_fresh();
    ASSERT_FALSE(d.empty());
    EXPECT_EQ("package pkgC: weights 0 / 1", d[0]);
    build();
    EXPECT_EQ(std::vector<std::string>{}, against_fresh());
    EXPECT_FLOAT_EQ(5.0f, live_weight(9, "mem"));
}

} // namespace
