// The steps the applies share: the answer to the confirmation question
// (the answer judged without its newline, an empty one as the default),
// the question asked again after an invalid answer and a "no" at the end
// of the input; the deletion of the old configuration before a rewrite
// and the security object, on a real offline database.
#include "config/verify/cf_apply.h"

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "cdb/cl_config.h"
#include "config/model/cf_object_ops.h"
#include "config/support/cdb_file_fixture.h"
#include "config/support/cf_fixture.h"
#include "utils/support/log_capture.h"

namespace {

TEST(ApplySteps, Answers)
{
    struct Row {
        const char *answer;
        int dflt, want;
    } rows[] = {
        {"y\n", 0, 1},  {"n\n", 1, 0},     {"\n", 1, 1},   {"\n", 0, 0},  {"", 1, 1},      {"yes\n", 1, 2},
        {"Y\n", 1, 2},  {"y", 0, 1},       {"yy\n", 1, 2}, {" y\n", 1, 2}, {"\ny\n", 0, 0}, {"no\n", 1, 2},
    };
    for (const Row &r : rows)
        EXPECT_EQ(cf_check_response(r.answer, r.dflt), r.want) << '"' << r.answer << '"';
    EXPECT_EQ(cf_check_response(nullptr, 1), 1);
}

// cf_ask_yes_no with standard input fed from text; the answer and what it
// printed.
std::pair<int, std::string> ask(const std::string &input)
{
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    EXPECT_EQ(write(p[1], input.data(), input.size()), ssize_t(input.size()));
    close(p[1]);
    int saved = dup(0);
    dup2(p[0], 0);
    close(p[0]);
    clearerr(stdin);
    testing::internal::CaptureStdout();
    int r = cf_ask_yes_no("Go ([y]/n)? ", nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    dup2(saved, 0);
    close(saved);
    clearerr(stdin);
    return {r, out};
}

TEST(ApplySteps, TheQuestion)
{
    EXPECT_EQ(ask("maybe\nn\n"), std::make_pair(0, std::string("Go ([y]/n)? Invalid answer.\nGo ([y]/n)? ")));
    EXPECT_EQ(ask("\n"), std::make_pair(1, std::string("Go ([y]/n)? ")));
    EXPECT_EQ(ask(""), std::make_pair(0, std::string("Go ([y]/n)? "))) << "end of input is no";
    // An answer longer than the buffer is one invalid answer.
    EXPECT_EQ(ask(std::string(100, 'y') + "\ny\n"),
              std::make_pair(1, std::string("Go ([y]/n)? Invalid answer.\nGo ([y]/n)? ")));
}

TEST(ApplySteps, OldConfigurationAndSecurityObject)
{
    fx::LocalDb db;
    cl_config_handle *h = nullptr;
    ASSERT_EQ(cl_config_connect_create(nullptr, &h, 0, db.file.c_str(), nullptr), 0);
    ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
    for (const char *p : {"/cluster", "/cluster/gms", "/pkgs", "/pkgs/p1", "/nodes", "/nodes/n1", "/keep"}) {
        cl_config_object *o = nullptr;
        ASSERT_EQ(cf_create_object(p, "v", 2, &o, h, nullptr), 0) << p;
        cl_config_destroy_object(o);
    }
    ASSERT_EQ(cl_config_commit_transaction(h, CL_CONFIG_COMMIT_NORMAL, nullptr), 0);

    hmtest::LogCapture log;
    ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
    EXPECT_EQ(cf_delete_non_ats_config(h, nullptr), 0);
    EXPECT_EQ(log.count("Object /quorum_servers does not exist in CDB\n"), 1);
    EXPECT_EQ(log.count("Deleted object /acps from configuration database\n"), 1);
    cl *c = fx::new_cluster(7, "c1");
    c->flags |= CF_CL_ENHANCED_SECURITY;
    EXPECT_EQ(cf_update_cl_security_flag(c, h, nullptr), 0);
    EXPECT_EQ(log.count("Adding /cluster/security in CDB\n"), 1);
    ASSERT_EQ(cl_config_commit_transaction(h, CL_CONFIG_COMMIT_NORMAL, nullptr), 0);
    for (const char *gone : {"/cluster/gms", "/pkgs", "/pkgs/p1", "/nodes", "/nodes/n1"}) {
        cl_config_object *o = nullptr;
        EXPECT_EQ(cf_config_lookup(gone, h, &o, nullptr), ENOENT) << gone;
    }
    for (const char *kept : {"/cluster", "/keep", "/cluster/security"}) {
        cl_config_object *o = nullptr;
        EXPECT_EQ(cf_config_lookup(kept, h, &o, nullptr), 0) << kept;
        EXPECT_NE(o, nullptr) << kept;
        cl_config_destroy_object(o);
    }
    // Asked again: the object is there, nothing is added.
    log.clear();
    ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
    EXPECT_EQ(cf_update_cl_security_flag(c, h, nullptr), 0);
    EXPECT_EQ(log.count("Adding"), 0);
    cl_config_abort_transaction(h, nullptr);
    cl_config_disconnect(&h, nullptr);
    fx::free_cluster(c);
}

} // namespace
