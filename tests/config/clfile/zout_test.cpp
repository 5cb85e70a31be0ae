// The structured error output: the printed text of command, cluster, node
// and package records, the names of types and subtypes, and the package
// types of module scripts and script messages.
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "utils/core/cf_cmd_errors.h"
#include "config/clfile/cf_clfile.h"
#include "config/support/cf_fixture.h"

namespace {

struct Printer : ::testing::Test {
  cl* c = fx::new_cluster(1, "clu");
  Printer() { cf_reset_structured_output_for_test(); }
  ~Printer() override {
    fx::free_cluster(c);
    cf_reset_structured_output_for_test();
  }
  static void add(cl_list* list, int type, int subtype, const char* text) {
    char buf[256];
    snprintf(buf, sizeof buf, "%s", text);
    auto* e = static_cast<err_warn_entry*>(cl_list_add(list, sizeof(err_warn_entry)));
    cf_populate_cl_error_warning(e, type, subtype, buf);
  }
  static std::string print(cl* record) {
    cl_var_buf vb;
    cl_init_var_buf(&vb, nullptr);
    cf_print_errors_and_warnings_to_lines(record, &vb);
    std::string s = cl_get_var_buf_str(&vb) ? cl_get_var_buf_str(&vb) : "";
    cl_free_var_buf(&vb);
    return s;
  }
};

TEST_F(Printer, NothingRecordedPrintsNothing) {
  EXPECT_EQ(print(nullptr), "");
  EXPECT_EQ(print(c), "");
}

TEST_F(Printer, CommandErrorsAndWarnings) {
  cf_populate_cmd_misc_error("a");
  cf_populate_cmd_misc_error("b\nsecond line");
  cf_populate_cmd_misc_warning("w");
  const std::string e = "msgtype:ERROR|resource_type:Generic|resource:generic|error_type:Command|error_sub_type:Command|";
  const std::string w = "msgtype:WARNING|resource_type:Generic|resource:generic|error_type:Command|error_sub_type:Command|";
  std::string want =
      "msgtype:ERROR|resource_type=Generic\n"
      "msgtype:ERROR|resource_type:Generic|resource=generic\n"
      "msgtype:ERROR|resource_type:Generic|resource:generic|error_type=Command\n"
      "msgtype:ERROR|resource_type:Generic|resource:generic|error_type:Command|error_sub_type=Command\n" +
      e + "value1=a\n" + e + "value2=b+second line\n" +
      "msgtype:WARNING|resource_type=Generic\n"
      "msgtype:WARNING|resource_type:Generic|resource=generic\n"
      "msgtype:WARNING|resource_type:Generic|resource:generic|error_type=Command\n"
      "msgtype:WARNING|resource_type:Generic|resource:generic|error_type:Command|error_sub_type=Command\n" +
      w + "value1=w\n";
  EXPECT_EQ(print(nullptr), want);
  // Printing does not empty the lists: a second call repeats them.
  EXPECT_EQ(print(c), want);
}

// Types then subtypes ascending, numbered per pair; errors before warnings.
TEST_F(Printer, ClusterRecordsGroupedByTypeAndSubtype) {
  add(&c->errors, 2, 8, "qs down");
  add(&c->errors, 1, 3, "first");
  add(&c->errors, 1, 3, "second");
  add(&c->warnings, 1, 1, "hb\nslow");
  const std::string p = "msgtype:ERROR|resource_type:Cluster|resource:clu|";
  EXPECT_EQ(print(c),
            "msgtype:ERROR|resource_type=Cluster\n"
            "msgtype:ERROR|resource_type:Cluster|resource=clu\n" +
                p + "error_type=Network\n" + p + "error_type:Network|error_sub_type=Subnet\n" + p +
                "error_type:Network|error_sub_type:Subnet|value1=first\n" + p +
                "error_type:Network|error_sub_type:Subnet|value2=second\n" + p + "error_type=Quorum\n" + p +
                "error_type:Quorum|error_sub_type=Quorum server\n" + p +
                "error_type:Quorum|error_sub_type:Quorum server|value1=qs down\n" +
                "msgtype:WARNING|resource_type=Cluster\n"
                "msgtype:WARNING|resource_type:Cluster|resource=clu\n"
                "msgtype:WARNING|resource_type:Cluster|resource:clu|error_type=Network\n"
                "msgtype:WARNING|resource_type:Cluster|resource:clu|error_type:Network|error_sub_type=Heartbeat\n"
                "msgtype:WARNING|resource_type:Cluster|resource:clu|error_type:Network|error_sub_type:Heartbeat|"
                "value1=hb+slow\n");
}

// Nodes in list order, each with its errors before its warnings; the
// resource-type line once per kind, before its first block.
TEST_F(Printer, NodesInListOrder) {
  cf_node* a = fx::add_node(c, 1, "A");
  cf_node* b = fx::add_node(c, 2, "B");
  fx::add_node(c, 3, "C");  // nothing recorded: not printed
  add(&a->warnings, 3, 7, "qs");
  add(&b->errors, 2, 5, "pv");
  add(&b->errors, 1, 10, "no such subtype");
  EXPECT_EQ(print(c),
            "msgtype:WARNING|resource_type=Node\n"
            "msgtype:WARNING|resource_type:Node|resource=A\n"
            "msgtype:WARNING|resource_type:Node|resource:A|error_type=Quorum\n"
            "msgtype:WARNING|resource_type:Node|resource:A|error_type:Quorum|error_sub_type=Quorum server\n"
            "msgtype:WARNING|resource_type:Node|resource:A|error_type:Quorum|error_sub_type:Quorum server|value1=qs\n"
            "msgtype:ERROR|resource_type=Node\n"
            "msgtype:ERROR|resource_type:Node|resource=B\n"
            "msgtype:ERROR|resource_type:Node|resource:B|error_type=Storage\n"
            "msgtype:ERROR|resource_type:Node|resource:B|error_type:Storage|error_sub_type=Physical volume\n"
            "msgtype:ERROR|resource_type:Node|resource:B|error_type:Storage|error_sub_type:Physical volume|value1=pv\n"
            "msgtype:ERROR|resource_type:Node|resource:B|error_type=Miscellaneous\n"
            "msgtype:ERROR|resource_type:Node|resource:B|error_type:Miscellaneous|error_sub_type=Miscellaneous\n"
            "msgtype:ERROR|resource_type:Node|resource:B|error_type:Miscellaneous|error_sub_type:Miscellaneous|"
            "value1=no such subtype\n");
}

// A record whose numbers have no name joins the package's Miscellaneous
// pair, in list order with the records already there.
TEST_F(Printer, UnnamedPackageRecordsShowUnderMiscellaneous) {
  pkg* p = fx::add_pkg(c, 1, "pkgA");
  add(&p->lists[CF_PKG_ERRORS], 9, 26, "misc");
  add(&p->lists[CF_PKG_ERRORS], 6, 0, "subtype zero");
  add(&p->lists[CF_PKG_ERRORS], 10, 21, "type ten");
  add(&p->lists[CF_PKG_ERRORS], 6, 21, "dep");
  const std::string p6 = "msgtype:ERROR|resource_type:Package|resource:pkgA|error_type:Package Dependency|";
  const std::string p9 = "msgtype:ERROR|resource_type:Package|resource:pkgA|error_type:Miscellaneous|";
  EXPECT_EQ(print(c),
            "msgtype:ERROR|resource_type=Package\n"
            "msgtype:ERROR|resource_type:Package|resource=pkgA\n"
            "msgtype:ERROR|resource_type:Package|resource:pkgA|error_type=Package Dependency\n" +
                p6 + "error_sub_type=Package Dependency\n" + p6 + "error_sub_type:Package Dependency|value1=dep\n" +
                "msgtype:ERROR|resource_type:Package|resource:pkgA|error_type=Miscellaneous\n" + p9 +
                "error_sub_type=Miscellaneous\n" + p9 + "error_sub_type:Miscellaneous|value1=misc\n" + p9 +
                "error_sub_type:Miscellaneous|value2=subtype zero\n" + p9 +
                "error_sub_type:Miscellaneous|value3=type ten\n");
}

// The populate functions: '+' for newlines in the record and in the
// caller's buffer, at most 4095 characters kept.
TEST(StructuredRecords, NewlinesAndLength) {
  std::string big(5000, 'x');
  big[10] = '\n';
  err_warn_entry e{};
  cf_populate_pkg_error_warning(&e, 1, 2, big.data());
  EXPECT_EQ(big[10], '+');
  EXPECT_EQ(strlen(e.text), 4095u);
  EXPECT_EQ(e.text[10], '+');
  char t[] = "a\nb\n";
  EXPECT_EQ(replace_newline_char(t), 4u);
  EXPECT_STREQ(t, "a+b+");
}

TEST(StructuredNames, TablesAndTheirEdges) {
  struct {
    const char* (*fn)(int);
    int n;
    const char* name;
  } rows[] = {
      {get_cl_type_str, 1, "Network"},       {get_cl_type_str, 2, "Quorum"},
      {get_cl_type_str, 9, "Miscellaneous"}, {get_cl_type_str, 10, ""},
      {get_cl_type_str, 0, ""},              {get_cl_subtype_str, 18, "Miscellaneous"},
      {get_cl_subtype_str, 16, "User validation"}, {get_cl_subtype_str, 19, ""},
      {get_node_type_str, 2, "Storage"},     {get_node_type_str, 3, "Quorum"},
      {get_node_type_str, 7, ""},            {get_node_subtype_str, 9, "Capacity"},
      {get_node_subtype_str, 10, ""},        {get_node_subtype_str, 11, "Miscellaneous"},
      {get_pkg_type_str, 6, "Package Dependency"}, {get_pkg_type_str, -1, ""},
      {get_pkg_subtype_str, 25, "Pellit Toolkit"}, {get_pkg_subtype_str, 27, ""},
  };
  for (auto& r : rows) EXPECT_STREQ(r.fn(r.n), r.name) << r.n;
}

TEST(StructuredNames, ScriptsAndMessagesToPackageTypes) {
  struct {
    const char* script;
    int type;
    int subtype;
  } scripts[] = {
      {"hm/filesystem.sh", 2, 6},        {"hm/vmfs_end_val.sh", 2, 24},
      {"nfs/lock_migration.sh", 3, 14},  {"hm/sc.sh", 5, 20},
      {"erp/sapinstance.sh", 3, 17},     {"pellit/mssqlserver.sh", 3, 25},
      {"sap/mssql.sh", 3, 17},           {"foo/bar.sh", 9, 26},
      {"hm/filesystem.sh.bak", 9, 26},
  };
  for (auto& s : scripts) {
    EXPECT_EQ(get_pkg_type_from_scriptname(s.script), s.type) << s.script;
    EXPECT_EQ(get_pkg_subtype_from_scriptname(s.script), s.subtype) << s.script;
  }
  struct {
    const char* text;
    int type;
    int subtype;
  } messages[] = {
      {"x WARNING: NFS toolkit - a WARNING: Filesystem - b", 2, 6},
      {"WARNING: Oracle toolkit - listener", 3, 13},
      {"WARNING: spanmirror - lag", 4, 18},
      {"WARNING: something else", 9, 26},
  };
  for (auto& m : messages) {
    EXPECT_EQ(get_pkg_type_from_message(m.text), m.type) << m.text;
    EXPECT_EQ(get_pkg_subtype_from_message(m.text), m.subtype) << m.text;
  }
}

}  // namespace
