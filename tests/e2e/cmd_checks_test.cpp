// The three cluster-level checks of the configuration commands on two
// harness nodes with the real configuration daemons, which run each
// check's shell line: the file comparison through a stand-in hxdiffcheck
// in node 0's $HMSBIN (its exit status and output lines chosen per case),
// the activation protection over each node's own /etc/lvm/lvm.conf (and
// an LVM_SYSTEM_DIR that tries to break out of the line), the cluster
// master script as a stand-in in node 0's $HMCONF/scripts.
//
// Each check runs in a process on node 0 as a command would, on a fixture
// record of the two nodes; its result, the cluster counters, what it
// logged and what it wrote to standard error come back as text.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "cmd/cmd_checks.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/discovery/cf_network.h"
#include "config/support/cf_fixture.h"
#include "e2e/support/harness.h"
#include "e2e/support/node_client.h"
#include "e2e/support/pkg_control.h"
#include "e2e/support/search_fixture.h"
#include "e2e/support/standin.h"
#include "support/text.h"
#include "utils/support/log_capture.h"

using hmtest::TestCluster;
namespace fsys = std::filesystem;

namespace {

struct Outcome {
    int rc = -99;
    uint32_t errors = 0, warnings = 0;
    std::string log, err, records;
    std::string text;  // all of it, for failure messages
};

Outcome parse(const std::string &text)
{
    Outcome o;
    o.text = text;
    size_t at = text.find("rc=");
    if (at == std::string::npos)
        return o;
    sscanf(text.c_str() + at, "rc=%d errors=%u warnings=%u", &o.rc, &o.errors, &o.warnings);
    auto part = [&](const char *head) {
        size_t b = text.find(head);
        if (b == std::string::npos)
            return std::string();
        b += strlen(head);
        size_t e = text.find("\n@@", b);
        return text.substr(b, e == std::string::npos ? std::string::npos : e - b);
    };
    o.log = part("\n@@log\n");
    o.err = part("\n@@err\n");
    o.records = part("\n@@records\n");
    return o;
}

class ChecksOnTwoNodes : public ::testing::Test {
protected:
    TestCluster c{2};
    std::string sbin, diff, script, list, lvm[2], work;

    void SetUp() override
    {
        ASSERT_TRUE(hmtest::set_empty_sbin(c, 0));
        sbin = c.node_dir(0) + "/sbin";
        diff = sbin + "/hxdiffcheck";
        hmtest::install_standin(diff);
        fsys::create_directories(c.hmconf(0) + "/scripts");
        script = c.hmconf(0) + "/" CMD_CHECK_MASTER_SCRIPT;
        list = c.hmconf(0) + "/" CMD_CHECK_FILE_LIST;
        work = c.node_dir(0) + "/work";
        fsys::create_directories(work);
        for (int n = 0; n < 2; n++) {
            lvm[n] = work + "/lvm.conf." + std::to_string(n);
            std::ofstream(lvm[n]) << "tags {\n hosttags = 1\n}\n";
            c.bind_file(n, "/etc/lvm/lvm.conf", lvm[n]);
        }
        for (int n = 0; n < 2; n++)
            hmtest::start_node_cfgd(c, n);
    }

    // Runs check on node 0 over the two nodes (node 1 unreachable when
    // cut); zopt turns on the structured records.
    Outcome run(const std::function<int(cl *)> &check, bool cut = false, bool zopt = false,
                const char *lvm_dir = nullptr)
    {
        return parse(hmtest::run_command_client(c, 0, "cmd_checks_test", 0, [&] {
            if (lvm_dir != nullptr)
                setenv("LVM_SYSTEM_DIR", lvm_dir, 1);
            cl *r = fx::new_cluster(7, "c1");
            fx::add_node(r, 1, c.hostname(0).c_str());
            cf_node *n1 = fx::add_node(r, 2, c.hostname(1).c_str());
            if (cut)
                n1->flags |= CF_NODE_EXPIRED;
            zoption = zopt ? 1 : 0;
            std::string errfile = work + "/stderr";
            fflush(stderr);
            int saved = dup(2);
            int fd = open(errfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 2);
            close(fd);
            hmtest::LogCapture log;
            int rc = check(r);
            fflush(stderr);
            dup2(saved, 2);
            close(saved);
            std::string out = "rc=" + std::to_string(rc) + " errors=" + std::to_string(r->verify_counts[CF_ERROR_COUNT]) +
                              " warnings=" + std::to_string(r->verify_counts[CF_WARNING_COUNT]) + "\n@@log\n";
            for (const hmtest::LoggedLine &l : log.lines())
                out += l.text;
            out += "\n@@err\n" + hmtest::slurp(errfile) + "\n@@records\n";
            for (cf_node *n : cf_each<cf_node>(r->nodes)) {
                for (err_warn_entry *e : cf_each<err_warn_entry>(n->errors))
                    out += std::string("node error ") + n->node.node_name + " " + std::to_string(e->type) + "/" +
                           std::to_string(e->subtype) + " " + e->text + "\n";
                for (err_warn_entry *e : cf_each<err_warn_entry>(n->warnings))
                    out += std::string("node warning ") + n->node.node_name + " " + e->text + "\n";
            }
            for (err_warn_entry *e : cf_each<err_warn_entry>(r->errors))
                out += "cluster error " + std::to_string(e->type) + "/" + std::to_string(e->subtype) + " " + e->text +
                       "\n";
            for (err_warn_entry *e : cf_each<err_warn_entry>(r->warnings))
                out += "cluster warning " + std::to_string(e->type) + "/" + std::to_string(e->subtype) + " " +
                       e->text + "\n";
            zoption = 0;
            fx::free_cluster(r);
            return out;
        }));
    }
    static bool has(const std::string &text, const std::string &needle)
    {
        return text.find(needle) != std::string::npos;
    }
};

TEST_F(ChecksOnTwoNodes, FileConsistency)
{
    const std::string h0 = c.hostname(0), h1 = c.hostname(1);
    std::ofstream(list) << "/etc/hosts\n/etc/passwd\n";
    auto files = [&](int begin, int error_mode, int verbosity) {
        return [=](cl *r) { return cmd_check_file_consistency(r, begin, error_mode, verbosity, nullptr); };
    };

    // Equal files: the tool got the list on its input and every node.
    hmtest::standin_exits(diff, 0);
    Outcome o = run(files(1, 1, 2));
    EXPECT_EQ(o.rc, 0) << o.text;
    EXPECT_EQ(hmtest::standin_calls(diff), "call\narg:-E\narg:-v\narg:-n\narg:" + h0 + "\narg:-n\narg:" + h1 + "\n");
    EXPECT_EQ(hmtest::standin_stdin(diff), "/etc/hosts\n/etc/passwd\n");
    EXPECT_TRUE(has(o.log, "Begin checking consistency of files mentioned in hxclfiles2check\n")) << o.text;

    // Differences: one error per "ERROR:" line in error mode, none in
    // warning mode; the unreachable node is left out of the comparison.
    hmtest::standin_forget(diff);
    hmtest::standin_exits(diff, 1);
    hmtest::standin_prints(diff, "ERROR: /etc/hosts differs on " + h1 + "\nERROR: /etc/passwd differs\nWARNING: w\n");
    const std::string differ = "Differences were found in one or more files listed in " + list +
                               "\nTo fix this, either make all files consistent or remove the files with "
                               "differences from " + list + ".\n";
    o = run(files(0, 1, 0), false, true);
    EXPECT_EQ(o.rc, -1) << o.text;
    EXPECT_EQ(o.errors, 2u) << o.text;
    EXPECT_TRUE(has(o.log, differ)) << o.text;
    EXPECT_TRUE(has(o.log, "ERROR: /etc/passwd differs\n")) << o.text;
    EXPECT_TRUE(has(o.records, "node error " + h0 + " 6/11 ERROR: /etc/hosts differs on " + h1 + "\n")) << o.text;
    EXPECT_TRUE(has(o.records, "node warning " + h0 + " WARNING: w\n")) << o.text;
    EXPECT_TRUE(has(o.records, "cluster error 9/18 Differences were found")) << o.text;
    hmtest::standin_forget(diff);
    hmtest::standin_exits(diff, 1);
    hmtest::standin_prints(diff, "ERROR: /etc/hosts differs\n");
    o = run(files(1, 0, 0), true);
    EXPECT_EQ(o.rc, -1) << o.text;
    EXPECT_EQ(o.errors, 0u) << o.text;
    EXPECT_TRUE(has(o.log, differ)) << o.text;
    // Warning mode with the begin switch compares verbosely.
    EXPECT_EQ(hmtest::standin_calls(diff), "call\narg:-W\narg:-v\narg:-n\narg:" + h0 + "\n");

    // The tool unable to compare.
    hmtest::standin_forget(diff);
    hmtest::standin_exits(diff, 2);
    o = run(files(0, 1, 0));
    EXPECT_EQ(o.rc, -1) << o.text;
    EXPECT_TRUE(has(o.log, "exited with status 2\n")) << o.text;
    EXPECT_TRUE(has(o.log, "ERROR: Unable to check consistency of all files listed in " + list + "\n")) << o.text;

    // No list file: warning mode passes, error mode counts one error.
    ASSERT_EQ(unlink(list.c_str()), 0);
    hmtest::standin_forget(diff);
    const std::string missing = "File " + list + " does not exist.  Not performing file consistency checks\n";
    o = run(files(0, 0, 0));
    EXPECT_EQ(o.rc, 0) << o.text;
    EXPECT_EQ(o.errors, 0u);
    EXPECT_TRUE(has(o.log, missing)) << o.text;
    o = run(files(0, 1, 0));
    EXPECT_EQ(o.rc, -1) << o.text;
    EXPECT_EQ(o.errors, 1u);
    EXPECT_TRUE(has(o.log, missing)) << o.text;
    EXPECT_EQ(hmtest::standin_calls(diff), "");
}

TEST_F(ChecksOnTwoNodes, ActivationProtection)
{
    struct Row {
        const char *what;
        std::string conf;
        bool ok;
    };
    const Row rows[] = {
        {"hosttags in a multi-line tags section", "global {\n  umask = 077\n}\n\ntags {\n    hosttags = 1\n}\n", true},
        {"on one line", "tags { hosttags=1 }\n", true},
        {"commented out", "tags {\n#   hosttags = 1\n}\n", false},
        {"set to 0", "tags {\n   hosttags = 0\n}\n", false},
        {"no tags section", "global {\n  umask = 077\n}\n", false},
    };
    const std::string h0 = c.hostname(0);
    const std::string off = "ERROR: On node " + h0 +
                            ", volume group activation protection is not enabled. \nTo enable the protection set "
                            "tags {hosttags = 1} in /etc/lvm/lvm.conf. \nAlso add private and root volume group(if "
                            "any and not added yet) to volume_list in /etc/lvm/lvm.conf. \n";
    const std::string done = "Volume group activation protection check completed";
    const std::string ok_line = done + std::string(70 - done.size(), ' ') + "[OK]\n\n";
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        std::ofstream(lvm[0], std::ios::trunc) << row.conf;
        Outcome o = run([](cl *r) { return cmd_check_vg_activation_protection(r, 1, 1, nullptr); });
        EXPECT_EQ(o.rc, row.ok ? 0 : -1) << o.text;
        EXPECT_EQ(o.errors, row.ok ? 0u : 1u) << o.text;
        EXPECT_EQ(has(o.log, off), !row.ok) << o.text;
        EXPECT_EQ(has(o.log, "is not enabled"), !row.ok) << o.text;  // node 1 is always protected
        EXPECT_TRUE(has(o.log, "Begin volume group activation protection check\n")) << o.text;
        if (row.ok) {
            EXPECT_EQ(o.err, ok_line) << o.text;
            EXPECT_EQ(o.err.find("[OK]"), 70u);
        } else {
            EXPECT_TRUE(has(o.err, "[FAILED]")) << o.text;
        }
    }
    // Warning mode counts nothing and prints no completion line.
    std::ofstream(lvm[0], std::ios::trunc) << "tags {\n   hosttags = 0\n}\n";
    Outcome o = run([](cl *r) { return cmd_check_vg_activation_protection(r, 0, 1, nullptr); });
    EXPECT_EQ(o.rc, -1);
    EXPECT_EQ(o.errors, 0u);
    EXPECT_TRUE(has(o.log, "WARNING: On node " + h0 + ", volume group")) << o.text;
    EXPECT_EQ(o.err, "");

    // An LVM_SYSTEM_DIR made to end a quoted path, or to end the word, and
    // run a command of its own stays one path on the nodes: nothing is
    // created.
    const std::string pwned = work + "/pwned";
    for (const std::string &dir : {work + "/x'; touch " + pwned + "; '", work + "/y; touch " + pwned + ";"}) {
        SCOPED_TRACE(dir);
        o = run([](cl *r) { return cmd_check_vg_activation_protection(r, 1, 0, nullptr); }, false, false,
                dir.c_str());
        EXPECT_EQ(o.rc, -1) << o.text;
        EXPECT_EQ(o.errors, 2u) << o.text;
        EXPECT_TRUE(has(o.log, "in " + dir + "/lvm.conf. \n")) << o.text;
        EXPECT_FALSE(fsys::exists(pwned));
    }
}

TEST_F(ChecksOnTwoNodes, MasterScript)
{
    const std::string h0 = c.hostname(0), h1 = c.hostname(1);
    auto params = [](cl *r) { return cmd_cluster_params_check(r, 1, nullptr); };
    Outcome o = run(params);
    EXPECT_EQ(o.rc, -1) << o.text;
    EXPECT_TRUE(has(o.log, "ERROR: File " + script + " does not exist.  Not performing cluster level checks\n"))
        << o.text;
    EXPECT_EQ(o.err, "");

    hmtest::install_standin(script);
    hmtest::standin_prints(script, h1 + ": ERROR: x\nWARNING: y\n\nfine\n");
    o = run(params, true);
    EXPECT_EQ(o.rc, 0) << o.text;
    EXPECT_EQ(o.errors, 1u) << o.text;
    EXPECT_EQ(o.warnings, 1u) << o.text;
    EXPECT_EQ(hmtest::standin_calls(script), "call\narg:-n\narg:" + h0 + "\narg:-u\narg:" + h1 + "\n");
    EXPECT_TRUE(has(o.log, "Begin miscellaneous cluster level checks\n")) << o.text;
    EXPECT_TRUE(has(o.log, h1 + ": ERROR: x\n")) << o.text;
    const std::string ok = std::string("Miscellaneous cluster level checks completed") + std::string(70 - 44, ' ') +
                           "[OK]\n\n";
    EXPECT_EQ(o.err, ok);

    hmtest::standin_exits(script, 4);
    o = run(params);
    EXPECT_EQ(o.rc, -1) << o.text;
    EXPECT_TRUE(has(o.log, "Command '" + script + " -n " + h0 + " -n " + h1 + "' exited with status 4\n")) << o.text;
    EXPECT_TRUE(has(o.err, "[FAILED]")) << o.text;
}

} // namespace
