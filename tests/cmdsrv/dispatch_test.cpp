// The command server's front: who may run what, and the checks every
// request passes before anything is sent (length, version, node and
// package names, the yo form of the parallel package requests).
#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cmdcln/cln_request.h"
#include "cmdsrv/support/cs_fixture.h"
#include "pkg/pkg.h"
#include "utils/support/log_capture.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"
#include "support/scratch_run.h"

using namespace hmtest;

namespace {

cs_data record()
{
    cs_data d;
    cs_init_data(&d);
    return d;
}

class CsDispatch : public ::testing::Test {
  protected:
    void SetUp() override { pkg_coordinator = -1; }
    void TearDown() override { pkg_coordinator = -1; }
};

// What the first answer (or the first send) of an allowed request is.
enum Outcome { SENDS, ANSWERS };

struct PrivRow {
    uint32_t op;
    int min_priv;           // lowest privilege allowed
    const char *cls;        // class named in a refusal
    Outcome outcome;
    uint32_t reply_op;      // when it answers at once
    uint32_t result;
};

TEST_F(CsDispatch, PrivilegeClassesAsATableOfOpsAndRoles)
{
    hmtest::ScratchRun scratch("cs_priv_");
    ASSERT_TRUE(scratch.ok());
    std::string good = scratch.path("dump");
    const PrivRow rows[] = {
        {GET_HEALTH_REQ, 10, "monitor", SENDS, 0, 0},
        {AUDIT_MSG_REQ, 10, "monitor", SENDS, 0, 0},
        {PKG_START_REQ, 20, "package administrative", ANSWERS, PKG_ACK, ENOTCONN},
        {NODE_DISABLE_REQ, 30, "administrative", SENDS, 0, 0},
        {SET_SAFETY_REQ, 30, "administrative", ANSWERS, GENERAL_ACK, 0},
        {FR_DUMP_REQ, 40, "root", ANSWERS, GENERAL_ACK, EACCES},   // no recorder in this process
        {40, 40, "root", ANSWERS, BAD_OP_TYPE_ACK, 0},             // an op in no table
    };
    for (const auto &row : rows) {
        for (int priv : {10, 20, 30, 40}) {
            SCOPED_TRACE("op " + std::to_string(row.op) + " privilege " + std::to_string(priv));
            CsHarness h;
            h.w.privileges["alice"] = priv;
            cs_data d = record();
            if (row.op == FR_DUMP_REQ) {
                d.daemon_id = 1;
                snprintf(d.dump_file, sizeof d.dump_file, "%s", good.c_str());
            }
            LogCapture cap;
            auto replies = h.local(cs_request_bytes(row.op, d), "alice", "node2");
            if (priv < row.min_priv) {
                ASSERT_EQ(replies.size(), 1u);
                EXPECT_EQ(word(replies[0], 0), uint32_t(GENERAL_ACK));
                EXPECT_EQ(word(replies[0], 5), 1u);
                EXPECT_EQ(cap.count(std::string("WARNING: User alice from node node2 does not have ") + row.cls +
                                    " privileges on this cluster.  Denying Access."),
                          1);
                EXPECT_TRUE(h.w.sent.empty());
                continue;
            }
            EXPECT_EQ(cap.count("Denying Access"), 0);
            if (row.outcome == SENDS) {
                EXPECT_TRUE(replies.empty());
                EXPECT_EQ(h.w.sent.size(), 1u);
            } else {
                ASSERT_EQ(replies.size(), 1u);
                EXPECT_EQ(word(replies[0], 0), row.reply_op);
                EXPECT_EQ(word(replies[0], 5), row.result);
            }
        }
    }
}

TEST_F(CsDispatch, DumpPathsAreCheckedBeforeTheRecorderIsAsked)
{
    hmtest::ScratchRun scratch("cs_dump_");
    ASSERT_TRUE(scratch.ok());
    const std::string d = scratch.dir();
    ASSERT_EQ(symlink("/etc/passwd", (d + "/link").c_str()), 0);
    ASSERT_EQ(mkdir((d + "/sub").c_str(), 0700), 0);
    FILE *f = fopen((d + "/old").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    static std::string asked;
    struct {
        std::string path;
        int daemon;
        uint32_t result;
    } rows[] = {
        {d + "/link", 1, EINVAL},          // never through a symlink
        {d + "/sub/../new", 1, EINVAL},    // no ".."
        {"relative/file", 1, EINVAL},
        {d + "/missing/new", 1, EINVAL},   // the directory must exist
        {d + "/sub", 1, EINVAL},           // a directory is no file
        {d + "/new", 2, EINVAL},           // only this daemon's recorder
        {d + "/new", 1, 0},                // absent: written
        {d + "/old", 1, 0},                // a regular file: replaced
    };
    cs_fr_manual_dump_hook = [](const char *path, void *key) {
        asked = path;
        cs_fr_manual_dump_completed(key, 0);
        return 0;
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.path);
        CsHarness h;
        h.w.privileges["root"] = 40;
        asked.clear();
        cs_data r = record();
        r.daemon_id = row.daemon;
        snprintf(r.dump_file, sizeof r.dump_file, "%s", row.path.c_str());
        auto replies = h.local(cs_request_bytes(FR_DUMP_REQ, r));
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(word(replies[0], 0), uint32_t(GENERAL_ACK));
        EXPECT_EQ(word(replies[0], 5), row.result);
        EXPECT_EQ(asked, row.result == 0 ? row.path : std::string());
        EXPECT_EQ(cs_keys_alive(), 0u);
    }
    cs_fr_manual_dump_hook = nullptr;
}

TEST_F(CsDispatch, RootOnAUnixSocketIsJudgedUnderThisNodesName)
{
    CsHarness h;
    h.w.privileges["root"] = 40;
    h.local(cs_request_bytes(SET_SAFETY_REQ, record()), "root", "localhost");
    h.local(cs_request_bytes(SET_SAFETY_REQ, record()), "root", "node2.other.domain");
    ASSERT_EQ(h.w.privilege_hosts.size(), 2u);
    EXPECT_EQ(h.w.privilege_hosts[0], "node1") << "this node's name without its domain";
    EXPECT_EQ(h.w.privilege_hosts[1], "node2");
}

TEST_F(CsDispatch, MalformedRequestsAreRefusedBeforeAnythingIsLookedUp)
{
    cs_data env = record();
    snprintf(env.environment, sizeof env.environment, "A=1");
    std::vector<uint8_t> good = cs_request_bytes(PKG_START_REQ, env);
    std::vector<uint8_t> beyond = good;
    beyond[35] += 1;   // data length one byte past the message
    std::vector<uint8_t> into_header = good;
    into_header[31] = 20;   // data offset inside the header
    struct {
        const char *what;
        std::vector<uint8_t> msg;
        uint32_t op, result;
    } rows[] = {
        {"empty", {}, GENERAL_ACK, 7},
        {"20 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 20), GENERAL_ACK, 7},
        {"minimum version 5", cs_request_bytes(PKG_START_REQ, record(), 5, 5), WRONG_VERSION_ACK, 0},
        {"minimum version 5, unknown op", cs_request_bytes(99, record(), 5, 5), WRONG_VERSION_ACK, 0},
        {"data beyond the message", beyond, GENERAL_ACK, 7},
        {"data inside the header", into_header, GENERAL_ACK, 7},
        {"op 34 without the yo flag", cs_request_bytes(PKG_PARALLEL_START_REQ, record()), BAD_OP_TYPE_ACK, 0},
        {"STARTRES", cs_request_bytes(STARTRES_REQ, record()), BAD_OP_TYPE_ACK, 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        CsHarness h;
        h.w.privileges["root"] = 40;
        pkg_coordinator = 2;
        auto replies = h.local(row.msg);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].size(), size_t(CS_HDR_LEN));
        EXPECT_EQ(word(replies[0], 0), row.op);
        EXPECT_EQ(word(replies[0], 5), row.result);
        EXPECT_TRUE(h.w.sent.empty());
        EXPECT_EQ(h.released(), 1);
    }
    // After the bad ones the good one still goes out.
    CsHarness h;
    h.w.privileges["root"] = 40;
    pkg_coordinator = 2;
    EXPECT_TRUE(h.local(good).empty());
    EXPECT_EQ(h.w.sent.size(), 1u);
}

TEST_F(CsDispatch, UnknownNodeOrPackageIsRefusedWithNothingSent)
{
    struct {
        const char *node;
        const char *pkg;
        int summary_error;
        const char *line;
    } rows[] = {
        {"nosuch", "", 0, "Unable to look up node nosuch."},
        {"node2", "", EIO, "Unable to get local cluster info."},
        {"", "nopkg", 0, "Unable to lookup package nopkg."},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.line);
        CsHarness h;
        h.w.privileges["root"] = 40;
        h.w.nodes["node2"] = 2;
        h.w.packages["pkg1"] = 7;
        h.w.summary_error = row.summary_error;
        pkg_coordinator = 2;
        cs_data d = record();
        snprintf(d.node_name, sizeof d.node_name, "%s", row.node);
        snprintf(d.pkg_name, sizeof d.pkg_name, "%s", row.pkg);
        LogCapture cap;
        auto replies = h.local(cs_request_bytes(PKG_START_REQ, d));
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(word(replies[0], 0), uint32_t(GENERAL_ACK));
        EXPECT_EQ(word(replies[0], 5), 2u);
        EXPECT_EQ(cap.count(row.line), 1);
        EXPECT_TRUE(h.w.sent.empty());
    }
}

std::string three_packages()
{
    yo *root = yo_map_create();
    yo *list = yo_list_create();
    for (const char *n : {"pkgA", "pkgB", "pkgC"}) {
        yo *m = yo_map_create();
        yo_set_string(m, "package_name", n);
        yo_list_append(list, m);
    }
    yo_map_set(root, "packages", list);
    size_t len = 0;
    char *text = yo_serialize(root, &len);
    std::string s(text);
    hm_free(text);
    yo_delete(&root);
    return s;
}

TEST_F(CsDispatch, YoRequestGoesOnWithRefusedPackagesMarked)
{
    CsHarness h;
    h.w.privileges["bob"] = 10;
    h.w.pkg_privileges["pkgB"] = 20;
    pkg_coordinator = 3;
    LogCapture cap;
    auto replies = h.local(cs_yo_request_bytes(PKG_PARALLEL_START_REQ, three_packages()), "bob", "node2");
    EXPECT_TRUE(replies.empty());
    EXPECT_EQ(cap.count("does not have package administrative privileges"), 2);
    ASSERT_EQ(h.w.sent.size(), 1u);
    const auto &cmd = h.w.sent[0].data;
    EXPECT_EQ(word(cmd, 0), uint32_t(PM_CMD_RUN));
    EXPECT_EQ(word(cmd, 5), 1u);
    EXPECT_EQ(word(cmd, 16), 1u);
    ASSERT_EQ(word(cmd, 10), 68u);
    yo *sent = yo_unserialize(reinterpret_cast<const char *>(cmd.data() + 68), 0);
    ASSERT_NE(sent, nullptr);
    yo *list = yo_map_get(sent, "packages");
    ASSERT_EQ(yo_list_size(list), 3);
    EXPECT_NE(yo_list_find_by_value(list, "package_name", "pkgA"), nullptr);
    int marked = 0;
    for (const char *n : {"pkgA", "pkgB", "pkgC"}) {
        yo *m = yo_list_find_by_value(list, "package_name", n);
        if (yo_map_get(m, "pkg_error") != nullptr && yo_get_int(m, "pkg_error") == 1)
            marked++;
        else
            EXPECT_STREQ(n, "pkgB");
    }
    EXPECT_EQ(marked, 2);
    yo_delete(&sent);

    // The coordinator's yo reply reaches the command as a yo-form PKG_ACK.
    h.reply_to(h.w.sent[0], pm_reply_bytes(0, 0, three_packages()));
    ASSERT_EQ(h.answers().size(), 1u);
    const auto &ack = h.answers()[0];
    EXPECT_EQ(word(ack, 0), uint32_t(PKG_ACK));
    EXPECT_EQ(word(ack, 9), 1u);
    yo *tree = nullptr;
    EXPECT_EQ(cln_get_reply_yo_msg(ack.data(), ack.size(), &tree, nullptr), 0);
    EXPECT_NE(tree, nullptr);
    yo_delete(&tree);
    EXPECT_EQ(cs_keys_alive(), 0u);
}

TEST_F(CsDispatch, YoRequestWithNoAllowedPackageOrBrokenTextIsRefused)
{
    CsHarness h;
    h.w.privileges["bob"] = 10;
    pkg_coordinator = 3;
    auto replies = h.local(cs_yo_request_bytes(PKG_PARALLEL_HALT_REQ, three_packages()), "bob", "node2");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(word(replies[0], 0), uint32_t(GENERAL_ACK));
    EXPECT_EQ(word(replies[0], 5), 1u);
    EXPECT_EQ(word(replies[0], 9), 1u) << "a yo-form request gets a yo-form reply";

    std::vector<uint8_t> no_tail = cs_yo_request_bytes(PKG_PARALLEL_HALT_REQ, three_packages());
    no_tail.pop_back();   // the zero byte after the region is missing
    replies = h.local(no_tail, "root", "localhost");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(word(replies[0], 5), 7u);
    EXPECT_TRUE(h.w.sent.empty());
}

TEST_F(CsDispatch, AuditTextsAreLoggedWithControlCharactersEscaped)
{
    CsHarness h;
    h.w.privileges["root"] = 40;
    cs_data d = record();
    snprintf(d.audit_msg, sizeof d.audit_msg, "start pkg1\nFAKE LOG LINE\x1b[2J");
    LogCapture cap;
    h.local(cs_request_bytes(PKG_START_REQ, d));
    EXPECT_EQ(cap.count("start pkg1\\nFAKE LOG LINE\\x1b[2J"), 1);
    EXPECT_EQ(cap.count("FAKE LOG LINE\x1b"), 0);

    char out[16];
    cs_escape_text("ab\\\t\ncdefghijkl", out, sizeof out);
    EXPECT_STREQ(out, "ab\\\\\\t\\ncdefghi");
    cs_escape_text("abcdefghijklmn\t", out, sizeof out);
    EXPECT_STREQ(out, "abcdefghijklmn") << "cut at a whole escape";
}

TEST_F(CsDispatch, CommandIdsCountPassedRequestsAndSkipZero)
{
    CsHarness h;
    h.w.privileges["root"] = 40;
    h.local(cs_request_bytes(SET_SAFETY_REQ, record()));
    h.local(cs_request_bytes(SET_SAFETY_REQ, record(), 4, 5));   // refused: not counted
    EXPECT_EQ(cs_cmd_id_value(), 1u);
}

} // namespace
