// hxprocd's detached shutdown and take-back in-process, with the status
// database and the channel to hxcored behind the daemon's seam and real
// service processes: "detached_shutdown" writes the detach file (0600)
// with every service published detached (5) and leaves the processes
// running; a fresh start takes the same processes back, publishes them up
// (2) with their pids and removes the file. Under a real hxcored the
// take-back is in tests/e2e/hxprocd_test.cpp.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "config/support/cf_fixture.h"
#include "daemon/support/daemon_loop.h"
#include "servsen/hxprocd.h"
#include "servsen/support/svc_client.h"
#include "support/text.h"
#include "support/scratch_run.h"
#include "support/wait.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/passthru.h"
#include "utils/core/platform_vars.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

namespace {

using namespace std::chrono_literals;

// The last published words of each entry, and what went to hxcored.
std::map<std::string, std::vector<int32_t>> published;
std::vector<std::string> to_hxcored;

int fake_create(uint32_t, const char *) { return 0; }
int fake_set(uint32_t, const char *name, const void *value, uint32_t len)
{
    void *v = const_cast<void *>(value);
    if (pt_check_received(v, len) != 0 || pt_get_global_size(v) < 48)
        return 22;
    const uint8_t *g = static_cast<const uint8_t *>(pt_get_global(v));
    std::vector<int32_t> w;
    for (int i = 0; i < 12; i++)
        w.push_back(int32_t(hm_get_be32(g + 4 * i)));
    published[name] = w;
    return 0;
}
int fake_delete(uint32_t, const char *name)
{
    published.erase(name);
    return 0;
}
void fake_send_hxcored(yo *m)
{
    size_t len = 0;
    char *t = yo_serialize(m, &len);
    to_hxcored.push_back(t != nullptr ? t : "");
    hm_free(t);
}
void fake_exit(int status) { ADD_FAILURE() << "hxprocd exit " << status; }
// A cluster with no package: the services here are hxcored's own (type 21).
cl *cluster = nullptr;
cl *fake_cluster(void) { return cluster; }

class HxprocdDetach : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { hmtest::daemon_loop_setup(); }
    static void TearDownTestSuite() { hmtest::daemon_loop_teardown(); }
    void SetUp() override
    {
        ASSERT_TRUE(scratch.ok());
        ASSERT_TRUE(scratch.platform("HMRUN=" + dir + "\n"));
        hxprocd_env e = *hxprocd_env_default();
        e.sdb_create = fake_create;
        e.sdb_set = fake_set;
        e.sdb_delete = fake_delete;
        e.send_hxcored = fake_send_hxcored;
        e.exit = fake_exit;
        e.current_cluster = fake_cluster;
        cluster = fx::new_cluster(1, "c1");
        hxprocd_set_env(&e);
        published.clear();
        to_hxcored.clear();
        hxprocd_services_init();
    }
    void TearDown() override
    {
        hxprocd_services_shutdown();
        for (pid_t p : pids) {
            if (p > 1) {
                hmtest::kill_group(p);
                waitpid(p, nullptr, 0);
            }
        }
        hxprocd_set_env(nullptr);
        fx::free_cluster(cluster);
        cluster = nullptr;
    }
    yo *parse(const std::string &text) { return yo_unserialize(text.c_str(), text.size() + 1); }
    void run(const std::string &name)
    {
        hxprocd_request(parse(hmtest::svc_text({{"op", "run"},
                                                {"service_name", name},
                                                {"restart_limit", "3"},
                                                {"service_flags", "0"},
                                                {"command", "sleep 1000"},
                                                {"package_id", "0"},
                                                {"sdb_type", "21"}},
                                               {"HM_PACKAGE=p"})),
                        HXPROCD_REPLY_HXCORED);
        ASSERT_FALSE(to_hxcored.empty());
        ASSERT_EQ("0", hmtest::svc_value(to_hxcored.back(), "result")) << to_hxcored.back();
        pids.push_back(published.at(name).at(6));
    }
    std::string file() { return dir + "/.hxprocd.detached_services"; }

    hmtest::ScratchRun scratch{"hxprocd_detach."};
    const std::string dir = scratch.dir();
    std::vector<pid_t> pids;
};

TEST_F(HxprocdDetach, DetachedShutdownWritesTheFileAndTheNextStartTakesTheSameProcessesBack)
{
    run("s1");
    run("s2");
    for (pid_t p : pids)
        ASSERT_TRUE(hmtest::wait_until(10s, [&] { return hmtest::proc_cmdline(p) == "sleep 1000"; }));

    yo *m = parse(hmtest::svc_text({{"op", "detached_shutdown"}}));
    hxprocd_channel_message(m);
    yo_delete(&m);
    EXPECT_EQ("shutdown_ack", hmtest::svc_value(to_hxcored.back(), "op"));
    EXPECT_TRUE(hxprocd_loop_done());
    struct stat sb {};
    ASSERT_EQ(0, stat(file().c_str(), &sb));
    EXPECT_EQ(0600u, sb.st_mode & 0777);
    for (const char *n : {"s1", "s2"})
        EXPECT_EQ(5, published.at(n).at(7)) << n;
    for (pid_t p : pids)
        EXPECT_TRUE(hmtest::proc_alive(p));
    std::string text = hmtest::slurp(file());
    EXPECT_NE(std::string::npos, text.find("service_start_time")) << text;
    yo *list = yo_unserialize(text.c_str(), text.size() + 1);
    ASSERT_NE(nullptr, list) << text;
    ASSERT_TRUE(yo_is_list(list));
    EXPECT_EQ(2, yo_list_size(list));
    EXPECT_NE(nullptr, yo_list_find_by_value(list, "sdb_status", "5")) << text;
    yo_delete(&list);
    EXPECT_EQ(0, yo_list_size(hxprocd_services()));

    // A new daemon: the same processes, up again, the file taken.
    hxprocd_services_shutdown();
    published.clear();
    hxprocd_services_init();
    hxprocd_take_back();
    ASSERT_EQ(2, yo_list_size(hxprocd_services()));
    for (size_t i = 0; i < 2; i++) {
        std::string n = i == 0 ? "s1" : "s2";
        ASSERT_EQ(1u, published.count(n)) << n;
        EXPECT_EQ((std::vector<int32_t>{0, 3, 1, 0, 0, 0, pids[i], 2, 3, 0, 0, 0}), published.at(n)) << n;
    }
    EXPECT_NE(0, access(file().c_str(), F_OK));
    // They are served as before: a halt ends the process.
    hxprocd_request(parse(hmtest::svc_text({{"op", "halt"}, {"service_name", "s1"}})), HXPROCD_REPLY_HXCORED);
    EXPECT_TRUE(hmtest::wait_until(10s, [&] {
        int st = 0;
        return waitpid(pids[0], &st, WNOHANG) == pids[0];
    }));
}

} // namespace
