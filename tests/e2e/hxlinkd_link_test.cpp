// Link-level monitoring on a harness node's veth: the first pass reports
// the link as it is (down here), later passes only changes; with
// NETSEN_IGNORE_LINK_STATUS no report is made at all. The interface entry
// shows the reports (status and the link bit).
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <string>

#include "config/model/cf_cluster.h"
#include "e2e/support/harness.h"
#include "netsen/hxlinkd_ip.h"
#include "netsen/hxlinkd_ipmon.h"
#include "netsen/hxlinkd_link.h"
#include "netsen/support/ip_world.h"
#include "utils/core/platform_vars.h"

namespace {

using namespace std::chrono_literals;
using hmtest::TestCluster;

#define CHECK(cond)                                                                                                    \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond);                                         \
            return __LINE__ % 250 + 1;                                                                                 \
        }                                                                                                              \
    } while (0)

int no_send(const char *, const char *, const void *, size_t) { return 64; }

TEST(HxlinkdLink, PassesReportTheLinkAsItIsThenOnlyItsChanges)
{
    TestCluster c(1);
    const std::string conf = c.node_dir(0) + "/ignore.conf";
    std::ofstream(conf) << "HMRUN=" << c.hmrun(0) << "\nNETSEN_IGNORE_LINK_STATUS=1\n";
    int rc = c.run_in_node(
        0,
        [&] {
            ipworld::World w;
            w.cluster = ipworld::make_cluster({{c.hostname(0), {{1, "eth0", c.addr4(0), 24, true, {}}}}}, 0,
                                              {c.subnet4()});
            ipworld::install(&w);
            hxlinkd_ip_update_config();
            hxlinkd_ip_monitor_set_send(no_send);
            auto sh = [](const char *cmd) { return system(cmd) == 0; };
            auto entry = [&] { return w.sdb["hw/eth0"]; };
            CHECK(hxlinkd_monitor_init() == 0);
            // Down before the first pass: reported down.
            CHECK(sh("ip link set eth0 down"));
            hxlinkd_monitor();
            CHECK(hxlinkd_monitor_current().size() == 1 && hxlinkd_monitor_current()[0].link == 0);
            CHECK(entry().status == HXLINKD_STATUS_DOWN && entry().failure == 2);
            CHECK(w.sdb[c.subnet4()].status == HXLINKD_STATUS_DOWN);
            int calls = w.sdb_calls;
            hxlinkd_monitor(); // no change, no report
            CHECK(w.sdb_calls == calls);
            CHECK(sh("ip link set eth0 up"));
            hxlinkd_monitor();
            CHECK(entry().status == HXLINKD_STATUS_UP && entry().failure == 0);
            CHECK(w.sdb[c.subnet4()].status == HXLINKD_STATUS_UP);
            // The link back made the local address unknown: with no peer
            // answering, the IP pass has not decided it yet.
            ipmon_ip *ip = hxlinkd_ip_monitor_lookup_ip(c.addr4(0).c_str());
            CHECK(ip != nullptr && (ip->flags & IP_UP) && (ip->flags & IP_UNKNOWN));
            hxlinkd_monitor_shutdown();

            // Link checks off: no report, not even at the first pass.
            platform_vars_set_file_for_test(conf.c_str());
            ipworld::install(&w);
            hxlinkd_ip_update_config();
            CHECK(hxlinkd_monitor_init() == 0);
            CHECK(sh("ip link set eth0 down"));
            calls = w.sdb_calls;
            hxlinkd_monitor();
            hxlinkd_monitor();
            CHECK(w.sdb_calls == calls);
            CHECK(sh("ip link set eth0 up"));
            hxlinkd_monitor_shutdown();
            hxlinkd_ip_monitor_set_send(nullptr);
            cf_destroy_cluster(&w.cluster);
            return 0;
        },
        60s);
    EXPECT_EQ(0, rc);
}

} // namespace
