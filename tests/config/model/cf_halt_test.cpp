// Halting nodes over a small running cluster record, with the client
// requests replaced by recording doubles that change the record's status
// words as the real requests would (a halted package goes down on its
// node, disabling clears switching, enabling sets it). Node halts and the
// wait need the configuration lock; without a reachable node the lock
// fails, which is itself one of the failure rows.
#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/model/cf_halt.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/support/cf_fixture.h"
#include "utils/support/log_capture.h"

namespace {

constexpr uint32_t kUp = 0x4;  // package state on a node
constexpr uint32_t kDown = 0x2;
constexpr uint32_t kFailover = CF_PKG_TYPE_MODULAR;
constexpr uint32_t kMulti = CF_PKG_TYPE_MODULAR | CF_PKG_TYPE_MULTI_NODE;
constexpr uint32_t kSmn = CF_PKG_TYPE_MODULAR | CF_PKG_TYPE_SYSTEM_MULTI_NODE;

struct Doubles {
  std::vector<std::string> calls;
  std::string fail_halt;          // package whose halt fails
  std::set<std::string> stuck;    // packages whose halt leaves them up
  std::string oldest = "A.12.10.00";
  std::vector<uint32_t> members;  // group members' node ids
  int halt_node_result = 0;
};
Doubles* d = nullptr;

const char* nm(cf_node* n) { return n->node.node_name; }
uint32_t nid(cf_node* n) { return ntohl(n->node.node_id); }

bool depends_on(pkg* q, pkg* p) {
  for (cf_p_dep* dep : cf_each<cf_p_dep>(q->deps))
    if (ntohl(dep->dep.pkg_id) == ntohl(p->pkg.pkg_id)) return true;
  return false;
}

const cf_halt_ops kDoubles = {
    [](cl_com_handle*, const char* node, const char*, cl_clogh*) {
      d->calls.push_back(std::string("audit ") + node);
      return 0;
    },
    [](cl_com_handle*, cl*, cf_node* n, pkg* p, cl_clogh*) {
      d->calls.push_back(std::string("disable ") + p->pkg.pkg_name + " on " + nm(n));
      return 0;
    },
    [](cl_com_handle*, cl*, pkg* p, const char*, cl_clogh*) {
      d->calls.push_back(std::string("disable-switching ") + p->pkg.pkg_name);
      p->flags &= ~CF_PKG_SWITCHING;
      return 0;
    },
    [](cl_com_handle*, cl*, pkg* p, const char*, cl_clogh*) {
      d->calls.push_back(std::string("enable ") + p->pkg.pkg_name);
      p->flags |= CF_PKG_SWITCHING;
      return 0;
    },
    [](cl_com_handle*, cl* c, const char* const* names, int count, int, const char*, int, cl_clogh*) {
      std::string s = "enable-all";
      for (int i = 0; i < count; i++) {
        s += std::string(" ") + names[i];
        cf_lookup_package_by_name(c, names[i])->flags |= CF_PKG_SWITCHING;
      }
      d->calls.push_back(s);
      return 0;
    },
    [](cl* c, pkg* p, cf_node* n, char* buf, size_t size, cl_clogh*) {
      std::string up;
      for (pkg* q : cf_each<pkg>(c->pkgs))
        if (depends_on(q, p) && cf_package_using_node(q, nid(n)) == 1) up += q->pkg.pkg_name;
      snprintf(buf, size, "%s", up.c_str());
      return up.empty() ? 0 : -1;
    },
    [](cl* c, pkg*, pkg* p, cf_node* n, pkg** array, int size, cl_clogh*) {
      // p, then depth first the packages that depend on it and run on n.
      std::vector<pkg*> stack{p};
      while (!stack.empty()) {
        pkg* x = stack.back();
        stack.pop_back();
        pkg** end = array + size;
        if (std::find(array, end, x) == end) {
          pkg** slot = std::find(array, end, nullptr);
          if (slot != end) *slot = x;
        }
        for (pkg* q : cf_each<pkg>(c->pkgs))
          if (depends_on(q, x) && cf_package_using_node(q, nid(n)) == 1) stack.push_back(q);
      }
    },
    [](cl_com_handle*, cl* c, pkg* p, const char* const* nodes, int count, const char*, int, cl_clogh*) {
      EXPECT_EQ(count, 1);
      d->calls.push_back(std::string("halt ") + p->pkg.pkg_name + " on " + nodes[0]);
      if (d->fail_halt == p->pkg.pkg_name) return 7;
      if (d->stuck.count(p->pkg.pkg_name) != 0) return 0;
      cf_node* n = cf_lookup_node_by_name(c, nodes[0]);
      cf_p_node* e = cf_lookup_p_node(p, nid(n));
      e->flags = (e->flags & ~0xFFu) | kDown;
      if ((ntohl(p->pkg.flags) & CF_PKG_TYPE_MULTI_NODE) == 0) p->flags |= CF_PKG_DOWN;
      return 0;
    },
    [](cl_com_handle*, cl*, cf_node* n, int force, int detach, const char*, cl_clogh*) {
      d->calls.push_back(std::string("halt-node ") + nm(n) + " force=" + std::to_string(force) +
                         " detach=" + std::to_string(detach));
      return d->halt_node_result;
    },
    [](cl*, const char* const* names, int count, int state, int seconds, int, cl_clogh*) {
      d->calls.push_back("wait " + std::to_string(count) + " state=" + std::to_string(state) + " s=" +
                         std::to_string(seconds) + " first=" + names[0]);
      return 0;
    },
    [](cl_com_handle*, uint32_t* ids, int max, int* count, cl_clogh*) {
      *count = 0;
      for (uint32_t id : d->members)
        if (*count < max) ids[(*count)++] = id;
      return 0;
    },
    [](cl*, cl_clogh*) { return d->oldest.c_str(); },
};

class Halt : public ::testing::Test {
 protected:
  void SetUp() override {
    d = &doubles;
    cf_halt_requests = kDoubles;
    cf_halt_settle_ms = 0;
    c = fx::new_cluster(7, "c1");
    c->flags = CF_CL_UP;
    for (uint32_t i = 1; i <= 3; i++) {
      cf_node* n = fx::add_node(c, i, ("n" + std::to_string(i)).c_str());
      n->flags = CF_NODE_CLUSTER_RUNNING;
      snprintf(n->hm_version, sizeof n->hm_version, "A.12.10.00");
    }
  }
  void TearDown() override {
    fx::free_cluster(c);
    cf_halt_requests = cf_halt_ops{};
    cf_halt_settle_ms = 3000;
    d = nullptr;
  }
  cf_node* node(int i) { return cf_lookup_node(c, static_cast<uint32_t>(i)); }
  // A package on the given nodes, up where listed in `up`.
  pkg* package(const char* name, uint32_t type, std::vector<uint32_t> nodes, std::vector<uint32_t> up) {
    pkg* p = fx::add_pkg(c, static_cast<uint32_t>(c->pkgs.count + 1), name, type);
    uint32_t order = 1;
    for (uint32_t n : nodes) {
      bool running = std::find(up.begin(), up.end(), n) != up.end();
      fx::add_pkg_node(p, n, order++, running ? kUp : kDown);
      if (running && (type & CF_PKG_TYPE_MULTI_NODE) == 0) p->current_owner = n;
    }
    p->flags = CF_PKG_SWITCHING | (up.empty() ? CF_PKG_DOWN : CF_PKG_UP);
    return p;
  }
  int halt(std::vector<const char*> names, int force = 0, int detach = 0, int preview = 0) {
    return cf_halt_nodes(nullptr, c, names.data(), static_cast<int>(names.size()), 1, force, detach, "audit text",
                         preview, "hxnodedown", 0, nullptr);
  }
  std::vector<std::string> calls_starting(const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& s : doubles.calls)
      if (s.rfind(prefix, 0) == 0) out.push_back(s);
    return out;
  }
  Doubles doubles;
  cl* c = nullptr;
  hmtest::LogCapture log;
};

TEST_F(Halt, Checks) {
  // Not running: two notices, nothing asked.
  c->flags = 0;
  EXPECT_EQ(halt({"n1"}), 0);
  EXPECT_EQ(log.count("The cluster currently does not appear to be active.\n"), 1);
  EXPECT_EQ(log.count("Cluster may be active on other nodes.\n"), 1);
  EXPECT_TRUE(doubles.calls.empty());
  c->flags = CF_CL_UP;

  // Only unreachable nodes.
  log.clear();
  node(1)->flags = CF_NODE_EXPIRED;
  node(2)->flags = CF_NODE_EXPIRED;
  EXPECT_EQ(halt({"n1", "n2"}), -1);
  for (const char* n : {"n1", "n2"}) {
    EXPECT_EQ(log.count(std::string("Unable to halt the node ") + n + ".\n"), 1);
    EXPECT_EQ(log.count(std::string("Node ") + n + " is not reachable.\n"), 1);
  }
  EXPECT_EQ(log.count("Halt operation may not have succeeded. Check the syslog file for information.\n"), 1);
  EXPECT_TRUE(doubles.calls.empty());
  node(1)->flags = node(2)->flags = CF_NODE_CLUSTER_RUNNING;

  // Detach with a system multi-node package: EBUSY, the others still examined.
  log.clear();
  package("smn", kSmn, {1, 2, 3}, {1, 2, 3});
  package("legacy", CF_PKG_TYPE_MULTI_NODE, {1, 2}, {1});
  errno = 0;
  EXPECT_EQ(halt({"n1"}, 0, 1), 1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(log.count("hxnodedown -d is not supported with System Multi Node package smn configured in the cluster.\n"),
            1);
  EXPECT_EQ(log.count("hxnodedown -d is not supported with legacy package legacy.\n"), 1);
  EXPECT_TRUE(doubles.calls.empty());
  fx::free_cluster(c);
  SetUp();
}

TEST_F(Halt, RunningPackagesAndCleanupRefuseWithoutForce) {
  package("fo", kFailover, {1, 2}, {1});
  package("mn", kMulti, {1, 2, 3}, {1, 2, 3});
  log.clear();
  EXPECT_EQ(halt({"n1", "n2"}), 1);
  EXPECT_EQ(log.count("Package fo is still running on"), 1);  // once
  EXPECT_EQ(log.count("Package mn is still running on n1.\n"), 1);
  EXPECT_EQ(log.count("Package mn is still running on n2.\n"), 1);
  EXPECT_EQ(log.count("Package mn is still running on n3"), 0);  // not halting
  EXPECT_EQ(log.count("Use the -f option to forcefully halt the cluster/node including halting packages.\n"), 1);
  EXPECT_TRUE(doubles.calls.empty());

  // Clean-up needed on a halting node: refused even with force.
  pkg* mn = cf_lookup_package_by_name(c, "mn");
  cf_lookup_p_node(mn, 2)->flags = 0x80 | 0x8000 | 0x800;
  log.clear();
  EXPECT_EQ(halt({"n2"}, 1), 1);
  EXPECT_EQ(log.count("Unable to halt the cluster: package mn requires cleanup on node n2.\n"), 1);
  EXPECT_EQ(log.count("hxpkgset -e -n n2 mn"), 1);
  EXPECT_EQ(log.count("hxpkgstop -n n2 mn"), 1);
  EXPECT_TRUE(doubles.calls.empty());
}

TEST_F(Halt, PreviewAsksNobody) {
  package("fo", kFailover, {1, 2}, {1});
  testing::internal::CaptureStdout();
  EXPECT_EQ(halt({"n1"}, 1, 0, 1), 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(out.empty());
  EXPECT_TRUE(doubles.calls.empty());
  EXPECT_EQ(node(1)->flags & 0x7e, 0x2u);  // marked halted in the record
}

TEST_F(Halt, DependentsFirstAndFailoverOnce) {
  // a requires b requires c, all multi-node on n1 and n2; fo fails over.
  pkg* cp = package("c", kMulti, {1, 2}, {1, 2});
  pkg* bp = package("b", kMulti, {1, 2}, {1, 2});
  pkg* ap = package("a", kMulti, {1, 2}, {1, 2});
  fx::add_dep(bp, "c", ntohl(cp->pkg.pkg_id));
  fx::add_dep(ap, "b", ntohl(bp->pkg.pkg_id));
  package("fo", kFailover, {1, 2}, {2});
  EXPECT_EQ(halt({"n1", "n2"}, 1), 16);  // no node to lock here
  // On each node a before b before c; the failover package once, on its
  // owner, within the first node's passes.
  std::vector<std::string> halts = calls_starting("halt ");
  auto at = [&](const std::string& s) { return std::find(halts.begin(), halts.end(), s) - halts.begin(); };
  EXPECT_EQ(halts.size(), 7u) << testing::PrintToString(halts);
  for (const char* n : {"n1", "n2"}) {
    std::string on = std::string(" on ") + n;
    EXPECT_LT(at("halt a" + on), at("halt b" + on)) << testing::PrintToString(halts);
    EXPECT_LT(at("halt b" + on), at("halt c" + on)) << testing::PrintToString(halts);
  }
  EXPECT_EQ(std::count(halts.begin(), halts.end(), "halt fo on n2"), 1);
  EXPECT_LT(at("halt fo on n2"), at("halt a on n2"));
  // Audit on each halting node, then disabling, before any halt.
  EXPECT_EQ(doubles.calls.front(), "audit n1");
  EXPECT_EQ(calls_starting("disable-switching"), std::vector<std::string>{"disable-switching fo"});
  // Switching given back in one request (A.12.00.00 and later).
  EXPECT_EQ(calls_starting("enable"), std::vector<std::string>{"enable-all fo"});
  // The lock failure names what this call left behind.
  EXPECT_EQ(log.count("Unable to halt cluster services at this time.  Please try again later.\n"), 1);
  std::string named = "Packages halted by this operation:";
  for (auto& h : halts) named += " " + h.substr(5, h.find(" on ") - 5);
  EXPECT_EQ(log.count(named + "\n"), 1) << named;
  EXPECT_EQ(log.count("Packages remain disabled on nodes: n1 n2\n"), 1);
  EXPECT_TRUE(calls_starting("halt-node").empty());
}

TEST_F(Halt, FailedHaltReenablesTheOthers) {
  pkg* p1 = package("p1", kFailover, {1, 2}, {1});
  pkg* p2 = package("p2", kFailover, {1, 2}, {1});
  pkg* p3 = package("p3", kFailover, {1, 2}, {1});
  p1->pkg.priority = htonl(30);
  p3->pkg.priority = htonl(10);
  doubles.fail_halt = "p2";
  EXPECT_EQ(halt({"n1"}, 1), 7);
  EXPECT_EQ(calls_starting("enable"), std::vector<std::string>{"enable-all p1 p3"});
  EXPECT_FALSE(p2->flags & CF_PKG_SWITCHING);
  EXPECT_TRUE(calls_starting("halt-node").empty());

  // Below A.12.00.00: one by one in priority order.
  fx::free_cluster(c);
  doubles = Doubles{};
  SetUp();
  p1 = package("p1", kFailover, {1, 2}, {1});
  p2 = package("p2", kFailover, {1, 2}, {1});
  p3 = package("p3", kFailover, {1, 2}, {1});
  p1->pkg.priority = htonl(30);
  p3->pkg.priority = htonl(10);
  doubles.fail_halt = "p2";
  doubles.oldest = "A.11.20.00";
  EXPECT_EQ(halt({"n1"}, 1), 7);
  EXPECT_EQ(calls_starting("enable"), (std::vector<std::string>{"enable p3", "enable p1"}));
}

TEST_F(Halt, HeldBackPackageWhoseDependentStaysUpEndsThePasses) {
  pkg* base = package("base", kMulti, {1, 2}, {1, 2});
  pkg* top = package("top", kMulti, {1, 2}, {1, 2});
  fx::add_dep(top, "base", ntohl(base->pkg.pkg_id));
  package("fo", kFailover, {1, 2}, {1});
  doubles.stuck = {"top"};  // its halt leaves it up
  EXPECT_EQ(halt({"n1"}, 1), 1);
  EXPECT_EQ(log.count("Unable to halt package base on n1: its dependent top is still up.\n"), 1);
  EXPECT_EQ(calls_starting("enable"), std::vector<std::string>{"enable-all fo"});
  // Halted here: fo and top (whose halt left it up); base never.
  std::vector<std::string> halts = calls_starting("halt ");
  EXPECT_EQ(std::count(halts.begin(), halts.end(), "halt base on n1"), 0);
  std::string named = "Packages halted by this operation:";
  for (auto& h : halts) named += " " + h.substr(5, h.find(" on ") - 5);
  EXPECT_EQ(halts.size(), 2u);
  EXPECT_EQ(log.count(named + "\n"), 1) << named;
  EXPECT_TRUE(calls_starting("halt-node").empty());
}

TEST_F(Halt, ForceOnAHaltedNodeWithDetachedPackages) {
  node(3)->flags = CF_NODE_NO_CLUSTER;
  pkg* mn = package("mn", kMulti, {1, 3}, {3});
  cf_lookup_p_node(mn, 3)->flags |= 0x20000;
  EXPECT_EQ(halt({"n3"}, 1), 0);
  EXPECT_EQ(calls_starting("halt "), std::vector<std::string>{"halt mn on n3"});
  EXPECT_TRUE(calls_starting("halt-node").empty());
  EXPECT_EQ(log.count("Successfully halted all nodes specified.\n"), 1);
}

TEST_F(Halt, UnsetRequestsFailAsARefusedAudit) {
  cf_halt_requests = cf_halt_ops{};
  package("fo", kFailover, {1, 2}, {1});
  EXPECT_NE(halt({"n1"}, 1), 0);
  EXPECT_GE(log.count("Unable to halt cluster services at this time.  Please try again later.\n"), 1);
}

}  // namespace

namespace {

TEST_F(Halt, ExclusionaryDependencyDisablesTheOtherPackageEvenForALocalHalt) {
  pkg* fo = package("fo", kFailover, {1, 2}, {1});
  pkg* other = package("other", kFailover, {1, 2}, {2});
  cf_p_dep* dep = fx::add_dep(fo, "other", ntohl(other->pkg.pkg_id));
  dep->dep.flags = htonl(BCONFIG_DEP_DOWN);
  const char* names[] = {"n1"};
  // The local-halt flag keeps fo's own switching, not the exclusionary one.
  EXPECT_EQ(cf_halt_nodes(nullptr, c, names, 1, 0, 1, 0, "audit", 0, "hxnodedown", 1, nullptr), 16);
  EXPECT_EQ(calls_starting("disable-switching"), std::vector<std::string>{"disable-switching other"});
  EXPECT_EQ(log.count("hxnodedown: Disabling automatic failover for package other because it has an exclusionary "
                      "dependency on package fo which is being halted.\n"),
            1);
  EXPECT_EQ(log.count("hxnodedown: disabling package fo\n"), 1);
  // Given back after the package halts.
  EXPECT_EQ(calls_starting("enable"), std::vector<std::string>{"enable-all other"});
  EXPECT_TRUE(other->flags & CF_PKG_SWITCHING);
}

}  // namespace
