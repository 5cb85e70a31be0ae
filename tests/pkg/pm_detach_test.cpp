// Sites of package nodes and detached packages, with the package manager
// in this process on a real database file. The daemon's auto transaction
// is played by the test: a begin reply hands the package manager an open
// transaction on the database file, and the commit reply follows the
// test's own commit or abort of it.
#include <gtest/gtest.h>

#include <errno.h>
#include <stddef.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "auto_trans/auto_trans.h"
#include "cdb/cl_config.h"
#include "cm2/hxcored_cm2.h"
#include "config/model/cf_list_walk.h"
#include "daemon/hxcored.h"
#include "daemon/support/daemon_loop.h"
#include "pkg/pm_detach.h"
#include "pkg/pm_shutdown.h"
#include "pkg/pm_owner.h"
#include "pkg/pm_reform.h"
#include "pkg/pm_run_halt.h"
#include "pkg/support/pm_reform_steps.h"
#include "pkg/support/pm_world.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_timer.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/support/log_capture.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

namespace {

const std::vector<std::pair<uint32_t, uint32_t>> three = {{1, 1}, {2, 2}, {3, 3}};

// A serialised yo list of texts, as a detached-node object holds it.
std::vector<uint8_t> names(const std::vector<std::string> &list)
{
    yo *l = yo_list_create();
    for (const auto &n : list)
        yo_list_append(l, yo_string_create(n.c_str()));
    size_t len = 0;
    char *t = yo_serialize(l, &len);
    yo_delete(&l);
    std::vector<uint8_t> v(t, t + len);
    hm_free(t);
    return v;
}

std::vector<uint8_t> text(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A node map: "sites" (when with_sites) and "members" (when given), each
// member {"id", "siteid"} with a null text leaving the key out.
struct Member {
    const char *id;
    const char *siteid;
};
std::vector<uint8_t> node_map(bool with_sites, const std::vector<Member> *members)
{
    yo *m = yo_map_create();
    yo_set_string(m, "load_balancing", "false");
    if (with_sites)
        yo_map_set(m, "sites", yo_list_create());
    if (members != nullptr) {
        yo *l = yo_map_set(m, "members", yo_list_create());
        for (const Member &mb : *members) {
            yo *e = yo_map_create();
            if (mb.id != nullptr)
                yo_set_string(e, "id", mb.id);
            if (mb.siteid != nullptr)
                yo_set_string(e, "siteid", mb.siteid);
            yo_list_append(l, e);
        }
    }
    size_t len = 0;
    char *t = yo_serialize(m, &len);
    yo_delete(&m);
    std::vector<uint8_t> v(t, t + len);
    hm_free(t);
    return v;
}

int32_t site_of(pm_package *p, uint32_t node) { return int32_t(pm_w(pm_find_node(p, node)->node_info[PN_SITE])); }

// ---- sites

struct PmSites : ::testing::Test {
    static void SetUpTestSuite() { hmtest::daemon_loop_setup(); }
    hmtest::PmRecorder rec;
    hmtest::PmDb db{{{"pkgA", 7, P_FAILOVER_TYPE, three, ""}}};
};

// Node maps as the loader takes them: without sites every node keeps -1;
// with sites each node gets its member's site; a member missing, a site
// missing, 0 or no number, a map that cannot be read, and sites without
// members fail the load with their line. None of them stops the process.
TEST_F(PmSites, NodeMapsGiveSitesOrFailTheLoadWithTheirLine)
{
    ASSERT_TRUE(db.ok);
    ASSERT_EQ(0, pm_init(0, 300));
    pm_package *a = pm_find_pkg(7);
    ASSERT_NE(nullptr, a);
    for (uint32_t n : {1u, 2u, 3u})
        EXPECT_EQ(-1, site_of(a, n)) << "the database's own map has no sites";
    const std::vector<Member> all = {{"1", "1"}, {"2", "1"}, {"3", "2"}};
    const std::vector<Member> no3 = {{"1", "1"}, {"2", "1"}};
    const std::vector<Member> zero = {{"1", "1"}, {"2", "0"}, {"3", "2"}};
    const std::vector<Member> nosite = {{"1", "1"}, {"2", nullptr}, {"3", "2"}};
    const std::vector<Member> word = {{"1", "1"}, {"2", "east"}, {"3", "2"}};
    const std::vector<Member> reordered = {{"3", "7"}, {nullptr, "9"}, {"2", "5"}, {"1", "4"}};
    struct Row {
        const char *what;
        std::vector<uint8_t> value;
        int rc;
        const char *line;
        std::vector<int32_t> sites; // after the call, nodes 1-3
    };
    const std::vector<Row> rows = {
        {"no sites", node_map(false, &all), 0, nullptr, {-1, -1, -1}},
        {"sites", node_map(true, &all), 0, nullptr, {1, 1, 2}},
        {"members in any order", node_map(true, &reordered), 0, nullptr, {4, 5, 7}},
        {"a member missing", node_map(true, &no3), -1, "Could not match node id: 3 with node map", {}},
        {"site 0", node_map(true, &zero), -1, "Node 2 in the node map has no valid site id (0)", {}},
        {"no site", node_map(true, &nosite), -1, "Node 2 in the node map has no valid site id (none)", {}},
        {"site no number", node_map(true, &word), -1, "Node 2 in the node map has no valid site id (east)", {}},
        {"sites without members", node_map(true, nullptr), -1, "Unable to get node map.", {}},
        {"no yo", text("no yo text\n"), -1, "Unable to unserialize node map", {}},
        {"a list", names({"sites"}), -1, "Unable to unserialize node map", {}},
        {"no terminating zero", text("garbage without end"), -1, "Unable to unserialize node map", {}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        for (p_node *n : cf_each<p_node>(a->p_nodes))
            pm_set_w(n->node_info[PN_SITE], uint32_t(-1));
        ASSERT_TRUE(db.put_raw("/cluster_config", r.value));
        hmtest::LogCapture log;
        EXPECT_EQ(r.rc, pm_load_pkg_site_config(a));
        if (r.line != nullptr) {
            EXPECT_EQ(1, log.count(r.line)) << "its line";
        }
        for (size_t i = 0; i < r.sites.size(); i++)
            EXPECT_EQ(r.sites[i], site_of(a, uint32_t(i + 1))) << "node " << i + 1;
    }
    // A database without a node map: ENOENT, which the loader ignores.
    ASSERT_TRUE(db.remove("/cluster_config"));
    errno = 0;
    EXPECT_EQ(-1, pm_load_pkg_site_config(a));
    EXPECT_EQ(ENOENT, errno);
}

// The load of the packages: a node map that fails the site load fails it
// with the package's line; a missing map does not.
TEST_F(PmSites, ABadNodeMapFailsThePackageLoad)
{
    ASSERT_TRUE(db.ok);
    const std::vector<Member> no3 = {{"1", "1"}, {"2", "1"}};
    ASSERT_TRUE(db.put_raw("/cluster_config", node_map(true, &no3)));
    hmtest::LogCapture log;
    EXPECT_EQ(-1, pm_config());
    EXPECT_EQ(1, log.count("Could not match node id: 3 with node map"));
    EXPECT_EQ(1, log.count("Unable to load node site configuration for package pkgA."));
}

TEST_F(PmSites, AMissingNodeMapDoesNotFailThePackageLoad)
{
    ASSERT_TRUE(db.ok);
    ASSERT_TRUE(db.remove("/cluster_config"));
    EXPECT_EQ(0, pm_config());
    pm_package *a = pm_find_pkg(7);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(-1, site_of(a, 2));
}

// ---- detached packages

struct PmDetach : ::testing::Test {
    static void SetUpTestSuite() { hmtest::daemon_loop_setup(); }
    void SetUp() override
    {
        ASSERT_TRUE(db.ok);
        ASSERT_EQ(0, pm_init(0, 300));
        a = pm_find_pkg(7);
        b = pm_find_pkg(8);
        s = pm_find_pkg(9);
        ASSERT_TRUE(a != nullptr && b != nullptr && s != nullptr);
        current = this;
        env = *pm_env_now;
        env.timer_start = [](const char *name, int32_t, uint32_t secs, cl_event_queue *, void *) {
            current->timers.push_back(std::string(name) + " " + std::to_string(secs));
        };
        env.timer_stop = [](const char *name, int32_t) { current->timers.push_back(std::string("stop ") + name); };
        env.sync = [](uint32_t, uint32_t, int32_t, int32_t step, void *, cl_event_queue *) {
            current->steps.push_back(step);
            return 0;
        };
        env.module_version_configured = [](const char *) { return "A.02.00"; };
        pm_set_env(&env);
        pm_detach_hooks.trans_begin = [](cl_event_queue *q) {
            EXPECT_EQ(pm_event_queue, q);
            current->begins++;
            return current->begin_rc;
        };
        pm_detach_hooks.trans_commit = [] { current->commits++; };
        pm_detach_hooks.exit_daemon = [](int status) { current->exits.push_back(status); };
        hmtest::pm_set_members({{1, 1}, {2, 1}, {3, 1}});
        answers = cl_create_event_queue("test detach link", nullptr, CL_EVENT_QUEUE_LOW_PRIORITY);
    }
    void TearDown() override
    {
        if (trans != nullptr) {
            cl_config_abort_transaction(trans, nullptr);
            cl_config_disconnect(&trans, nullptr);
        }
        while (cl_event *e = cl_first_event(answers)) {
            cl_remove_event(answers, e);
            cl_delete_event(e);
        }
        cl_delete_event_queue(answers);
        pm_detach_hooks = {};
        active_coordinator = 0;
        pkg_coordinator = -1;
        pkg_incarnation = 0;
        pm_reform_state = PM_NONE;
        current = nullptr;
    }
    // The auto transaction's replies. A begin that succeeds opens the
    // transaction the package manager then writes into; a commit reply
    // of 0 commits it first, any other result aborts it.
    void reply(uint32_t type, int result)
    {
        auto *r = static_cast<auto_trans_reply *>(hm_alloc(sizeof(auto_trans_reply)));
        r->result = result;
        r->type = type;
        r->trans_info = trans;
        pm_event_handler(cl_create_event(CL_AUTO_TRANS_EVENT, r, nullptr));
    }
    void begin_reply(int result)
    {
        if (result == 0) {
            ASSERT_EQ(nullptr, trans);
            ASSERT_EQ(0, cl_config_connect_local(&trans, db.db.file.c_str(), nullptr));
            ASSERT_EQ(0, cl_config_begin_transaction(trans, nullptr));
        }
        reply(AUTO_TRANS_BEGIN_REPLY, result);
    }
    void commit_reply(int result)
    {
        if (trans != nullptr) {
            if (result == 0)
                EXPECT_EQ(0, cl_config_commit_transaction(trans, CL_CONFIG_COMMIT_NORMAL, nullptr));
            else
                cl_config_abort_transaction(trans, nullptr);
            cl_config_disconnect(&trans, nullptr);
        }
        reply(AUTO_TRANS_COMMIT_REPLY, result);
    }
    // The detach step of a node halt, as its link asks for it.
    void detach_step()
    {
        auto *ev = static_cast<pm_shutdown_event *>(hm_alloc(sizeof(pm_shutdown_event)));
        ev->one = 1;
        ev->kind = PM_SHUTDOWN_DETACH;
        ev->notify_queue = answers;
        ev->link_data = &link_record;
        pm_event_handler(cl_create_event(CL_SHUTDOWN_EVENT, ev, nullptr));
    }
    // The answers of the detach step so far.
    std::vector<int> step_answers()
    {
        std::vector<int> out;
        while (cl_event *e = cl_first_event(answers)) {
            cl_remove_event(answers, e);
            EXPECT_EQ(CLD_PKG_SHUTDOWN_EVENT, cl_get_event_type(e));
            auto *r = static_cast<cld_pkg_shutdown_result *>(cl_get_event(e));
            EXPECT_EQ(&link_record, r->record);
            out.push_back(r->status);
            cl_delete_event(e);
        }
        return out;
    }
    void owner_state(pm_package *p, uint32_t state) { pm_set_w(p->p_owner_info[PO_STATE], state); }
    // The names /detachednodes/<node> holds; "none" without the object.
    std::string record_of(const char *node)
    {
        if (!pm_is_node_detached(node))
            return "none";
        yo *l = pm_populate_detached_pkg_list(node);
        if (l == nullptr)
            return "unreadable";
        std::string out;
        yo_list_each(
            l,
            [](yo *item, void *arg) {
                auto *o = static_cast<std::string *>(arg);
                *o += (o->empty() ? "" : ",") + std::string(yo_string_get(item));
            },
            &out);
        yo_delete(&l);
        return out;
    }
    std::vector<hmtest::PmSent> sent(uint32_t op) const
    {
        std::vector<hmtest::PmSent> out;
        for (const auto &m : rec.calls.sends)
            if (m.data.size() >= 4 && hm_get_be32(m.data.data()) == op)
                out.push_back(m);
        return out;
    }
    cl_event *timer_event(const char *name)
    {
        auto *t = static_cast<cl_timer2_event *>(hm_alloc(sizeof(cl_timer2_event)));
        t->name = hm_strdup(name);
        return cl_create_event(CL_TIMER2_EVENT, t, [](void *p) {
            hm_free(static_cast<cl_timer2_event *>(p)->name);
            hm_free(p);
        });
    }
    static PmDetach *current;
    hmtest::PmRecorder rec;
    hmtest::PmDb db{{{"pkgA", 7, P_FAILOVER_TYPE | P_UPCC, three, ""},
                     {"pkgB", 8, P_MULTI_NODE | P_UPCC, three, ""},
                     {"pkgS", 9, P_SYSTEM_MULTI_NODE | P_UPCC, three, ""},
                     {"pkgL", 10, P_FAILOVER_TYPE, three, ""}}};
    pm_package *a = nullptr, *b = nullptr, *s = nullptr;
    pm_env env{};
    cl_config_handle *trans = nullptr;
    int begins = 0, commits = 0, begin_rc = 0;
    std::vector<int> exits;
    std::vector<std::string> timers;
    std::vector<int32_t> steps;
    cl_event_queue *answers = nullptr;
    cld_pkg_shutdown_data link_record{};
};
PmDetach *PmDetach::current = nullptr;

TEST_F(PmDetach, ANodeIsDetachedWhileItsObjectExists)
{
    hmtest::LogCapture log;
    EXPECT_EQ(0, pm_is_node_detached("node2"));
    EXPECT_EQ(1, log.count("node node2 is not detached"));
    ASSERT_TRUE(db.put_raw("/detachednodes/node2", names({"pkgA"})));
    EXPECT_EQ(1, pm_is_node_detached("node2"));
    EXPECT_EQ(1, log.count("node node2 is detached"));
    EXPECT_EQ(0, pm_is_local_node_detached()) << "node1 has no object";
    EXPECT_EQ(0, pm_is_node_detached("node2/x")) << "no path of a name";
}

// The detach step: with only system multi-node packages running (or
// nothing) it answers 0 at once and writes nothing; otherwise it records
// the running modular packages in the auto transaction, tells the
// coordinator, and answers 0 when the transaction has committed.
TEST_F(PmDetach, TheDetachStepRecordsTheRunningModularPackages)
{
    owner_state(s, P_RUNNING);
    detach_step();
    EXPECT_EQ(std::vector<int>{0}, step_answers());
    EXPECT_EQ(0, begins) << "no transaction";
    EXPECT_EQ("none", record_of("node1"));
    EXPECT_EQ(0, pm_detach_in_progress());

    pkg_coordinator = 2;
    owner_state(a, P_RUNNING);
    owner_state(pm_find_pkg(10), P_RUNNING); // not modular: not recorded
    hmtest::LogCapture log;
    detach_step();
    EXPECT_EQ(1, begins);
    EXPECT_TRUE(step_answers().empty()) << "the step waits for the transaction";
    EXPECT_EQ(1, pm_detach_in_progress());
    begin_reply(0);
    EXPECT_EQ(1, commits);
    EXPECT_EQ(1, log.count("Package pkgA is being detached on this node."));
    EXPECT_EQ(0, log.count("Package pkgL is being detached"));
    EXPECT_EQ(0, log.count("Package pkgS is being detached"));
    ASSERT_EQ(1u, sent(P_NOTIFY_DETACHED).size()) << "the coordinator is told";
    EXPECT_EQ(std::vector<uint32_t>{2}, sent(P_NOTIFY_DETACHED)[0].nodes);
    EXPECT_TRUE(step_answers().empty());
    commit_reply(0);
    EXPECT_EQ(std::vector<int>{0}, step_answers());
    EXPECT_EQ("pkgA", record_of("node1"));
    EXPECT_EQ(0, pm_detach_in_progress());
    EXPECT_TRUE(exits.empty());
}

// The daemon's detach step reaches the package manager through its
// queue and is answered once its transaction has committed.
TEST_F(PmDetach, TheDetachLinkReachesThePackageManagerThroughItsQueue)
{
    EXPECT_EQ(0, cl_event_queue_size(pm_event_queue));
    owner_state(a, P_RUNNING);
    pm_pkg_step(CLD_PKG_DETACH, answers, &link_record);
    EXPECT_TRUE(step_answers().empty());
    ASSERT_EQ(1, cl_event_queue_size(pm_event_queue));
    cl_event *e = cl_first_event(pm_event_queue);
    cl_remove_event(pm_event_queue, e);
    pm_event_handler(e);
    EXPECT_EQ(1, begins);
    EXPECT_EQ(1, pm_detach_in_progress());
    begin_reply(0);
    commit_reply(0);
    EXPECT_EQ(std::vector<int>{0}, step_answers());
    EXPECT_EQ("pkgA", record_of("node1"));
}

// Refusals of the detach step's transaction: at once or in the begin
// reply, the step answers 38; a refused commit ends the daemon with 255.
TEST_F(PmDetach, ARefusedDetachTransactionAnswers38OrEndsTheDaemon)
{
    owner_state(b, P_RUNNING);
    begin_rc = -1;
    detach_step();
    EXPECT_EQ(std::vector<int>{38}, step_answers());
    EXPECT_EQ(0, pm_detach_in_progress());

    begin_rc = 0;
    detach_step();
    begin_reply(EBUSY);
    EXPECT_EQ(std::vector<int>{38}, step_answers());
    EXPECT_EQ(0, commits);

    hmtest::LogCapture log;
    detach_step();
    begin_reply(0);
    commit_reply(EIO);
    EXPECT_EQ(std::vector<int>{255}, exits);
    EXPECT_EQ(1, log.count("Detach auto trans commit failed. result = 5. Exiting daemon ..."));
    EXPECT_EQ(1, log.count("Unable to complete Configuration Database transaction"));
    EXPECT_TRUE(step_answers().empty()) << "the daemon ends instead";
    EXPECT_EQ("none", record_of("node2"));
}

// The same refused commit with the daemon's own end: the process exits 255.
TEST_F(PmDetach, ARefusedDetachCommitExitsTheProcessWith255)
{
    owner_state(a, P_RUNNING);
    detach_step();
    begin_reply(0);
    pm_detach_hooks.exit_daemon = nullptr;
    EXPECT_EXIT((hmtest::pm_death_prepare(), commit_reply(EIO)), ::testing::ExitedWithCode(255),
                "Detach auto trans commit failed");
}

// Loading the objects at a reformation: one record per package with each
// node once; no object, or a value that is no list of names, fails.
TEST_F(PmDetach, DetachedPackagesLoadFromEveryObjectOrNotAtAll)
{
    hmtest::LogCapture log;
    EXPECT_EQ(-1, pm_load_detached_packages());
    EXPECT_EQ(1, log.count("Unable to look up detached nodes information in CDB"));
    ASSERT_TRUE(db.put_raw("/detachednodes/node2", names({"pkgA", "pkgB", "pkgB"})));
    ASSERT_TRUE(db.put_raw("/detachednodes/node3", names({"pkgB"})));
    ASSERT_EQ(0, pm_load_detached_packages());
    EXPECT_EQ(2u, pm_detached_package_count());
    EXPECT_EQ((std::vector<std::string>{"node2"}), pm_detached_package_nodes("pkgA"));
    EXPECT_EQ((std::vector<std::string>{"node2", "node3"}), pm_detached_package_nodes("pkgB"));
    // The inquiry marks the package DETACHED there with its owner.
    EXPECT_EQ(1, match_detached_package(a));
    EXPECT_EQ(uint32_t(P_DETACHED), pm_get_node_p_state(a, 2));
    EXPECT_EQ(2u, pm_w(a->p_coord_info[PC_OWNER]));
    EXPECT_EQ(1, match_detached_package(b));
    EXPECT_EQ(uint32_t(P_DETACHED), pm_get_node_p_state(b, 3));
    EXPECT_EQ(0u, pm_w(b->p_coord_info[PC_OWNER]));
    EXPECT_EQ(0, match_detached_package(s));

    for (const auto &v : {text("no yo text\n"), node_map(true, nullptr), text("no end")}) {
        SCOPED_TRACE(std::string(v.begin(), v.end()));
        ASSERT_TRUE(db.put_raw("/detachednodes/node3", v));
        log.clear();
        EXPECT_EQ(-1, pm_load_detached_packages());
        EXPECT_EQ(1, log.count("Unable to unserialize detached package list for node node3"));
        EXPECT_EQ(0u, pm_detached_package_count());
    }
    // A list with something other than a name.
    yo *l = yo_list_create();
    yo_list_append(l, yo_string_create("pkgA"));
    yo_list_append(l, yo_map_create());
    size_t len = 0;
    char *t = yo_serialize(l, &len);
    yo_delete(&l);
    std::vector<uint8_t> mixed(t, t + len);
    hm_free(t);
    EXPECT_EQ(-1, pm_add_detached_node_value("node3", mixed.data(), int(mixed.size())));
}

// A whole reformation on the next coordinator with node 2 failed (its
// object names pkgA and pkgB) and node 3 still halting with detach: node
// 2's object is deleted in the auto transaction and its packages are
// NOT_OWNED there; node 3 keeps its object and pkgB stays DETACHED on it.
TEST_F(PmDetach, AfterAReformationAFailedNodesRecordGoesAndItsPackagesAreNotOwned)
{
    ASSERT_TRUE(db.put_raw("/detachednodes/node2", names({"pkgA", "pkgB"})));
    ASSERT_TRUE(db.put_raw("/detachednodes/node3", names({"pkgB"})));
    hmtest::pm_set_cm_states({{1, CL_RUNNING}, {2, CL_FAILED}, {3, CL_RUNNING}});
    hmtest::pm_set_members({{1, 1}, {2, 0}, {3, 1}});
    pm_populate_detach_halting_nodes_list(3);
    hmtest::LogCapture log;
    pm_event_handler(hmtest::pm_cluster_status_change(5, 1));
    pm_event_handler(hmtest::pm_barrier_answer(5, 0));
    ASSERT_EQ(uint32_t(PM_RECONFIG_INQUIRY), pm_reform_state);
    EXPECT_EQ(2u, pm_detached_package_count());
    // Nodes 1 and 3 answer the inquiries (no one claims a package).
    for (pm_package *p : cf_each<pm_package>(p_packages)) {
        std::vector<hmtest::PmReplySpec> replies;
        for (uint32_t n : {1u, 3u}) {
            pm_reply r{};
            r.version = PM_REPLY_VERSION;
            r.min_version = 1;
            r.word3 = 4;
            r.node_id = n;
            r.inquiry[1] = P_NOT_OWN_IT;
            r.inquiry[3] = P_SWITCHING_ENABLED;
            r.inquiry[4] = P_NODE_ENABLED;
            std::vector<uint8_t> bytes(PM_REPLY_LEN + 1);
            pm_reply_encode(&r, bytes.data());
            replies.push_back({n, 0, bytes});
        }
        pm_event_handler(hmtest::pm_reply_event(INQUIRY_REQ, p->id, 5, replies));
    }
    EXPECT_EQ(uint32_t(P_DETACHED), pm_get_node_p_state(a, 2));
    ASSERT_EQ(uint32_t(PM_RECONFIG_SYNC_1), pm_reform_state);
    pm_event_handler(hmtest::pm_barrier_answer(5, 1));
    ASSERT_EQ(1, active_coordinator);
    pm_event_handler(hmtest::pm_barrier_answer(5, CL_SYNC_FINAL_STEP));
    EXPECT_EQ(uint32_t(PM_NONE), pm_reform_state);
    EXPECT_EQ(1, log.count("Detached node node2 will be deleted from CDB"));
    EXPECT_EQ(0, log.count("Detached node node3 will be deleted"));
    EXPECT_EQ(1, log.count("Pkg: pkgA will be marked failed"));
    EXPECT_EQ(1, log.count("Pkg: pkgB will be marked failed"));
    EXPECT_EQ(uint32_t(P_NOT_OWNED), pm_get_node_p_state(a, 2));
    EXPECT_EQ(uint32_t(P_NOT_OWNED), pm_get_node_p_state(b, 2));
    EXPECT_EQ(0u, pm_detached_package_count()) << "dropped at the end of the reformation";
    EXPECT_EQ(1, pm_node_is_halting_with_detach(3));
    ASSERT_EQ(1, begins);
    begin_reply(0);
    EXPECT_EQ(1, log.count("Deleting detached object /detachednodes/node2"));
    EXPECT_EQ(1, commits);
    commit_reply(0);
    EXPECT_EQ("none", record_of("node2"));
    EXPECT_EQ("pkgB", record_of("node3"));
    EXPECT_EQ(0, pm_detached_nodes_busy());
}

// A clear without a command retries every 2 seconds after a refused
// begin, a failed begin reply or a failed commit, until a reformation
// cancels the timer and drops the records.
TEST_F(PmDetach, AFailedClearWithoutCommandRetriesUntilAReformation)
{
    ASSERT_TRUE(db.put_raw("/detachednodes/node2", names({"pkgA"})));
    pm_set_detached_nodes({{"node2", {}}});
    begin_rc = -1;
    pm_begin_clear_detached_trans(nullptr, 0);
    const std::string retry = std::string(PM_CLEAR_DETACHED_RETRY_TIMER) + " 2";
    EXPECT_EQ(std::vector<std::string>{retry}, timers);
    EXPECT_EQ(1, pm_clear_detached_retry_pending());
    begin_rc = 0;
    pm_event_handler(timer_event(PM_CLEAR_DETACHED_RETRY_TIMER));
    EXPECT_EQ(2, begins);
    EXPECT_EQ(0, pm_clear_detached_retry_pending());
    begin_reply(EBUSY);
    EXPECT_EQ((std::vector<std::string>{retry, retry}), timers);
    pm_event_handler(timer_event(PM_CLEAR_DETACHED_RETRY_TIMER));
    begin_reply(0);
    commit_reply(EIO);
    EXPECT_EQ((std::vector<std::string>{retry, retry, retry}), timers);
    EXPECT_EQ("pkgA", record_of("node2")) << "the aborted transaction changed nothing";
    EXPECT_EQ(1, pm_detached_nodes_busy());
    // A reformation ends the retries.
    pm_event_handler(hmtest::pm_cluster_status_change(5, 2));
    EXPECT_EQ(std::string("stop ") + PM_CLEAR_DETACHED_RETRY_TIMER, timers.back());
    EXPECT_EQ(0, pm_clear_detached_retry_pending());
    EXPECT_EQ(0, pm_detached_nodes_busy());
    EXPECT_EQ(3, begins);
}

// The clear-detached command: a multi-node package detached on node 2 is
// halted there for good and its name leaves node 2's object when the
// transaction commits, which answers the command 0; a second clear while
// it runs is answered 114 at once; an invalid sub-op 13; a transaction
// refused at begin 114.
TEST_F(PmDetach, ClearDetachedEndsWithItsTransactionAndOneRunsAtATime)
{
    hmtest::pm_make_coordinator();
    ASSERT_TRUE(db.put_raw("/detachednodes/node2", names({"pkgA", "pkgB"})));
    hmtest::pm_set_node_state(b, 2, P_DETACHED);
    hmtest::pm_set_global_state(b, P_DETACHED, 0);
    hmtest::pm_set_node_state(a, 2, P_DETACHED);
    hmtest::pm_set_global_state(a, P_DETACHED, 2);
    hmtest::LogCapture log;
    auto answers = [&] {
        std::vector<uint32_t> out;
        for (const auto &r : rec.calls.replies)
            out.push_back(hmtest::pm_answer(r).status);
        return out;
    };
    auto command = [&](uint32_t pkg, uint32_t node, uint32_t sub_op) {
        pm_event_handler(
            hmtest::pm_msg_event(2, false, hmtest::pm_cmd_bytes(PM_CMD_CLEAR_DETACHED, pkg, node, "", sub_op)));
    };
    command(8, 2, 1);
    EXPECT_EQ(1, begins);
    EXPECT_TRUE(answers().empty()) << "the command waits for its transaction";
    EXPECT_EQ(1, log.count("Initiating a CDB transaction to clear detached for package pkgB"));
    EXPECT_EQ(uint32_t(P_NOT_OWNED), pm_get_node_p_state(b, 2));
    EXPECT_EQ(0u, pm_w(pm_find_node(b, 2)->node_info[PN_LOCAL_FLAGS]) & P_NODE_ENABLED);
    EXPECT_EQ(1, pm_detached_nodes_busy());

    command(7, 2, 1);
    EXPECT_EQ(std::vector<uint32_t>{114}, answers()) << "another clear runs";
    EXPECT_EQ(1, begins);

    begin_reply(0);
    EXPECT_EQ(1, log.count("Updating detached object /detachednodes/node2"));
    commit_reply(0);
    EXPECT_EQ((std::vector<uint32_t>{114, 0}), answers());
    EXPECT_EQ(1, log.count("Halted detached package pkgB on node node2."));
    EXPECT_EQ("pkgA", record_of("node2"));
    EXPECT_EQ(0, pm_detached_nodes_busy());

    command(7, 2, 3);
    EXPECT_EQ((std::vector<uint32_t>{114, 0, 13}), answers());
    EXPECT_EQ(1, log.count("cmd_clear_detached_begin: invalid sub_op: 3."));

    // The failover package's owner is node 2; the transaction is refused.
    begin_rc = -1;
    command(7, 2, 2);
    EXPECT_EQ((std::vector<uint32_t>{114, 0, 13, 114}), answers());
    EXPECT_EQ(1, log.count("Haltpkg auto trans begin failed. Error out command."));
    EXPECT_EQ(0, pm_detached_nodes_busy());
    EXPECT_EQ("pkgA", record_of("node2"));
}

} // namespace
