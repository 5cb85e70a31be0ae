// hxfiled run by a real hxcored on a harness node: the file-assist link
// registers it with the utility-daemon supervisor, hxprocd runs it as a
// service with the start token and the handshake is accepted (its type-21
// service entry running with hxfiled's pid); a file the
// daemon writes (a manual flight-recorder dump) is written by hxfiled; a
// copy started by hand with a forged token is refused and ends with 1; the
// node's halt ends hxfiled through the shutdown request, with status 0.
// On three nodes a commit reaches every member's database file through its
// hxfiled, in place by the time the program is answered.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>

#include <stdio.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cmdcln/cln_request.h"
#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "e2e/support/node_client.h"
#include "e2e/support/search_fixture.h"
#include "sdbapi/cl_sdb_client.h"
#include "statdb/statdb.h"
#include "support/dir_watch.h"
#include "support/text.h"
#include "support/wait.h"
#include "utils/com/cl_com_handle.h"
#include "utils/fr/fr.h"
#include "utils/core/hm_be.h"
#include "utils/core/passthru.h"

namespace {

using namespace std::chrono_literals;
using hmtest::HxcoredNodes;
using hmtest::TestCluster;

std::string program(const std::string &name) { return hmtest::program_path(name); }

// The process id and state of hxfiled's service entry (type 21) on node 0,
// as "pid state"; empty when it cannot be read.
std::string service_entry(TestCluster &c)
{
    std::string out = c.node_dir(0) + "/service_entry";
    c.run_in_node(0, [&] {
        cl_com_handle *self = nullptr;
        cl_com_handle *clh = hmtest::node_client_start("hxfiled_hxcored_test", 1, &self);
        if (clh == nullptr)
            return 3;
        uint32_t size = 0;
        void *value = nullptr;
        if (cl_sdb_get_status(self, ST_UTD_SERVICE, "hxfiled", &size, &value) != 0 || value == nullptr)
            return 4;
        const uint8_t *g = nullptr;
        if (pt_check_received(value, size) == 0 && pt_get_global_size(value) >= 32)
            g = static_cast<const uint8_t *>(pt_get_global(value));
        if (g != nullptr) {
            FILE *f = fopen(out.c_str(), "w");
            if (f != nullptr) {
                fprintf(f, "%u %u", hm_get_be32(g + 24), hm_get_be32(g + 28));
                fclose(f);
            }
        }
        cl_sdb_free_data(&value);
        return g != nullptr ? 0 : 5;
    });
    return hmtest::slurp(out);
}

TEST(HxfiledHxcored, StartedThroughHxprocdAndWritesTheDaemonsFiles)
{
    TestCluster c(1);
    ASSERT_EQ(0, symlink(program("hxfiled").c_str(), (c.lbin(0) + "/hxfiled").c_str()));
    std::string flog = c.logdir(0) + "/hxfiled.log";
    c.set_platform_var(0, "HXFILED_LOG_FILE", flog);
    c.set_platform_var(0, "HXFILED_LOG_LEVEL", "3");
    HxcoredNodes h(c);
    h.use_hxcfgd();
    h.start_all(1);
    ASSERT_TRUE(h.wait_log(0, "1 nodes have formed a new cluster", 90s)) << h.log(0);
    ASSERT_TRUE(hmtest::wait_until(60s, [&] {
        return hmtest::slurp(flog).find("Start accepted by hxcored.") != std::string::npos;
    })) << hmtest::slurp(flog) << h.log(0);
    // hxprocd runs it as a type-21 service: the entry is running (2) with
    // the pid hxfiled wrote.
    const std::string pid_text = hmtest::slurp(c.hmrun(0) + "/hxfiled.pid");
    const std::string running = std::to_string(atol(pid_text.c_str())) + " 2";
    EXPECT_TRUE(hmtest::wait_until(30s, [&] { return service_entry(c) == running; }))
        << "entry: " << service_entry(c) << " want: " << running;

    // A file of hxcored: the manual dump goes through hxfiled.
    std::string dump = c.node_dir(0) + "/manual.dump";
    EXPECT_EQ(0, c.run_in_node(0, [&] {
        cl_com_handle *self = nullptr;
        cl_com_handle *clh = hmtest::node_client_start("hxfiled_hxcored_test", 1, &self);
        if (clh == nullptr)
            return 3;
        return cln_fr_manual_dump(clh, 1, dump.c_str(), nullptr) == 0 ? 0 : 1;
    })) << h.log(0);
    std::string needle = "Updated file " + dump + " (length = " + std::to_string(FR_REGION_SIZE) + ").\n";
    EXPECT_TRUE(hmtest::wait_until(30s, [&] { return hmtest::slurp(flog).find(needle) != std::string::npos; }))
        << hmtest::slurp(flog);
    EXPECT_EQ(size_t(FR_REGION_SIZE), hmtest::slurp(dump).size());

    // By hand with a forged token (under another name, so that its pid file
    // is its own): refused, status 1.
    std::string forged = c.node_dir(0) + "/hxfiled_forged";
    ASSERT_EQ(0, symlink(program("hxfiled").c_str(), forged.c_str()));
    c.set_platform_var(0, "HXFILED_LOG_FILE", c.logdir(0) + "/forged.log");
    auto r = c.run(0, {forged}, 60s, {{"CL_UTD_INIT_MSG_TOKEN", "1"}});
    EXPECT_EQ(1, r.status) << r.output;
    EXPECT_NE(std::string::npos,
              hmtest::slurp(c.logdir(0) + "/forged.log")
                  .find("We must have been started by an earlier instance of hxcored than what is currently "
                        "running.\n"))
        << hmtest::slurp(c.logdir(0) + "/forged.log");
    // The real one runs on, and so does hxcored.
    EXPECT_FALSE(HxcoredNodes::gone(h.pid(0)));

    // The node halts: hxcored's shutdown asks hxfiled to end, which it does
    // at once without a reply, and hxcored then ends too.
    pid_t fpid = pid_t(atol(hmtest::slurp(c.hmrun(0) + "/hxfiled.pid").c_str()));
    ASSERT_GT(fpid, 1);
    std::string host = c.hostname(0);
    c.run_in_node(0, [&] {
        cl_com_handle *self = nullptr;
        cl_com_handle *clh = hmtest::node_client_start("hxfiled_hxcored_test", 1, &self);
        if (clh == nullptr)
            return 3;
        return cln_node_disable(clh, host.c_str(), CLN_NODE_DISABLE_NORMAL, nullptr, nullptr);
    }, 60s);
    EXPECT_TRUE(hmtest::wait_until(60s, [&] {
        return hmtest::slurp(flog).find("Request from hxcored to shutdown.\n") != std::string::npos;
    })) << hmtest::slurp(flog) << h.log(0);
    EXPECT_TRUE(hmtest::wait_until(30s, [&] { return kill(fpid, 0) != 0; }));
    EXPECT_NE(0, access((c.hmrun(0) + "/hxfiled.pid").c_str(), F_OK));
    EXPECT_TRUE(hmtest::wait_until(60s, [&] { return HxcoredNodes::gone(h.pid(0)); })) << h.log(0);
    // It ended with status 0, as hxprocd saw it.
    const std::string procd_log = hmtest::slurp(c.logdir(0) + "/hxprocd.log");
    EXPECT_NE(std::string::npos, procd_log.find("Service hxfiled completed successfully with an exit(0).\n"))
        << procd_log;
    // A halt, not a stop: the supervisor saw hxfiled's service end.
    EXPECT_EQ(0u, h.count_log(0, "Aborting")) << h.log(0);
    EXPECT_EQ(0u, h.count_log(0, "did not successfully shutdown")) << h.log(0);
    if (getenv("HXFILED_TEST_SHOW") != nullptr)
        fprintf(stderr, "%s\n%s\n", hmtest::slurp(flog).c_str(), h.log(0).c_str());
}

// Every member's hxcored has its hxfiled put the database file of a
// commit in place: the program's answer finds the change in all three
// files, each installed by that node's hxfiled ("Installed file"), replaced
// whole (inotify sees the file itself changed only by one exchange with the
// copy staged at the prepare: arriving from the staged name, its previous
// content leaving for it, never written in place), with mode 0600, owner
// and group 0.
TEST(HxfiledHxcored, ACommitReachesEveryDatabaseFileThroughHxfiled)
{
    TestCluster c(3);
    HxcoredNodes h(c);
    h.use_hxcfgd();
    for (int i = 0; i < 3; i++) {
        h.prepare(i);
        ASSERT_EQ(0, symlink(program("hxfiled").c_str(), (c.lbin(i) + "/hxfiled").c_str()));
        c.set_platform_var(i, "HXFILED_LOG_FILE", c.logdir(i) + "/hxfiled.log");
        c.set_platform_var(i, "HXFILED_LOG_LEVEL", "3");
        c.set_platform_var(i, "HXCORED_CDB_LOG_LEVEL", "2");
    }
    for (int i = 0; i < 3; i++)
        h.start(i);
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(h.wait_log(i, "CDB reformation completed.\n", 120s)) << "node " << i << "\n" << h.log(i);
        ASSERT_TRUE(hmtest::wait_until(60s, [&] {
            return hmtest::slurp(c.logdir(i) + "/hxfiled.log").find("Start accepted by hxcored.") !=
                   std::string::npos;
        })) << "node " << i << "\n" << h.log(i);
    }
    const std::string client = hmtest::test_bin("cdb_client");
    std::vector<std::unique_ptr<hmtest::DirWatch>> watches;
    for (int i = 0; i < 3; i++) {
        watches.push_back(std::make_unique<hmtest::DirWatch>(c.hmconf(i)));
        ASSERT_TRUE(watches.back()->ok());
    }
    hmtest::CommandResult r = c.run(0, {client, "commit", "create:/through_hxfiled=yes"}, 60s);
    ASSERT_NE(std::string::npos, r.output.find("commit 0 0\n")) << r.output << h.log(0);

    const std::string f0 = hmtest::slurp(c.hmconf(0) + "/hxclconfig");
    EXPECT_NE(std::string::npos, f0.find("through_hxfiled")) << "the file holds the change once answered";
    for (int i = 0; i < 3; i++) {
        const std::string file = c.hmconf(i) + "/hxclconfig";
        EXPECT_EQ(f0, hmtest::slurp(file)) << "node " << i;
        const std::string flog = hmtest::slurp(c.logdir(i) + "/hxfiled.log");
        EXPECT_NE(std::string::npos, flog.find("Installed file " + file + ".\n")) << "node " << i << "\n" << flog;
        struct stat st{};
        ASSERT_EQ(0, stat(file.c_str(), &st));
        EXPECT_EQ(0100600u, st.st_mode) << "node " << i;
        EXPECT_EQ(0u, st.st_uid);
        EXPECT_EQ(0u, st.st_gid);
        // The file itself only ever changes by the exchange with its staged
        // copy.
        std::map<uint32_t, std::string> moved_from, moved_to;
        int arrivals = 0;
        const std::vector<hmtest::DirEvent> events = watches[size_t(i)]->take();
        const std::string seen = hmtest::describe(events);
        for (const hmtest::DirEvent &e : events) {
            if (e.mask & IN_MOVED_FROM)
                moved_from[e.cookie] = e.name;
            if (e.mask & IN_MOVED_TO)
                moved_to[e.cookie] = e.name;
        }
        for (const hmtest::DirEvent &e : events) {
            if (e.name != "hxclconfig")
                continue;
            // Reads (the configuration daemon's, this test's) are fine.
            const uint32_t written = IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_ATTRIB | IN_DELETE;
            EXPECT_EQ(0u, e.mask & written) << "node " << i << seen;
            if (e.mask & IN_MOVED_TO) {
                arrivals++;
                auto from = moved_from.find(e.cookie);
                ASSERT_NE(from, moved_from.end()) << "node " << i << seen;
                EXPECT_EQ("hxclconfig.staged", from->second) << "node " << i << seen;
            }
            if (e.mask & IN_MOVED_FROM) {
                auto to = moved_to.find(e.cookie);
                ASSERT_NE(to, moved_to.end()) << "node " << i << seen;
                EXPECT_EQ("hxclconfig.staged", to->second) << "node " << i << ": the previous content stays staged";
            }
        }
        EXPECT_EQ(1, arrivals) << "node " << i << seen;
    }
}

} // namespace
