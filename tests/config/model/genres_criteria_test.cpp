// Generic-resource criteria: operator parsing (two-character operators
// first), values, evaluation; the availability check over resource maps
// for both operations, with the texts written to the log and to syslog.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <utility>
#include <vector>

#include "config/model/genres_criteria.h"
#include "utils/support/log_capture.h"

namespace {

TEST(GenresCriteria, OperatorsValuesAndEvaluation)
{
    struct Row {
        const char *criteria;
        int op;
        long number;
    } rows[] = {
        {"==7", 1, 7}, {"!=7", 2, 7},  {"<5", 3, 5},    {">5", 4, 5},
        {"<=3", 5, 3}, {">=10", 6, 10}, {">= 42", 6, 42}, {"=>3", 0, 0}, {"", 0, 0},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(genres_get_operator_from_up_criteria(r.criteria), r.op) << r.criteria;
        EXPECT_EQ(genres_extract_value_from_up_criteria(r.op, r.criteria), r.number) << r.criteria;
    }
    EXPECT_STREQ(genres_convert_operator_to_string(5), "<=");
    EXPECT_STREQ(genres_convert_operator_to_string(7), "unknown");

    struct Eval {
        long value;
        const char *criteria;
        int status;
    } evals[] = {
        {10, ">=10", 2}, {9, ">=10", 1}, {5, "<5", 1},  {4, "<5", 2},  {0, ">=10", 0},
        {0, "<5", 0},    {3, "<=3", 2},  {4, "<=3", 1}, {7, "!=7", 1}, {-2, "<0", 2},
    };
    for (const Eval &e : evals)
        EXPECT_EQ(genres_evaluate_genres_criteria(e.value, e.criteria, nullptr), e.status)
            << e.value << e.criteria;
    hmtest::LogCapture cap;
    EXPECT_EQ(genres_evaluate_genres_criteria(3, "about 3", nullptr), 0);
    EXPECT_EQ(cap.count("Bad value for up_criteria ingenres_evaluate_genres_criteria:about 3.\n"), 1);
}

// A resource map: type, one package entry per (package, eval, criteria),
// per-node values.
yo *resource(const char *name, const char *type,
             std::vector<std::vector<const char *>> pkgs,
             std::vector<std::pair<const char *, const char *>> nodes)
{
    yo *r = yo_map_create();
    yo_set_string(r, "genres_name", name);
    yo_set_string(r, "genres_type", type);
    yo *pl = yo_list_create();
    for (auto &p : pkgs) {
        yo *e = yo_map_create();
        yo_set_string(e, "pkg_name", p[0]);
        yo_set_string(e, "eval_type", p[1]);
        if (p[2])
            yo_set_string(e, "up_criteria", p[2]);
        yo_list_append(pl, e);
    }
    yo_map_set(r, "pkgs", pl);
    yo *nl = yo_list_create();
    for (auto &[node, value] : nodes) {
        yo *e = yo_map_create();
        yo_set_string(e, "node_name", node);
        yo_set_string(e, "status_value", value);
        yo_list_append(nl, e);
    }
    yo_map_set(r, "per_node_status", nl);
    return r;
}

std::vector<std::string> syslogged;
void capture_syslog(const char *format, va_list ap)
{
    char buf[1024];
    vsnprintf(buf, sizeof buf, format, ap);
    syslogged.push_back(buf);
}

struct Check : ::testing::Test {
    yo *list = yo_list_create();
    void SetUp() override
    {
        genres_p_syslog_func = capture_syslog;
        syslogged.clear();
    }
    void TearDown() override { yo_delete(&list); }
    void add(yo *r) { yo_list_append(list, r); }
};

TEST_F(Check, UnknownSimpleResourceFailsOnlyBeforeStart)
{
    add(resource("sr_during", "simple", {{"pkgA", "during_package_start", nullptr}}, {}));
    EXPECT_EQ(genres_check_pkg_genres_availability_on_node(list, "pkgA", "n1", 0, 2, nullptr), 0);
    add(resource("sr_before", "simple", {{"pkgA", "before_package_start", nullptr}}, {{"n1", "0"}}));
    EXPECT_EQ(genres_check_pkg_genres_availability_on_node(list, "pkgA", "n1", 0, 2, nullptr), -1);
    ASSERT_EQ(syslogged.size(), 3u);
    EXPECT_EQ(syslogged[0],
              "ERROR: Status of the simple generic resource \"sr_before\" of evaluation type "
              "\"before_package_start\" configured in the package \"pkgA\" is not \"up\" on node \"n1\".\n");
    EXPECT_EQ(syslogged[1],
              "ERROR: Package \"pkgA\" configured with one or more simple/extended generic resources "
              "of evaluation type \"before_package_start\".\n");
    EXPECT_EQ(syslogged[2], "The package \"pkgA\" can be started on node \"n1\" only if all such "
                            "resources are up on the node.\n");
}

TEST_F(Check, ResourcesOfOtherPackagesAndUnconditionedOnesAreSkipped)
{
    add(resource("other", "simple", {{"pkgB", "before_package_start", nullptr}}, {{"n1", "1"}}));
    add(resource("nocrit", "extended", {{"pkgA", "before_package_start", nullptr}}, {{"n1", "1"}}));
    add(resource("during", "simple", {{"pkgA", "during_package_start", nullptr}}, {{"n1", "1"}}));
    EXPECT_EQ(genres_check_pkg_genres_availability_on_node(list, "pkgA", "n1", 1, 2, nullptr), 0);
    EXPECT_TRUE(syslogged.empty());
    // Without only-before-start the down "during" resource counts.
    EXPECT_EQ(genres_check_pkg_genres_availability_on_node(list, "pkgA", "n1", 0, 2, nullptr), -1);
    EXPECT_EQ(genres_check_pkg_genres_availability_on_node(nullptr, "pkgA", "n1", 0, 2, nullptr), 0);
}

TEST_F(Check, OnlineChangeWritesItsTextsToTheLog)
{
    add(resource("sd", "simple", {{"pkgA", "during_package_start", nullptr}}, {{"n1", "1"}}));
    add(resource("sb", "simple", {{"pkgA", "before_package_start", nullptr}}, {{"n1", "1"}}));
    add(resource("ex", "extended", {{"pkgA", "before_package_start", ">=10"}}, {{"n1", "5"}}));
    add(resource("ok", "extended", {{"pkgA", "before_package_start", ">=10"}}, {{"n1", "10"}}));
    hmtest::LogCapture cap;
    EXPECT_EQ(genres_check_pkg_genres_availability_on_node(list, "pkgA", "n1", 0, 1, nullptr), -1);
    EXPECT_EQ(cap.count("ERROR: Status of the generic resource \"sd\" is \"down\" on node \"n1\".\n"), 1);
    EXPECT_EQ(cap.count("ERROR: Status of the generic resource \"sb\" is not \"up\" on node \"n1\".\n"), 1);
    EXPECT_EQ(cap.count("ERROR: Current value of the generic resource \"ex\" on node \"n1\" does not\n"
                        "satisfy its up_criteria configured in the package \"pkgA\".\n"),
              1);
    EXPECT_EQ(cap.count("to fail as the generic resource\n"), 3);
    EXPECT_EQ(cap.count("\"ok\""), 1) << "only its availability line";
    EXPECT_TRUE(syslogged.empty());
}

TEST(GenresCriteria, TypeAndLockManager)
{
    yo *m = yo_map_create();
    EXPECT_EQ(genres_get_genres_type_from_yo(m), GENRES_TYPE_EXTENDED);
    yo_set_string(m, "genres_type", "simple");
    EXPECT_EQ(genres_get_genres_type_from_yo(m), GENRES_TYPE_SIMPLE);
    yo_set_string(m, "genres_type", "Simple");
    EXPECT_EQ(genres_get_genres_type_from_yo(m), GENRES_TYPE_EXTENDED);
    yo_delete(&m);
    EXPECT_EQ(hxdlm_check(nullptr), 0);
    EXPECT_EQ(hxdlm_info(nullptr, nullptr), -1);
}

} // namespace
