// The address checks of a package's ip_subnet values: one ip_address value,
// a child list, and an ip_subnet value with all its child lists.  Each
// check logs every invalid address, sets the error word of its context and
// writes a valid IPv6 text back in canonical form.
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <stddef.h>

#include "config/pkgconf/cf_pkgconf.h"
#include "config/support/adf_fixture.h"
#include "utils/core/cl_list.h"
#include "utils/core/hm_alloc.h"

namespace {

using hmtest::value;

using hmtest::group;

// Values a test builds outside a parent, deleted with the holder.
struct Values {
  cl_list2* list;
  explicit Values(std::initializer_list<config_value*> vs) : list(group(vs)) {}
  ~Values() { cl_list2_delete_deep(&list, cf_adf_delete_value_fn); }
  config_value* at(size_t i) const { return hmtest::items<config_value>(list).at(i); }
};

struct NetCheck : hmtest::AdfFixture {
  int invalid(const std::string& kind, const char* text) {
    return log.count("Invalid " + kind + " specified " + text + ".\n");
  }
};

TEST_F(NetCheck, OneAddressIsCheckedByItsForm) {
  struct Row {
    const char* name;
    const char* text;
    int error;           // the error word after the check
    const char* stored;  // the value's text after the check
  };
  const Row rows[] = {
      {"ip_address", "10.1.1.5", 0, "10.1.1.5"},
      {"ip_address", "0.0.0.0", 0, "0.0.0.0"},
      {"ip_address", "255.255.255.255", 0, "255.255.255.255"},
      {"ip_address", "2001:db8::1", 0, "2001:db8::1"},
      {"ip_address", "2001:DB8:0:0::0001", 0, "2001:db8::1"},
      {"ip_address", "FE80::0A00:27FF:FE4E:66A1/64", 0, "fe80::a00:27ff:fe4e:66a1/64"},
      {"ip_address", "::ffff:10.1.1.5", 0, "::ffff:10.1.1.5"},
      {"ip_address", "10.1.1.300", -1, "10.1.1.300"},
      {"ip_address", "10.1.1", -1, "10.1.1"},
      {"ip_address", "10.1.1.5.6", -1, "10.1.1.5.6"},
      {"ip_address", "10.1.1.5/24", -1, "10.1.1.5/24"},
      {"ip_address", " 10.1.1.5", -1, " 10.1.1.5"},
      {"ip_address", "0x0a.1.1.5", -1, "0x0a.1.1.5"},
      {"ip_address", "node1", -1, "node1"},
      {"ip_address", "", -1, ""},
      {"ip_address", "2001:db8::g", -1, "2001:db8::g"},
      {"ip_address", "2001:db8:::1", -1, "2001:db8:::1"},
      {"ip_address", "1:2:3:4:5:6:7:8:9", -1, "1:2:3:4:5:6:7:8:9"},
      {"ip_address", ":", -1, ":"},
      // Only values named ip_address are checked.
      {"ip_subnet_node", "node1", 0, "node1"},
      {"ip_subnet", "10.1.1.300", 0, "10.1.1.300"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.name) + " '" + r.text + "'");
    log.clear();
    Values v({value(r.name, r.text)});
    check_address_ctx ctx{nullptr, 0};
    check_address(v.at(0), &ctx);
    EXPECT_EQ(ctx.error, r.error);
    EXPECT_STREQ(v.at(0)->value, r.stored);
    EXPECT_EQ(invalid("ip_address", r.text), r.error != 0 ? 1 : 0) << logged();
    EXPECT_EQ(logged().empty(), r.error == 0) << logged();
  }
  // A context that a failed check set stays failed through a valid one.
  Values good({value("ip_address", "10.1.1.5")});
  check_address_ctx ctx{nullptr, -1};
  check_address(good.at(0), &ctx);
  EXPECT_EQ(ctx.error, -1);
}

TEST_F(NetCheck, ChildListAndSubnetReportEveryInvalidAddress) {
  // A child list: every value examined, each bad one reported.
  {
    Values l({value("ip_address", "10.1.1.300"), value("ip_subnet_node", "node1"), value("ip_address", "10.1.1.7"),
              value("ip_address", "10.1.1.301"), value("ip_address", "2001:DB8::0:5")});
    check_address_ctx ctx{nullptr, 0};
    check_ip_address(l.list, &ctx);
    EXPECT_EQ(ctx.error, -1);
    EXPECT_EQ(invalid("ip_address", "10.1.1.300"), 1) << logged();
    EXPECT_EQ(invalid("ip_address", "10.1.1.301"), 1) << logged();
    EXPECT_EQ(log.count("Invalid ip_address specified"), 2) << logged();
    EXPECT_STREQ(l.at(4)->value, "2001:db8::5");
  }
  {
    log.clear();
    Values l({value("ip_address", "10.1.1.7"), value("ip_subnet_node", "not an address")});
    check_address_ctx ctx{nullptr, 0};
    check_ip_address(l.list, &ctx);
    EXPECT_EQ(ctx.error, 0) << logged();
    Values none({});
    check_ip_address(none.list, &ctx);
    EXPECT_EQ(ctx.error, 0) << logged();
  }

  // An ip_subnet value with child lists of its own.
  struct Row {
    const char* what;
    const char* subnet;
    std::vector<std::vector<std::pair<const char*, const char*>>> groups;
    int error;
    std::vector<std::string> messages;  // each logged once; nothing else logged
    std::vector<const char*> stored;    // the subnet's text, then each ip_address's, in order
  };
  const std::vector<Row> rows = {
      {"IPv4 subnet and addresses",
       "10.1.1.0",
       {{{"ip_address", "10.1.1.5"}, {"ip_subnet_node", "node1"}}, {{"ip_address", "10.1.1.6"}}},
       0,
       {},
       {"10.1.1.0", "10.1.1.5", "10.1.1.6"}},
      {"IPv6 subnet and addresses made canonical",
       "2001:DB8:0:1::/64",
       {{{"ip_address", "2001:DB8:0:1::0A"}}, {{"ip_address", "2001:db8:0:1:0:0:0:b/64"}}},
       0,
       {},
       {"2001:db8:0:1::/64", "2001:db8:0:1::a", "2001:db8:0:1::b/64"}},
      {"no children", "10.1.1.0", {}, 0, {}, {"10.1.1.0"}},
      {"bad address in the second list",
       "10.1.1.0",
       {{{"ip_address", "10.1.1.5"}}, {{"ip_subnet_node", "node1"}, {"ip_address", "10.1.1.256"}}},
       -1,
       {"Invalid ip_address specified 10.1.1.256.\n"},
       {"10.1.1.0", "10.1.1.5", "10.1.1.256"}},
      {"bad subnet, its addresses still checked",
       "10.1.1",
       {{{"ip_address", "10.1.1.5"}, {"ip_address", "10.1.1.x"}}},
       -1,
       {"Invalid ip_subnet specified 10.1.1.\n", "Invalid ip_address specified 10.1.1.x.\n"},
       {"10.1.1", "10.1.1.5", "10.1.1.x"}},
      {"bad IPv6 subnet", "2001:db8::1::/64", {{{"ip_address", "2001:db8::5"}}}, -1,
       {"Invalid ip_subnet specified 2001:db8::1::/64.\n"}, {"2001:db8::1::/64", "2001:db8::5"}},
      // The check is of each address's form: an address outside its
      // ip_subnet, or of the other family, passes it.
      {"address outside the subnet", "10.1.1.0", {{{"ip_address", "10.2.2.9"}}}, 0, {}, {"10.1.1.0", "10.2.2.9"}},
      {"families mixed",
       "2001:db8::/64",
       {{{"ip_address", "10.1.1.5"}}},
       0,
       {},
       {"2001:db8::/64", "10.1.1.5"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    log.clear();
    Values top({value("ip_subnet", r.subnet)});
    config_value* s = top.at(0);
    std::vector<config_value*> addresses;
    for (const auto& g : r.groups) {
      cl_list2* list = group({});
      for (const auto& [name, text] : g) {
        config_value* v = value(name, text);
        cl_list2_element_create(list, v);
        if (std::string(name) == "ip_address") addresses.push_back(v);
      }
      cl_list2_element_create(s->children, list);
    }
    check_address_ctx ctx{nullptr, 0};
    check_ip_subnet(s, &ctx);
    EXPECT_EQ(ctx.error, r.error) << logged();
    for (const std::string& m : r.messages) EXPECT_EQ(log.count(m), 1) << logged();
    EXPECT_EQ(log.count("Invalid "), static_cast<int>(r.messages.size())) << logged();
    ASSERT_EQ(r.stored.size(), addresses.size() + 1);
    EXPECT_STREQ(s->value, r.stored[0]);
    for (size_t i = 0; i < addresses.size(); ++i) EXPECT_STREQ(addresses[i]->value, r.stored[i + 1]);
  }
}

}  // namespace
