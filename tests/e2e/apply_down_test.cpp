// Applying a cluster configuration to three harness nodes whose cluster is
// down, each running the real configuration daemon: the configuration is
// read from a cluster file on node 0 and stored by cf_configure_cluster
// into every node's database file through the offline client.
// - No database anywhere: package changes alone refused; the cluster
//   created without a question, the new-cluster id
//   replaced, one file of one version on every node, the callout on each,
//   no temporary file left beside any node's database.
// - Check only, "n", end of input: nothing written.
// - The same file again: "There were no configuration changes to apply.",
//   nothing written, no callout; unless a node lost its file, which then
//   gets it again with the others.
// - A commit that cannot reach node 3 (its daemon killed right before the
//   commit, or while the nodes are written one after another): -1 naming
//   node 3, nodes 1 and 2 keep (or get back) their old bytes.
// - Node 3 removed: its file emptied, the callout on it.
// - A newest file that is not a database: refused, nothing written.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "cdb/cdb_node_file.h"
#include "config/model/cf_cache.h"
#include "config/clfile/cf_clfile.h"
#include "config/discovery/cf_discovery.h"
#include "config/support/cf_fixture.h"
#include "config/verify/cf_apply.h"
#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "e2e/support/node_client.h"
#include "e2e/support/search_fixture.h"
#include "support/text.h"
#include "support/wait.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_search.h"
#include "utils/core/hm_be.h"
#include "utils/support/log_capture.h"

using namespace std::chrono_literals;
using hmtest::TestCluster;

namespace {

const char kCluster[] = "applied";

struct Nodes {
    TestCluster c{3};
    std::vector<pid_t> cfgd;
    std::string scripts;

    Nodes()
    {
        scripts = c.node_dir(0) + "/scripts";
        hmtest::run_command({"mkdir", "-p", scripts});
        std::ofstream(scripts + "/marker.sh")
            << "#!/bin/sh\n. /etc/hxcluster.conf; echo ran >> \"$HMRUN/callout.$(hostname)\"\n";
        chmod((scripts + "/marker.sh").c_str(), 0755);
        c.set_platform_var(0, "HXCONFIG_CHANGE_CALLOUT", scripts + "/marker.sh");
        for (int n = 0; n < 3; n++)
            cfgd.push_back(hmtest::start_node_cfgd(c, n));
    }
    std::string db(int n) const { return hmtest::slurp(c.hmconf(n) + "/hxclconfig"); }
    // The files of node n's $HMCONF whose names end in ".tmp", one a line:
    // a completed write leaves none (the disk probe's "hxclconfig.tmp"
    // among them).
    std::string temporaries(int n) const
    {
        std::string names;
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(c.hmconf(n), ec))
            if (e.path().filename().string().ends_with(".tmp"))
                names += e.path().filename().string() + "\n";
        return names;
    }
    std::string marker(int n) const { return hmtest::slurp(c.hmrun(n) + "/callout." + c.hostname(n)); }
    size_t markers(int n) const { return hmtest::count_of(marker(n), "ran\n"); }
    // The cluster file naming the given nodes.
    std::string file(const std::vector<int> &nodes, const std::string &extra = "") const
    {
        std::string s = std::string("CLUSTER_NAME ") + kCluster +
                        "\nMAX_CONFIGURED_PACKAGES 300\nCONFIGURED_IO_TIMEOUT_EXTENSION 0\n" + extra;
        for (int n : nodes)
            s += "NODE_NAME " + c.hostname(n) + "\n  NETWORK_INTERFACE " + c.ifname(0) + "\n    HEARTBEAT_IP " +
                 c.addr4(n) + "\n";
        return s;
    }
    void restart_cfgd(int n, const std::string &name)
    {
        c.stop(cfgd[size_t(n)]);
        cfgd[size_t(n)] = hmtest::start_node_cfgd(c, n, name);
    }
};

// The input the apply reads its answer from.
struct Answer {
    bool eof = false;
    std::string text;
};

pid_t kill_at_commit = -1;          // killed by the hook right before the commit
std::string kill_at_write;          // node whose daemon dies when its file is written
pid_t kill_at_write_pid = -1;
std::string noted_node, noted_path; // a credential-store copy this process placed

void kill_and_wait(pid_t p)
{
    kill(p, SIGKILL);
    hmtest::wait_until(10s, [&] { return hmtest::HxcoredNodes::gone(p); });
}

void before_commit()
{
    if (kill_at_commit > 0)
        kill_and_wait(kill_at_commit);
}

void at_write(const char *node, const char *path)
{
    // The disk probe (".tmp") passes; the file itself does not reach it.
    if (kill_at_write == node && path != nullptr && !std::string(path).ends_with(".tmp"))
        kill_and_wait(kill_at_write_pid);
}

// In a process on node 0: the cluster file read, then
// cf_configure_cluster(flags) over the stored configuration (loaded and
// cached) when with_current. "rc=<rc> errno=<e>", then "prompted" when
// the question was asked, then each captured line that holds one of
// wanted with its count.
std::string apply(Nodes &k, const std::string &text, int flags, bool with_current, const Answer &answer,
                  const std::vector<std::string> &wanted)
{
    return hmtest::run_command_client(k.c, 0, "apply_test", 0, [&] {
        std::ostringstream s;
        std::string path = k.c.node_dir(0) + "/cluster.ascii";
        std::ofstream(path, std::ios::trunc) << text;
        cl *current = nullptr;
        if (with_current) {
            char *names[] = {const_cast<char *>(kCluster)};
            cl_com_search(0, nullptr, 0, names, 1, nullptr);
            cl_com_handle *clh = cl_com_open_cluster(kCluster, nullptr, nullptr);
            if (clh == nullptr || cf_get_cluster(clh, &current, CF_GET_CACHE | CF_GET_NO_MEMBER_TIMEOUT, nullptr) != 0)
                return std::string("no current configuration");
            cl_com_close_cluster(clh);
        }
        // The file is read over a copy of the stored configuration (the
        // reader takes that record over); the stored one stays the current.
        cl *rec = nullptr;
        if (current != nullptr && cf_duplicate_cluster(current, &rec, nullptr) != 0)
            return std::string("no copy");
        hmtest::LogCapture log;
        if (cf_read_cluster_file(path.c_str(), &rec, CF_READ_ALL, nullptr) != 0) {
            for (const auto &l : log.lines())
                s << l.text;
            return "file refused\n" + s.str();
        }
        // As the apply command does: the nodes' state first, the cluster
        // parameters filled.
        if (cf_find_config(rec, 0x10, 0, nullptr) != 0)
            return std::string("no current state");
        int in = answer.eof ? open("/dev/null", O_RDONLY) : -1;
        if (!answer.eof) {
            int p[2];
            if (pipe(p) != 0 || write(p[1], answer.text.data(), answer.text.size()) != ssize_t(answer.text.size()))
                return std::string("no pipe");
            close(p[1]);
            in = p[0];
        }
        dup2(in, 0);
        close(in);
        std::string out_path = k.c.node_dir(0) + "/apply.stdout";
        fflush(stdout);
        int saved = dup(1);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        close(out);
        cf_apply_hooks hooks{nullptr, before_commit};
        cf_set_apply_hooks_for_test(&hooks);
        cdb_set_node_file_write_hook_for_test(at_write);
        if (!noted_node.empty())
            cf_note_vmfs_conf_copy(noted_node.c_str(), noted_path.c_str());
        errno = 0;
        int rc = cf_configure_cluster(rec, current, flags, CF_CMD_APPLY, nullptr);
        int e = errno;
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
        s << "rc=" << rc << " errno=" << (rc == 0 ? 0 : e) << "\n";
        if (hmtest::slurp(out_path).find("Modify the cluster configuration ([y]/n)? ") != std::string::npos)
            s << "prompted\n";
        for (const std::string &w : wanted)
            if (int n = log.count(w))
                s << n << " " << w;
        if (rc != 0)
            for (const auto &l : log.lines())
                if (l.level == 0 && l.category != CL_LOG_ACTION)
                    s << "  | " << l.text;
        return s.str();
    });
}

uint32_t version_of(const std::string &image) { return image.size() >= 8 ? hm_get_be32(image.data() + 4) : 0; }
uint32_t id_in(const std::string &image, const std::string &)
{
    // The cluster value follows its path "/cluster" in the image; its first
    // word is the cluster id.
    size_t at = image.find(std::string("/cluster\0", 9));
    if (at == std::string::npos)
        return 0;
    at += 12; // the path padded to 4
    return at + 4 <= image.size() ? hm_get_be32(image.data() + at) : 0;
}

TEST(ApplyDown, AllNodesOrNone)
{
    Nodes k;
    TestCluster &c = k.c;
    const std::string three = k.file({0, 1, 2});
    const std::vector<std::string> said = {"There were no configuration changes to apply.\n",
                                           "Wrote the previous configuration file back to node ",
                                           "Unable to write the configuration file of node " + c.hostname(2) +
                                               ": the configuration change was not applied.\n",
                                           "Removing configuration from node " + c.hostname(2) + "\n"};

    // No database: packages alone are refused.
    std::string got = hmtest::run_command_client(c, 0, "apply_test", 0, [&] {
        cl *r = nullptr;
        std::string path = c.node_dir(0) + "/cluster.ascii";
        std::ofstream(path, std::ios::trunc) << three;
        hmtest::LogCapture log;
        if (cf_read_cluster_file(path.c_str(), &r, CF_READ_ALL, nullptr) != 0)
            return std::string("file refused");
        pkg *p = fx::add_pkg(r, 5, "early");
        p->flags |= CF_PKG_NEW;
        int rc = cf_configure_packages(r, nullptr, 0, CF_CMD_APPLY, nullptr);
        cf_destroy_cluster(&r);
        return "rc=" + std::to_string(rc) + " " +
               std::to_string(log.count("Package configuration is not allowed before cluster is configured.\n")) + "\n";
    });
    EXPECT_EQ(got, "rc=-1 1\n");

    // No database: made without a question, on every node, one version.
    got = apply(k, three, CF_APPLY_CONFIRM, false, {false, "n\n"}, said);
    ASSERT_EQ(got, "rc=0 errno=0\n");
    std::string first = k.db(0);
    ASSERT_GT(first.size(), 28u);
    EXPECT_EQ(k.db(1), first);
    EXPECT_EQ(k.db(2), first);
    const uint32_t v1 = version_of(first);
    EXPECT_GT(v1, 0u);
    const uint32_t id = id_in(first, kCluster);
    EXPECT_NE(id, 1u) << "the new-cluster id is replaced";
    EXPECT_NE(id, 0u);
    for (int n = 0; n < 3; n++) {
        EXPECT_EQ(k.markers(n), 1u) << n;
        EXPECT_EQ(k.temporaries(n), "") << n;
    }

    // Check only, "n", end of input: the files stay as they are. The
    // check removes the credential-store copy it placed on node 3, never
    // the store node 1 has.
    const std::string local_store = c.hmconf(0) + "/.credentials.xml", copy = c.hmconf(2) + "/.credentials.xml";
    std::ofstream(local_store) << "store";
    std::ofstream(copy) << "copy";
    noted_node = c.hostname(2);
    noted_path = copy;
    for (const auto &[flags, answer] : std::vector<std::pair<int, Answer>>{
             {CF_APPLY_CHECK_ONLY, {false, ""}}, {CF_APPLY_CONFIRM, {false, "n\n"}}, {CF_APPLY_CONFIRM, {true, ""}}}) {
        got = apply(k, k.file({0, 1, 2}, "MEMBER_TIMEOUT 20000000\n"), flags, true, answer, said);
        if (flags == CF_APPLY_CHECK_ONLY) {
            EXPECT_EQ(got, "rc=0 errno=0\n");
        } else {
            EXPECT_EQ(got.substr(0, got.find('\n') + 1), "rc=-1 errno=" + std::to_string(ECANCELED) + "\n") << got;
        }
        if (flags == CF_APPLY_CONFIRM) {
            EXPECT_NE(got.find("prompted\n"), std::string::npos) << got;
        }
        for (int n = 0; n < 3; n++) {
            EXPECT_EQ(k.db(n), first) << n << " " << got;
            EXPECT_EQ(k.markers(n), 1u) << n;
        }
        noted_node.clear();
    }
    EXPECT_EQ(hmtest::slurp(local_store), "store");
    EXPECT_EQ(access(copy.c_str(), F_OK), -1);

    // The same configuration again: nothing to change.
    got = apply(k, three, CF_APPLY_CONFIRM, true, {false, "y\n"}, said);
    EXPECT_EQ(got, "rc=0 errno=0\nprompted\n1 There were no configuration changes to apply.\n");
    for (int n = 0; n < 3; n++) {
        EXPECT_EQ(k.db(n), first) << n;
        EXPECT_EQ(k.markers(n), 1u) << "no callout " << n;
    }
    // Unless a node lost its file: then the same configuration is written
    // to every node again.
    unlink((c.hmconf(2) + "/hxclconfig").c_str());
    got = apply(k, three, 0, true, {}, said);
    EXPECT_EQ(got, "rc=0 errno=0\n");
    first = k.db(0);
    EXPECT_GT(version_of(first), v1);
    for (int n = 0; n < 3; n++) {
        EXPECT_EQ(k.db(n), first) << n;
        EXPECT_EQ(k.markers(n), 2u) << n;
        EXPECT_EQ(k.temporaries(n), "") << n;
    }

    // Node 3's daemon dies right before the commit: nothing written
    // anywhere, node 3 named.
    const std::string longer = k.file({0, 1, 2}, "MEMBER_TIMEOUT 20000000\n");
    kill_at_commit = k.cfgd[2];
    got = apply(k, longer, 0, true, {}, said);
    kill_at_commit = -1;
    EXPECT_EQ(got.rfind("rc=-1 ", 0), 0u) << got;
    EXPECT_NE(got.find("1 " + said[2]), std::string::npos) << got;
    EXPECT_EQ(k.db(0), first);
    EXPECT_EQ(k.db(1), first);
    k.restart_cfgd(2, "cfgd-b");

    // Node 3's daemon dies while the nodes are written: the nodes written
    // before it get their old file back.
    kill_at_write = c.hostname(2);
    kill_at_write_pid = k.cfgd[2];
    got = apply(k, longer, 0, true, {}, said);
    kill_at_write.clear();
    EXPECT_EQ(got.rfind("rc=-1 errno=3020\n", 0), 0u) << got;
    EXPECT_NE(got.find("2 " + said[1]), std::string::npos) << got;
    EXPECT_NE(got.find("1 " + said[2]), std::string::npos) << got;
    EXPECT_EQ(k.db(0), first);
    EXPECT_EQ(k.db(1), first);
    EXPECT_EQ(k.db(2), first) << "node 3 never got the new file";
    for (int n = 0; n < 3; n++)
        EXPECT_EQ(k.markers(n), 2u) << n;
    k.restart_cfgd(2, "cfgd-c");

    // Node 3 leaves: its file is emptied, and its callout runs too.
    got = apply(k, k.file({0, 1}, "QS_HOST 192.0.2.10\n"), 0, true, {}, said);
    EXPECT_EQ(got, "rc=0 errno=0\n1 " + said[3]) << got;
    const std::string two = k.db(0);
    EXPECT_NE(two, first);
    EXPECT_EQ(k.db(1), two);
    EXPECT_GT(version_of(two), v1);
    EXPECT_EQ(k.db(2), "") << "node 3 holds no configuration";
    for (int n = 0; n < 3; n++)
        EXPECT_EQ(k.markers(n), 3u) << n;

    // A newest file that is not a database: refused, nothing written.
    for (int n = 1; n < 3; n++)
        unlink((c.hmconf(n) + "/hxclconfig").c_str());
    const std::string junk(4096, 'x');
    std::ofstream(c.hmconf(0) + "/hxclconfig", std::ios::trunc) << junk;
    got = apply(k, three, 0, false, {}, {"is not a configuration database"});
    EXPECT_EQ(got.rfind("rc=-1 errno=" + std::to_string(EILSEQ) + "\n", 0), 0u) << got;
    EXPECT_NE(got.find("The configuration database file on node " + c.hostname(0) +
                       " is not a configuration database."),
              std::string::npos)
        << got;
    EXPECT_EQ(k.db(0), junk);
    for (int n = 1; n < 3; n++)
        EXPECT_EQ(access((c.hmconf(n) + "/hxclconfig").c_str(), F_OK), -1) << n;
    if (HasFailure())
        c.dump_logs();
}

} // namespace
