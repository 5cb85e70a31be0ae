// Node capacities, weight defaults and load balancing in the cluster file:
// the value rules at their lines, the reserved capacity "package_limit"
// and the end-of-file rules.
#include <arpa/inet.h>

#include <string>
#include <vector>

#include <errno.h>
#include <gtest/gtest.h>

#include "config/model/cf_list_walk.h"
#include "config/support/clfile_fixture.h"
#include "utils/core/yo.h"

namespace {

using hmtest::ClfileRead;
using hmtest::clfile_node;

struct Capacities : ::testing::Test {
  Capacities() { hmtest::clfile_reset(); }
  ~Capacities() override { hmtest::clfile_reset(); }
};

// Two nodes (with the quorum server a two-node cluster needs), each block
// followed by its own capacity lines; the head goes before the nodes.
std::string two_nodes(const std::string& head, const std::string& caps1, const std::string& caps2) {
  return "CLUSTER_NAME c1\nQS_HOST qs1\n" + head + clfile_node("node1", 1) + caps1 + clfile_node("node2", 2) + caps2;
}

std::string cap(const std::string& name, const std::string& value) {
  return "CAPACITY_NAME " + name + "\nCAPACITY_VALUE " + value + "\n";
}

struct Row {
  const char* what;
  std::string text;
  const char* logged;  // nullptr: the file is accepted
  const char* ztext = nullptr;  // the structured wording, when checked
};

TEST_F(Capacities, ValuesAndRules) {
  const std::string lb_on = "LOAD_BALANCING ON\n";
  const Row rows[] = {
      // Lines 1-2 head, node1 lines 3-5, its capacities from line 6; node2
      // then starts at 6 + the lines of node1's capacities.
      {"package_limit then memory", two_nodes("", cap("package_limit", "3"), cap("memory", "5")),
       "Invalid entry CAPACITY_NAME line 11. You cannot define another capacity when the reserved capacity "
       "\"package_limit\" is defined\n",
       "Invalid entry CAPACITY_NAME. You cannot define another capacity when the reserved capacity \"package_limit\" is "
       "defined\n"},
      {"memory then package_limit", two_nodes("", cap("memory", "5"), cap("package_limit", "3")),
       "Invalid CAPACITY_NAME \"memory\" for node \"node1\". No other capacity can be defined when the reserved "
       "capacity \"package_limit\" is defined\n",
       "Invalid CAPACITY_NAME \"memory\" for node \"node1\". No other capacity can be defined when the reserved "
       "capacity \"package_limit\" is defined\n"},
      {"package_limit with a weight default",
       two_nodes("WEIGHT_NAME cpu\nWEIGHT_DEFAULT 2\n", cap("package_limit", "3"), ""),
       "Invalid WEIGHT_NAME \"cpu\". No weight default can be defined when the reserved capacity \"package_limit\" is "
       "defined\n"},
      {"three decimals", two_nodes("", cap("cpu", "0.125"), ""), nullptr},
      {"four decimals", two_nodes("", cap("cpu", "0.1255"), ""),
       "Invalid value (0.1255) for entry CAPACITY_VALUE, line 7. Capacity value must be an unsigned floating point "
       "with at most 3 digits after decimal point or INFINITE.\n",
       "Invalid value (0.1255) for entry CAPACITY_VALUE. Capacity value must be an unsigned floating point with at "
       "most 3 digits after decimal point or INFINITE.\n"},
      {"a point without decimals", two_nodes("", cap("cpu", "5."), ""), "Invalid value (5.) for entry CAPACITY_VALUE"},
      {"one million", two_nodes("", cap("cpu", "1000000"), ""), nullptr},
      {"one million and a thousandth (a float)", two_nodes("", cap("cpu", "1000000.001"), ""), nullptr},
      {"one million and a half", two_nodes("", cap("cpu", "1000000.5"), ""),
       "Invalid value 1000000.5 for entry CAPACITY_VALUE line 7. Capacity value must be between 0 and 1000000\n"},
      {"twenty zeros and a one", two_nodes("", cap("cpu", std::string(20, '0') + "1"), ""),
       "Value specified for CAPACITY_VALUE at line 7 is too long. Its length should not exceed 19 characters\n"},
      {"infinite with balancing", two_nodes(lb_on, cap("cpu", "infinite"), cap("cpu", "INFINITE")), nullptr},
      {"balancing with finite and infinite", two_nodes(lb_on, cap("cpu", "4"), cap("cpu", "INFINITE")),
       "Capacity should be a finite value or INFINITE for all nodes when LOAD_BALANCING is ON.\n"},
      {"infinite without balancing", two_nodes("LOAD_BALANCING off\n", cap("cpu", "INFINITE"), ""),
       "Capacity value for node node1 cannot be INFINITE when LOAD_BALANCING is OFF.\n"},
      {"balancing on a node without capacity", two_nodes(lb_on, cap("cpu", "4"), ""),
       "At least one capacity should be defined for node node2 when LOAD_BALANCING is ON.\n"},
      {"balancing with two capacities", two_nodes(lb_on, cap("cpu", "4") + cap("mem", "4"), cap("cpu", "4")),
       "Number of capacities defined for node node1 is more than one."},
      {"balancing with other names", two_nodes(lb_on, cap("cpu", "4"), cap("mem", "4")),
       "All nodes should have same capacity name configured\n"},
      {"balancing with the reserved capacity", two_nodes(lb_on, cap("package_limit", "4"), cap("package_limit", "4")),
       "Reserved capacity \"package_limit\" cannot be defined for node node1 when LOAD_BALANCING is ON \n"},
      {"a fifth capacity", two_nodes("", cap("a", "1") + cap("b", "1") + cap("c", "1") + cap("d", "1") +
                                             "CAPACITY_NAME bad/name\n", ""),
       "Invalid entry CAPACITY_NAME line 14. Number of capacities cannot exceed 4\n"},
      {"two names in a row", two_nodes("", "CAPACITY_NAME cpu\nCAPACITY_NAME mem\n", ""),
       "Invalid node capacity definition. No CAPACITY_VALUE parameter specified for the CAPACITY_NAME entry cpu\n"},
      {"ending after a name", two_nodes("", "", "CAPACITY_NAME cpu\n"),
       "Invalid node capacity definition. No CAPACITY_VALUE parameter specified for the CAPACITY_NAME entry cpu\n"},
      {"a name twice", two_nodes("", cap("cpu", "1") + cap("cpu", "2"), ""), "CAPACITY_NAME cpu specified twice, line 8\n"},
      {"capacity before any node", "CAPACITY_NAME cpu\n",
       "Unable to find NODE_NAME entry for CAPACITY_NAME entry on line: 1 \nSpecify NODE_NAME entry first. \n"},
      {"value without name", two_nodes("", "CAPACITY_VALUE 4\n", ""),
       "Unable to find CAPACITY_NAME entry for CAPACITY_VALUE entry on line 6.\n"},
      {"value word missing", two_nodes("", "CAPACITY_NAME cpu\nCAPACITY_VALUE\n", ""),
       "A valid value is required for CAPACITY_VALUE, line 7 \n"},
      {"reserved weight name", "WEIGHT_NAME package_limit\n",
       "Invalid entry WEIGHT_NAME line 1. Default value for the reserved weight \"package_limit\" is 1. It cannot be "
       "redefined\n"},
      {"weight default out of range", "WEIGHT_NAME cpu\nWEIGHT_DEFAULT 1000001\n",
       "Invalid value 1000001 for entry WEIGHT_DEFAULT line 2. Weight default value must be between 0 and 1000000\n"},
      {"weight default infinite", "WEIGHT_NAME cpu\nWEIGHT_DEFAULT INFINITE\n",
       "Invalid value (INFINITE) for entry WEIGHT_DEFAULT, line 2. Default value for weight must be an unsigned "
       "floating point with at most 3 digits after decimal point\n"},
      {"a fifth weight", "WEIGHT_NAME a\nWEIGHT_DEFAULT 1\nWEIGHT_NAME b\nWEIGHT_DEFAULT 1\nWEIGHT_NAME c\n"
                         "WEIGHT_DEFAULT 1\nWEIGHT_NAME d\nWEIGHT_DEFAULT 1\nWEIGHT_NAME e\n",
       "Invalid entry WEIGHT_NAME line 9. Number of package weight defaults cannot exceed 4\n"},
      {"ending after a weight name", two_nodes("WEIGHT_NAME cpu\n", "", ""),
       "Invalid package weight default definition. No WEIGHT_DEFAULT parameter specified for the WEIGHT_NAME entry "
       "cpu\n"},
      {"LOAD_BALANCING twice", "LOAD_BALANCING on\nLOAD_BALANCING off\n",
       "LOAD_BALANCING already set to ON.Too many LOAD_BALANCING entries, line 2\n"},
      {"LOAD_BALANCING maybe", "LOAD_BALANCING maybe\n", "maybe is not a correct value for LOAD_BALANCING on line 1\n"},
  };
  for (const Row& row : rows) {
    for (bool z : {false, true}) {
      SCOPED_TRACE(std::string(row.what) + (z ? " (structured)" : ""));
      hmtest::clfile_reset();
      ClfileRead r;
      hmtest::clfile_read(r, row.text, CF_READ_ALL, z);
      if (row.logged == nullptr) {
        EXPECT_EQ(r.rc, 0) << r.log;
        continue;
      }
      EXPECT_EQ(r.rc, -1);
      EXPECT_EQ(r.err, EINVAL);
      EXPECT_TRUE(r.logged(row.logged)) << r.log;
      if (z && row.ztext != nullptr) {
        EXPECT_EQ(hmtest::clfile_cmd_errors(), std::vector<std::string>{hmtest::clfile_plus(row.ztext)});
      }
    }
  }
}

std::string weights(cl_list& list) {
  std::string s;
  for (cf_weight* w : cf_each<cf_weight>(list)) {
    if (!s.empty()) s += ",";
    s += std::string(w->name) + "=" + w->value + "/" + w->weight.value + (ntohl(w->weight.spare_0) == 1 ? "" : "!");
  }
  return s;
}

TEST_F(Capacities, RecordsAndTheReservedDefault) {
  {
    ClfileRead r;
    hmtest::clfile_read(r, two_nodes("LOAD_BALANCING ON\nWEIGHT_NAME cpu\nWEIGHT_DEFAULT 0.5\n", cap("cpu", "INFINITE"),
                                     cap("cpu", "infinite")));
    ASSERT_EQ(r.rc, 0) << r.log;
    EXPECT_STREQ(yo_get_string(r.c->cluster_config, "load_balancing"), "true");
    EXPECT_EQ(weights(r.c->weight_defaults), "cpu=0.5/0.5");
    for (cf_node* n : cf_each<cf_node>(r.c->nodes)) EXPECT_EQ(weights(n->capacities), "cpu=-1/-1");
  }
  {
    ClfileRead r;
    hmtest::clfile_read(r, two_nodes("", cap("package_limit", "3"), cap("package_limit", "7")));
    ASSERT_EQ(r.rc, 0) << r.log;
    EXPECT_EQ(yo_get_string(r.c->cluster_config, "load_balancing"), nullptr);
    EXPECT_EQ(weights(r.c->weight_defaults), "package_limit=1/1");
    auto* second = reinterpret_cast<cf_node*>(r.c->nodes.first->next);
    EXPECT_EQ(weights(second->capacities), "package_limit=7/7");
  }
  {
    // The pending capacity is the one named last, across a NODE_NAME line.
    ClfileRead r;
    hmtest::clfile_read(r, "CLUSTER_NAME c1\nQS_HOST qs1\n" + clfile_node("node1", 1) + "CAPACITY_NAME cpu\n" +
                               clfile_node("node2", 2) + "CAPACITY_VALUE 2\n");
    ASSERT_EQ(r.rc, 0) << r.log;
    auto* first = reinterpret_cast<cf_node*>(r.c->nodes.first);
    EXPECT_EQ(weights(first->capacities), "cpu=2/2");
  }
}

}  // namespace
