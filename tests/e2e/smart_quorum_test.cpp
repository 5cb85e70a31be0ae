// Smart quorum on four harness nodes at two sites (real hxcfgd, hxcored
// and hxgresd) with the test quorum server on a fifth host: each node's
// hxgresd holds the site-controller resource "sitecontroller_genres",
// ACTIVE (4) on one node of site 1 and PASSIVE (3) on the others. The
// sites split on the heartbeat network while both still reach the
// server over a second network; each site's coordinator asks the server
// for the lock with the site value its members carried while aligning:
// site 1's with "ACTIVE" (its member's, not its own), site 2's with
// "PASSIVE".
//
// Timings: member timeout 2 s; the waits allow several reformation times.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "config/support/cf_cdb_builder.h"
#include "e2e/support/fault_cluster.h"
#include "genres/support/gres_text.h"
#include "support/wait.h"
#include "utils/core/yo.h"

namespace {

using namespace std::chrono_literals;
using hmtest::FaultCluster;

const auto kForm = 150s;
const auto kChange = 90s;

std::string bin(const std::string &rel) { return hmtest::program_path(rel); }

// The site value of the first lock request each node sent the server
// after `from` (its output), by the requesting node's name.
std::map<std::string, std::string> site_values(const std::string &out, size_t from)
{
    std::map<std::string, std::string> by_node;
    std::istringstream in(out.substr(from));
    auto field = [](const std::string &line, const std::string &key) {
        size_t at = line.find(key + "=");
        if (at == std::string::npos)
            return std::string();
        at += key.size() + 1;
        return line.substr(at, line.find('|', at) - at);
    };
    for (std::string line; std::getline(in, line);)
        if (line.rfind("RECV ", 0) == 0 && (field(line, "op") == "get" || field(line, "op") == "set") &&
            !field(line, "site_info").empty())
            by_node.emplace(field(line, "from"), field(line, "site_info"));
    return by_node;
}

TEST(SmartQuorum, EachSitesCoordinatorAsksWithItsMembersSiteControllerValue)
{
    FaultCluster f(5, 4, 2, {{"quorum_method", "server"}, {"quorum_server", "qs"}, {"smart_quorum", "true"}}, 2);
    const int qs = 4;
    const std::string qs_addr = f.c.addr4(qs, 1);
    // Nodes 0 and 1 (ids 1, 2) at site 1, nodes 2 and 3 (ids 3, 4) at site 2.
    f.h.set_map_editor([&](yo *map, int) {
        yo *list = yo_list_create();
        yo_list_append(list, yo_string_create(qs_addr.c_str()));
        yo_map_set(map, "quorum_ip_addresses", list);
        yo *members = yo_get_yo(map, "members");
        for (cl_list2_element *e = cl_list2_first(yo_get_list(members)); e; e = cl_list2_next(e)) {
            yo *m = static_cast<yo *>(cl_list2_element_get_data(e));
            yo_set_string(m, "siteid", atoi(yo_get_string(m, "id")) <= 2 ? "1" : "2");
        }
    });
    const std::string resources = hmtest::gres_config_text({{"sitecontroller_genres", "extended"}});
    f.h.set_db_editor([&](cdbfx::Builder &b) { b.text("/generic_resources", resources); });
    // The server ends when its standard input does: a pipe held open by a
    // sleep of its process group (ended with it at tear-down).
    hmtest::Ready up = f.c.spawn_ready(
        qs, {"/bin/sh", "-c", "sleep 900 | exec \"$0\" --addr \"$1\"", bin("tests/qs_test_server"), f.c.addr4(qs, 1)},
        "qs", "READY", 10s);
    ASSERT_TRUE(up.ok) << up.why;
    f.start_all(4);
    ASSERT_TRUE(f.wait_formed({0, 1, 2, 3}, 4, 1, kForm)) << f.h.log(0);

    const uint32_t values[4] = {3, 4, 3, 3};
    for (int i = 0; i < 4; i++) {
        hmtest::CommandResult r =
            f.c.run(i, {bin("hxgresset"), "-r", "sitecontroller_genres", std::to_string(values[i])}, 60s);
        ASSERT_EQ(0, r.status) << "node " << i << ": " << r.output;
    }

    const size_t mark = f.c.output_of(qs, "qs").size();
    f.c.cut_set({2, 3});
    std::map<std::string, std::string> sent;
    const std::string site1 = f.c.hostname(0), site2 = f.c.hostname(2);
    ASSERT_TRUE(hmtest::wait_until(kChange, [&] {
        sent = site_values(f.c.output_of(qs, "qs"), mark);
        return sent.count(site1) != 0 && sent.count(site2) != 0;
    })) << f.c.output_of(qs, "qs").substr(mark) << f.h.log(0) << f.h.log(2);
    EXPECT_EQ("ACTIVE", sent[site1]) << f.c.output_of(qs, "qs").substr(mark);
    EXPECT_EQ("PASSIVE", sent[site2]) << f.c.output_of(qs, "qs").substr(mark);
    // Only the coordinators asked.
    EXPECT_EQ(2u, sent.size()) << f.c.output_of(qs, "qs").substr(mark);
}

} // namespace
