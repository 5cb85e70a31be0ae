// Refreshing a package record's status from the status database of a real
// cluster daemon (under the real configuration daemon) on one harness
// node: without the package's entry the package and its nodes are left
// unknown; a record that shows the cluster down sets them down without
// asking; an entry that is there is applied to the package and its nodes,
// and one that cannot be applied leaves them unknown.
//
// Timings: member timeout 2 s; the one wait allows the node to form.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "cmdutils/support/status_values.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/support/cf_fixture.h"
#include "config/verify/cf_verify.h"
#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "e2e/support/node_client.h"
#include "sdbapi/cl_sdb_client.h"
#include "lcomm/sdbapi_msg.h"
#include "utils/support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using hmtest::HxcoredNodes;
using hmtest::TestCluster;

constexpr uint32_t kPackageType = 5;

// Every package-node entry has bit, and so has the package.
bool all_have(pkg* p, uint32_t bit) {
  if (!(p->flags & bit)) return false;
  for (cf_p_node* e : cf_each<cf_p_node>(p->nodes))
    if (!(e->flags & bit)) return false;
  return true;
}

// In the node: the refresh against the node's cluster daemon. 0, or the
// step that failed (reported on standard error).
int refresh_on_the_node() {
  cl_com_handle* self = nullptr;
  cl_com_handle* clh = hmtest::node_client_start("pkg_status_test", 1, &self);
  if (clh == nullptr) return 90;
  cl* c = fx::new_cluster(HxcoredNodes::kClusterId, HxcoredNodes::kClusterName);
  fx::add_node(c, 1, "n1");
  fx::add_node(c, 2, "n2");
  pkg* p = fx::add_pkg(c, 1, "pkg_status_pkg");
  fx::add_pkg_node(p, 1, 1, CF_P_NODE_SWITCHING);
  fx::add_pkg_node(p, 2, 2, CF_P_NODE_SWITCHING);
  auto fail = [&](int step, const char* what) {
    fprintf(stderr, "step %d: %s (flags 0x%x, errno %d)\n", step, what, p->flags, errno);
    return step;
  };

  // The cluster up, no entry for the package.
  c->flags = CF_CL_UP;
  p->flags = CF_PKG_UP | CF_PKG_SWITCHING;
  {
    hmtest::LogCapture log;
    if (cf_update_package_status(clh, c, p, nullptr) != -1) return fail(1, "a missing entry refreshed");
    if (log.count("Unable to get package status for pkg_status_pkg: ") != 1) return fail(2, "no message");
  }
  if (!all_have(p, CF_PKG_UNKNOWN) || (p->flags & (CF_PKG_UP | CF_PKG_SWITCHING)))
    return fail(3, "not unknown everywhere");

  // An entry that is no status value: read, refused, left unknown.
  const char token[] = "pkgtok";
  if (int rc = cl_sdb_create_and_set_status(clh, kPackageType, "pkg_status_pkg", 5, "state", sizeof token, token,
                                            SDBAPI_FLAG_TRANSIENT);
      rc != 0)
    return fail(4, "entry not created");
  {
    hmtest::LogCapture log;
    errno = 0;
    if (cf_update_package_status(clh, c, p, nullptr) != -1 || errno != EPROTO) return fail(5, "bad entry applied");
    if (log.count("Unable to apply the package status of pkg_status_pkg (5 bytes)") != 1) return fail(6, "no note");
  }
  if (!all_have(p, CF_PKG_UNKNOWN)) return fail(7, "not unknown after the read");

  // A package entry: up on node 1, owned by it, down on node 2.
  sv::Value v = sv::pkg_status(1, 3, 0x1, {{1, 0x1, 3}, {2, 0x1, 1}});
  if (cl_sdb_set_status(clh, kPackageType, "pkg_status_pkg", uint32_t(v.bytes().size()), v.bytes().data(),
                        sizeof token, token, SDBAPI_FLAG_TRANSIENT) != 0)
    return fail(13, "entry not set");
  if (cf_update_package_status(clh, c, p, nullptr) != 0) return fail(14, "entry not applied");
  if ((p->flags & (CF_PKG_UP | CF_PKG_SWITCHING)) != (CF_PKG_UP | CF_PKG_SWITCHING) || p->current_owner != 1)
    return fail(15, "package not up on node 1");
  if (!(cf_lookup_p_node(p, 1)->flags & CF_PKG_UP) || !(cf_lookup_p_node(p, 2)->flags & CF_PKG_DOWN))
    return fail(16, "node entries not applied");

  // The record shows the cluster down (it went down meanwhile): down
  // everywhere, and the daemon is not asked (a handle is not even needed).
  for (uint32_t state : {uint32_t{CF_CL_DOWN}, uint32_t{CF_CL_UP | CF_CL_STARTING}}) {
    for (cl_com_handle* h : {clh, static_cast<cl_com_handle*>(nullptr)}) {
      c->flags = state;
      p->flags = CF_PKG_UNKNOWN | CF_PKG_SWITCHING | CF_PKG_HALTED;
      hmtest::LogCapture log;
      if (cf_update_package_status(h, c, p, nullptr) != 0) return fail(8, "cluster down: failed");
      if (!all_have(p, CF_PKG_DOWN) || (p->flags & (CF_PKG_UNKNOWN | CF_PKG_SWITCHING)) || !(p->flags & CF_PKG_HALTED))
        return fail(9, "cluster down: not down");
      if (log.count("Set package pkg_status_pkg to 0x1002\n") != 1) return fail(10, "no message");
      if (log.count("Unable to get package status") != 0) return fail(11, "asked the daemon");
    }
  }

  // The record shows the cluster up but no node of the handle runs its
  // daemon any more: unknown, -1, and the library goes on.
  c->flags = CF_CL_UP;
  if (cf_update_package_status(nullptr, c, p, nullptr) != -1 || !all_have(p, CF_PKG_UNKNOWN))
    return fail(12, "no daemon to ask");
  cl_sdb_delete_status(clh, kPackageType, "pkg_status_pkg", sizeof token, token);
  fx::free_cluster(c);
  return 0;
}

TEST(PkgStatus, RefreshFromARealClusterDaemon) {
  TestCluster c(1);
  HxcoredNodes h(c, {{"member_timeout", "2"}});
  h.use_hxcfgd();
  h.start_all(1);
  ASSERT_TRUE(h.wait_log(0, "1 nodes have formed a new cluster", 90s)) << h.log(0);
  EXPECT_EQ(0, c.run_in_node(0, refresh_on_the_node, 60s)) << h.log(0);
}

}  // namespace
