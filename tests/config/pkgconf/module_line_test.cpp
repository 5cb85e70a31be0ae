// Module information views: the full view of named modules in the line
// format, its refusal of module files with errors, and the brief listing
// of every installed module file.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "utils/core/cf_cmd_errors.h"
#include "config/clfile/cf_clfile.h"
#include "config/pkgconf/cf_module_line.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "config/support/adf_fixture.h"
#include "config/support/adf_tree.h"

namespace {

const char kInner[] =
    "module_listing \"\"\"Inner module.\"\"\"\n"
    "module_env_prefix IN_\n"
    "attribute_name in_name\n"
    "iterations 1..n\n"
    "type string\n"
    "length 39\n"
    "attribute_name in_port\n"
    "iterations 1\n"
    "type integer\n"
    "legal_value ((value > 0))\n"
    "default_value 80\n"
    "parent in_name\n";

const char kOuter[] =
    "module_listing \"\"\"Outer module.\"\"\"\n"
    "include test/inner\n"
    "module_script $HMCONF/scripts/test/outer.sh\n"
    "start_after hm/service\n"
    "start_before hm/resource\n"
    "attribute_name two\n"
    "iterations 2\n"
    "type float\n"
    "attribute_name some\n"
    "iterations 1..4\n"
    "type string\n"
    "legal_value a\n"
    "legal_value //b+//\n"
    "attribute_name any\n"
    "iterations 0..1\n"
    "type string\n";

// Two faults: an attribute without iterations and without type.
const char kBroken[] =
    "module_listing \"\"\"Broken.\"\"\"\n"
    "attribute_name lost\n";

struct ModuleViews : hmtest::AdfFixture {
  hmtest::AdfTree tree;
  ModuleViews() {
    tree.install(hmtest::shipped_modules_dir());
    tree.write("test/inner.1", kInner);
    tree.link("test/inner", "inner.1");
    tree.write("test/outer.3", kOuter);
    tree.write("test/broken.1", kBroken);
    tree.write(".x", kInner);
    tree.write(".hidden/y.1", kInner);
  }
};

TEST_F(ModuleViews, FullViewOfAModuleAndTheModuleItIncludes) {
  const char* names[] = {"test/outer.3"};
  testing::internal::CaptureStdout();
  int rc = cf_view_full_adf_modules_info(names, 1, nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(rc, 0) << logged();
  EXPECT_EQ(out,
            "module:test/outer.3|name=test/outer\n"
            "module:test/outer.3|listing=Outer module.\n\n"
            "module:test/outer.3|include:test/inner|name=test/inner\n"
            "module:test/outer.3|module_script=$HMCONF/scripts/test/outer.sh\n"
            "module:test/outer.3|start_before:hm/resource|name=hm/resource\n"
            "module:test/outer.3|start_after:hm/service|name=hm/service\n"
            "module:test/outer.3|module_env_prefix=\n"
            "module:test/outer.3|attribute:test/outer/two|name=test/outer/two\n"
            "module:test/outer.3|attribute:test/outer/two|iterations=2\n"
            "module:test/outer.3|attribute:test/outer/two|parent=PACKAGE_NAME\n"
            "module:test/outer.3|attribute:test/outer/two|type=Float\n"
            "module:test/outer.3|attribute:test/outer/some|name=test/outer/some\n"
            "module:test/outer.3|attribute:test/outer/some|iterations=1..4\n"
            "module:test/outer.3|attribute:test/outer/some|parent=PACKAGE_NAME\n"
            "module:test/outer.3|attribute:test/outer/some|type=String\n"
            "module:test/outer.3|attribute:test/outer/some|legal_values=a\n"
            "module:test/outer.3|attribute:test/outer/some|legal_values=b+\n"
            "module:test/outer.3|attribute:test/outer/any|name=test/outer/any\n"
            "module:test/outer.3|attribute:test/outer/any|parent=PACKAGE_NAME\n"
            "module:test/outer.3|attribute:test/outer/any|type=String\n"
            "module:test/inner.1|name=test/inner\n"
            "module:test/inner.1|listing=Inner module.\n\n"
            "module:test/inner.1|module_env_prefix=IN_\n"
            "module:test/inner.1|attribute:test/inner/in_name|name=test/inner/in_name\n"
            "module:test/inner.1|attribute:test/inner/in_name|iterations=1..n\n"
            "module:test/inner.1|attribute:test/inner/in_name|parent=PACKAGE_NAME\n"
            "module:test/inner.1|attribute:test/inner/in_name|type=String\n"
            "module:test/inner.1|attribute:test/inner/in_name|length=39\n"
            "module:test/inner.1|attribute:test/inner/in_port|name=test/inner/in_port\n"
            "module:test/inner.1|attribute:test/inner/in_port|iterations=1\n"
            "module:test/inner.1|attribute:test/inner/in_port|parent=test/inner/in_name\n"
            "module:test/inner.1|attribute:test/inner/in_port|type=Integer\n"
            "module:test/inner.1|attribute:test/inner/in_port|legal_values=value > 0\n"
            "module:test/inner.1|attribute:test/inner/in_port|default_values=80\n"
            "\n");
}

TEST_F(ModuleViews, ModuleFileErrorsPrintNothingAndAreRecorded) {
  zoption = 1;
  const char* names[] = {"test/inner.1", "test/broken.1"};
  testing::internal::CaptureStdout();
  int rc = cf_view_full_adf_modules_info(names, 2, nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(log.count("2 number of error(s) found in module files used for the package!\nPlease fix the error(s) "
                      "before re-running the command.\n"),
            1)
      << logged();
  ASSERT_EQ(zrecords().size(), 1u);
  EXPECT_EQ(zrecords()[0].rfind("2 number of error(s) found in module files used for the package!+", 0), 0u);
  EXPECT_EQ(rest_api_flag, 1);

  testing::internal::CaptureStdout();
  rc = cf_view_full_cl_adf_info(names + 1, 1, nullptr);
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(log.count("2 number of error(s) found in cluster module file used for the cluster!\n"), 1);
  EXPECT_EQ(zrecords().size(), 2u);
  EXPECT_EQ(rest_api_flag, 2);
  zoption = 0;
}

TEST_F(ModuleViews, BriefViewListsEveryModuleFileOnceAndSkipsHiddenNames) {
  testing::internal::CaptureStdout();
  int rc = cf_view_brief_adf_modules_info(nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, 0);
  auto count = [&](const std::string& s) {
    int n = 0;
    for (size_t at = out.find(s); at != std::string::npos; at = out.find(s, at + 1)) n++;
    return n;
  };
  EXPECT_EQ(count("hm/basic (1)\n\tBasic parameters every package has: name, type, nodes, start-up and "
                  "time-outs.\n"),
            1)
      << out;
  EXPECT_EQ(count("test/outer (3)\n\tOuter module.\n"), 1) << out;
  EXPECT_EQ(count("test/inner (1)\n"), 1) << out;
  EXPECT_EQ(count("hm/all (0)\n"), 1) << out;
  EXPECT_EQ(count("\t"), count(" ("));  // two lines a module
  EXPECT_EQ(out.find(".x"), std::string::npos) << out;
  EXPECT_EQ(out.find("hidden"), std::string::npos) << out;
  EXPECT_EQ(out.back(), '\n');
}

}  // namespace
