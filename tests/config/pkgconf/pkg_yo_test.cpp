// Every value of one attribute in a package's attribute map: where each
// attribute's values are looked for, and what is taken from what is found.
#include <gtest/gtest.h>

#include <string>

#include "config/pkgconf/cf_pkgconf.h"
#include "config/support/pkg_verify_world.h"
#include "utils/core/yo.h"

namespace {

const char kAttrs[] =
    "package_name: pkgA\n"
    "run_script_timeout: 300\n"
    "vg:\n  - vg01\n  - vg02\n"
    "ip_subnet:\n"
    "  - ip_subnet: 10.1.0.0\n    ip_subnet_node:\n      - n1\n    ip_address:\n      - 10.1.0.9\n      - 10.1.0.10\n"
    "  - ip_subnet: 10.2.0.0\n    ip_address:\n      - 10.2.0.1\n"
    "fs_name:\n"
    "  - fs_name: \"/dev/vg01/lv1\"\n    fs_directory: \"/mnt/a\"\n    fs_type: ext4\n"
    "  - fs_name: \"srv:/export\"\n    fs_directory: \"/mnt/b\"\n    fs_type: nfs\n"
    "service_name:\n"
    "  - service_name: s1\n    service_cmd: \"/bin/a\"\n    service_restart: 2\n    service_fail_fast_enabled: no\n"
    "  - service_name: s2\n    service_cmd: \"/bin/b\"\n";

// The values as one text: texts separated by blanks, a map as its
// entries name=value joined by commas.
std::string show(yo* list) {
  std::string out;
  for (int i = 0; i < yo_list_size(list); i++) {
    yo* v = yo_get_yo(list, std::to_string(i).c_str());
    if (!out.empty()) out += " ";
    if (yo_is_string(v)) {
      out += yo_string_get(v);
      continue;
    }
    std::string m;
    yo_map_each(v, [](yo* e, const char* name, void* arg) {
      auto* s = static_cast<std::string*>(arg);
      if (!s->empty()) *s += ",";
      *s += std::string(name) + "=" + yo_string_get(e);
    }, &m);
    out += m;
  }
  return out;
}

TEST(PkgValues, EveryValueOfAnAttribute) {
  pvtest::World w;
  pkg* p = w.add(1, "pkgA");
  w.attrs(p, kAttrs);
  struct Row {
    const char* attr;
    int max_iterations;
    const char* values;
  };
  const Row rows[] = {
      {"run_script_timeout", 1, "300"},
      {"vg", 0, "vg01 vg02"},
      // Addresses live inside the subnet entries, beside other lists.
      {"ip_address", 0, "10.1.0.9 10.1.0.10 10.2.0.1"},
      {"fs_name", 0, "/dev/vg01/lv1 srv:/export"},
      {"service_name", 0,
       "service_name=s1,service_cmd=/bin/a,service_restart=2 service_name=s2,service_cmd=/bin/b"},
      {"fs_directory", 0, ""},  // not an attribute of the top level
      {"missing", 0, ""},
      {"missing", 1, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.attr);
    yo* values = cf_values_for_attribute(p, r.attr, r.max_iterations, nullptr);
    ASSERT_NE(values, nullptr);
    EXPECT_TRUE(yo_is_list(values));
    EXPECT_EQ(show(values), r.values);
    yo_delete(&values);
  }
  // The list is the caller's own: the package's map is unchanged by it.
  yo* values = cf_values_for_attribute(p, "vg", 0, nullptr);
  yo_delete(&values);
  EXPECT_EQ(yo_list_size(yo_map_get(p->attributes, "vg")), 2);

  yo_delete(&p->attributes);
  yo* none = cf_values_for_attribute(p, "vg", 0, nullptr);
  EXPECT_EQ(yo_list_size(none), 0);
  yo_delete(&none);
}

}  // namespace
