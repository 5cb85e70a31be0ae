// hxrelayd -F on a harness node running the real hxcfgd and hxcored,
// following the cluster through its real status proxy. Package "mod" is
// modular (attributes and prefixes), "leg" legacy without environment
// text. In sequence:
//  - over one connection: mod -> "0", "UPCC", the yo text of its
//    attributes and prefixes; leg -> "0", "LEGACY", ""; an unknown
//    package -> "2"; a request of another op -> "22", and the connection
//    still serves the next request;
//  - the relay client library gets the same answers;
//  - a user added to the access policies (an applied configuration
//    change) gets a socket of its own, owned by that user;
//  - SIGTERM: "Exiting" logged, the pid file gone;
//  - stopped, a client's request finds no socket: the client asks hxcfgd
//    to check, hxcfgd runs the shipped init script "hxrelay restart", and
//    the request is answered by the daemon the script started.
//
// Timings: every wait is bounded with room for a formation.
#include <gtest/gtest.h>

#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "cdb/cl_config.h"
#include "cl_uds/cl_uds_client.h"
#include "config/model/bconfig_cluster.h"
#include "config/model/cf_acp.h"
#include "config/support/cf_cdb_builder.h"
#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "e2e/support/node_client.h"
#include "hxrelay/hxrelayd.h"
#include "support/ready_line.h"
#include "support/text.h"
#include "support/wait.h"
#include "utils/com/cl_com_handle.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

namespace {

using namespace std::chrono_literals;
using hmtest::HxcoredNodes;
using hmtest::TestCluster;

const auto kForm = 120s;
const auto kChange = 60s;
const uid_t kUid = 45201;

std::string bin(const std::string &rel) { return hmtest::program_path(rel); }

std::string request(const char *op, const char *name)
{
    yo *m = yo_map_create();
    yo_set_string(m, "op", op);
    yo_set_string(m, "package_name", name);
    size_t n = 0;
    char *t = yo_serialize(m, &n);
    std::string out(t, n);
    hm_free(t);
    yo_delete(&m);
    return out;
}

// The parts of a reply, NULs shown as '|'.
std::string shown(std::string s)
{
    for (char &ch : s)
        if (ch == '\0')
            ch = '|';
    return s;
}

class HxrelaydNode : public ::testing::Test {
  protected:
    void SetUp() override
    {
        h.use_hxcfgd();
        h.set_packages({{"mod", 1, {0}, {}, BCONFIG_PKG_MODULAR, "--- v1\nservice_name: db\n"}, {"leg", 2, {0}}});
        const std::string host = c.hostname(0);
        h.set_db_editor([host](cdbfx::Builder &b) {
            b.text("/pkgs/mod/prefixes", "--- v1\npfx: /opt\n");
            b.acp_user(host, "nosuchuser", CF_ROLE_MONITOR);
        });
        h.prepare(0);
        c.add_user(0, "rlyuser", kUid);
        c.set_platform_var(0, "HXRELAYD_LOG_FILE", log_path());
        c.set_platform_var(0, "HXRELAYD_LOG_LEVEL", "3");
        h.start(0);
        ASSERT_TRUE(h.wait_log(0, "1 nodes have formed a new cluster", kForm)) << h.log(0);
        ASSERT_EQ(0, symlink(bin("hxrelayd").c_str(), (c.lbin(0) + "/hxrelayd").c_str()));
    }
    void TearDown() override
    {
        // The daemon the init script started is in no process group of
        // the harness: it goes by its pid file.
        pid_t pid = atoi(hmtest::slurp(pid_file()).c_str());
        if (pid > 0)
            kill(pid, SIGKILL);
        if (HasFailure())
            c.dump_logs();
    }
    std::string log_path() { return c.logdir(0) + "/hxrelayd.log"; }
    std::string log() { return hmtest::slurp(log_path()); }
    std::string pid_file() { return c.hmrun(0) + "/hxrelayd.pid"; }
    // Sends the bodies on one connection; the replies, one a line.
    std::string raw(const std::vector<std::string> &bodies)
    {
        const std::string out = c.node_dir(0) + "/raw";
        unlink(out.c_str());
        int rc = c.run_in_node(0, [&] {
            cl_msg_init(1, nullptr);
            int fd = -1;
            if (cl_rba_uds_client_connect(&fd, HXRELAYD_NAME) != 0)
                return 3;
            std::ofstream f(out);
            for (const auto &b : bodies) {
                void *data = nullptr;
                uint32_t len = 0;
                timeval tv{20, 0};
                if (cl_msg_tcp_send(fd, b.data(), b.size(), nullptr) != 0 ||
                    cl_msg_tcp_recv(fd, &data, &len, &tv, nullptr) != 0)
                    return 4;
                f << shown(std::string(static_cast<const char *>(data), len)) << "\n";
                cl_msg_free(&data);
            }
            cl_msg_close(fd);
            return 0;
        }, 60s);
        return rc == 0 ? hmtest::slurp(out) : "run " + std::to_string(rc);
    }
    // The relay client's answers (program relay_env on the node).
    std::string client(const std::vector<std::string> &names)
    {
        std::vector<std::string> argv = {bin("tests/relay_env")};
        argv.insert(argv.end(), names.begin(), names.end());
        return c.run(0, argv, 90s).output;
    }
    // Adds rlyuser to the node's cluster policy as an applied change.
    int add_policy_user()
    {
        const std::string host = c.hostname(0);
        return c.run_in_node(0, [&] {
            cl_com_handle *self = nullptr;
            if (hmtest::node_client_start("hxrelayd_node_test", 1, &self) == nullptr || self == nullptr)
                return 3;
            cl_config_handle *ch = nullptr;
            if (cl_config_connect(self, &ch, 1, nullptr, nullptr) != 0 || cl_config_begin_transaction(ch, nullptr) != 0)
                return 4;
            bconfig_acp_user u{};
            strncpy(u.user_name, "rlyuser", sizeof u.user_name - 1);
            u.role = htonl(CF_ROLE_MONITOR);
            u.group_id = htonl(1);
            unsigned char value[sizeof u];
            encode_bconfig_acp_user(&u, value);
            cl_config_object *co = cl_config_allocate_object();
            cl_config_set_name(co, ("/acps/" + host + "/rlyuser").c_str());
            cl_config_set_value(co, value, int(sizeof value));
            int rc = cl_config_create(ch, co, nullptr);
            cl_config_destroy_object(co);
            if (rc != 0 || cdb_add_applied_version_op_to_trans(ch, nullptr) != 0)
                return 5;
            return cl_config_commit_transaction(ch, CL_CONFIG_COMMIT_NORMAL, nullptr) == 0 ? 0 : 6;
        }, 60s);
    }

    TestCluster c{1};
    HxcoredNodes h{c};
};

TEST_F(HxrelaydNode, AnswersFromTheProxysViewServesNewUsersAndIsRestartedThroughTheCheck)
{
    pid_t pid = c.spawn(0, {bin("hxrelayd"), "-F"}, "hxrelayd");
    ASSERT_TRUE(hmtest::wait_until(kForm, [&] { return hmtest::count_log_lines(log(), "Ready") == 1; })) << log();
    const std::string mod = request(HXRELAYD_OP_GET_PKG_ENV, "mod");
    // The view comes with the proxy's first load: until then mod is "2".
    std::string replies;
    ASSERT_TRUE(hmtest::wait_until(kChange, [&] {
        replies = raw({mod});
        return replies.rfind("0|UPCC|", 0) == 0;
    })) << replies << log();

    replies = raw({mod, request(HXRELAYD_OP_GET_PKG_ENV, "leg"), request(HXRELAYD_OP_GET_PKG_ENV, "nope"),
                   request("get_pkg_env", "mod"), request(HXRELAYD_OP_GET_PKG_ENV, "leg")});
    yo *want = yo_map_create();
    yo_map_set(want, "attributes", yo_unserialize("--- v1\nservice_name: db\n", 0));
    yo_map_set(want, "prefixes", yo_unserialize("--- v1\npfx: /opt\n", 0));
    size_t n = 0;
    char *t = yo_serialize(want, &n);
    const std::string yo_text(t);
    hm_free(t);
    yo_delete(&want);
    EXPECT_EQ("0|UPCC|" + shown(yo_text) + "|\n0|LEGACY||\n2|\n22|\n0|LEGACY||\n", replies) << log();
    EXPECT_EQ("UPCC db /opt\nLEGACY \nerror " + std::to_string(ENOENT) + "\n", client({"mod", "leg", "nope"}));

    // A new policy user gets its socket, its own (made by root, then given
    // to the user: the wait is for the second step).
    const std::string sock = c.hmrun(0) + "/.hxrelayd.rlyuser.socket";
    EXPECT_NE(0, access(sock.c_str(), F_OK));
    ASSERT_EQ(0, add_policy_user()) << h.log(0);
    struct stat st{};
    EXPECT_TRUE(hmtest::wait_until(kChange, [&] { return stat(sock.c_str(), &st) == 0 && st.st_uid == kUid; }))
        << log();
    EXPECT_EQ(kUid, st.st_uid);
    EXPECT_EQ(0600u, st.st_mode & 0777);

    // SIGTERM ends it cleanly.
    ASSERT_EQ(0, kill(pid, SIGTERM));
    EXPECT_TRUE(hmtest::wait_until(kChange, [&] { return hmtest::count_of(log(), "Exiting\n") == 1; })) << log();
    EXPECT_TRUE(hmtest::wait_until(kChange, [&] { return access(pid_file().c_str(), F_OK) != 0; }));
    EXPECT_TRUE(hmtest::wait_until(kChange, [&] { return HxcoredNodes::gone(pid); }));

    // Stopped: the client's check makes hxcfgd run the init script.
    ASSERT_EQ(0, c.run_in_node(0, [&] {
        return system(("install -m 0755 " + bin("tests/hxrelay") + " /etc/init.d/hxrelay").c_str()) == 0 ? 0 : 1;
    }));
    EXPECT_EQ("UPCC db /opt\n", client({"mod"})) << log() << c.output_of(0, "cfgd");
    EXPECT_EQ(2u, hmtest::count_log_lines(log(), "Ready")) << log();
    pid_t again = atoi(hmtest::slurp(pid_file()).c_str());
    EXPECT_GT(again, 0);
    EXPECT_NE(pid, again);
}

} // namespace
