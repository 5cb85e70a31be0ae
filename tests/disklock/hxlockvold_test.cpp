// hxlockvold as hxcored runs it: a child on its own channel (descriptor 3),
// with its own /etc/hxcluster.conf (an overlay on /etc in a mount namespace
// of its own) that gives it a run directory and a one-second health check.
// Requests and pushes on a loop device; a device that appears late and one
// that goes away; messages it cannot use; the end of the channel.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "disklock/disklock.h"
#include "disklock/support/lun_loop.h"
#include "support/text.h"
#include "utd/cl_utd2.h"
#include "utils/core/yo.h"

namespace {

using hmtest::LunLoop;

std::string program()
{
    const char *bin = getenv("HM_TEST_BIN_DIR");
    return std::string(bin != nullptr ? bin : ".") + "/hxlockvold";
}

class Daemon {
public:
    std::string dir, log;
    int fd = -1;
    pid_t pid = -1;

    explicit Daemon(std::vector<std::string> extra = {})
    {
        char tmpl[] = "/tmp/hm_lockvold.XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            return;
        dir = tmpl;
        log = dir + "/log";
        mkdir((dir + "/upper").c_str(), 0755);
        mkdir((dir + "/work").c_str(), 0755);
        mkdir((dir + "/run").c_str(), 0755);
        std::ofstream(dir + "/upper/hxcluster.conf")
            << "HMRUN=" << dir << "/run\nHXLOCKVOLD_TEST_CHECK_SECS=1\n";
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            return;
        std::vector<std::string> args = {program(), "-D", "5", "-O", log};
        if (!extra.empty())
            args = extra;
        pid = fork();
        if (pid == 0) {
            std::string opts = "lowerdir=/etc,upperdir=" + dir + "/upper,workdir=" + dir + "/work";
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("overlay", "/etc", "overlay", 0, opts.c_str()) != 0)
                _exit(97);
            int err = open((dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (dup2(sv[1], 3) != 3 || err < 0 || dup2(err, 2) != 2)
                _exit(98);
            std::vector<char *> argv;
            for (std::string &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(99);
        }
        close(sv[1]);
        fd = sv[0];
    }
    ~Daemon()
    {
        if (fd >= 0)
            close(fd);
        if (pid > 0) {
            if (wait_exit(5) == -1) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
        if (!dir.empty())
            (void)!system(("rm -rf " + dir).c_str());
    }
    // The exit status, or -1 when it did not end within secs.
    int wait_exit(int secs)
    {
        for (int k = 0; k < secs * 20; k++) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            usleep(50000);
        }
        return -1;
    }
    void send(const std::string &op, yo *extra = nullptr)
    {
        yo *m = extra != nullptr ? extra : yo_map_create();
        yo_set_string(m, "op", op.c_str());
        EXPECT_EQ(cl_utd2_send(fd, m, nullptr), 0);
        yo_delete(&m);
    }
    // The next message within ms as "op result/status", or "" when none came.
    std::string next(int ms)
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return "";
        yo *m = cl_utd2_receive(fd, nullptr);
        if (m == nullptr)
            return "(closed)";
        std::string out = yo_get_string(m, "op") != nullptr ? yo_get_string(m, "op") : "?";
        for (const char *k : {"result", "disk", "status"})
            if (const char *v = yo_get_string(m, k))
                out += std::string(" ") + v;
        yo_delete(&m);
        return out;
    }
    std::string log_text() const { return hmtest::slurp(log); }
};

yo *configure_msg(const std::string &id, const std::string &disk)
{
    yo *m = yo_map_create();
    yo_set_string(m, "local_node_id", id.c_str());
    yo *config = yo_map_create();
    yo_set_string(config, "quorum_method", "LUN");
    yo *members = yo_list_create();
    for (const char *mid : {"1", "2"}) {
        yo *member = yo_map_create();
        yo_set_string(member, "id", mid);
        yo_set_string(member, "quorum_disk_paths/-/name", disk.c_str());
        yo_list_append(members, member);
    }
    yo_map_set(config, "members", members);
    yo_map_set(m, "config", config);
    return m;
}

void reset_lun(const std::string &path)
{
    lock_lun_device *d = dl_ll_create(path.c_str(), 1, 0);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(dl_is_lock_valid_disk(d), 1);
    ASSERT_EQ(dl_ll_reset(d, 0, 0), DL_RESULT_CLEARED);
    dl_ll_delete(&d);
}

TEST(Hxlockvold, GetAndClearOnALoopDevice)
{
    LunLoop loop;
    ASSERT_TRUE(loop.ok());
    reset_lun(loop.path());
    Daemon d;
    ASSERT_GT(d.pid, 0);
    // Before init nothing exists: a get is answered with an error.
    d.send("get");
    EXPECT_EQ(d.next(20000), "get error");
    d.send("init");
    d.send("configure", configure_msg("1", loop.path()));
    // Neither is answered: the first message is the device's first status.
    EXPECT_EQ(d.next(20000), "status " + loop.path() + " accessible");
    d.send("get");
    EXPECT_EQ(d.next(20000), "get granted");
    EXPECT_EQ(loop.read_u32(0), 128u);
    EXPECT_EQ(loop.read_u32(0 + 2), 0u);
    d.send("get");
    EXPECT_EQ(d.next(20000), "get granted");
    d.send("clear");
    EXPECT_EQ(d.next(20000), "clear");
    EXPECT_EQ(loop.read_u32(0), 96u);
    d.send("enable_mutex_clear");
    // An op it does not know is refused; the daemon goes on.
    d.send("shutdown");
    d.send("get");
    EXPECT_EQ(d.next(20000), "get granted");
    EXPECT_NE(d.log_text().find("unknown message type shutdown"), std::string::npos);
    EXPECT_NE(d.log_text().find("enabled mutex clear"), std::string::npos);
    EXPECT_NE(d.log_text().find("Changed to working directory " + d.dir + "/run/hxlockvold."),
              std::string::npos)
        << d.log_text();
    // hxcored goes away: the daemon ends normally.
    close(d.fd);
    d.fd = -1;
    EXPECT_EQ(d.wait_exit(10), 0);
}

TEST(Hxlockvold, LateDeviceIsRetriedAndLossIsPushedOnce)
{
    LunLoop loop;
    ASSERT_TRUE(loop.ok());
    reset_lun(loop.path());
    Daemon d;
    ASSERT_GT(d.pid, 0);
    const std::string lun = d.dir + "/lun";
    d.send("init");
    d.send("configure", configure_msg("2", lun));
    // Several health checks pass with the path missing: no message, one log line.
    EXPECT_EQ(d.next(3500), "");
    EXPECT_EQ(hmtest::count_of(d.log_text(), "Failed to configure lock disk " + lun + ", will retry"), 1u)
        << d.log_text();
    ASSERT_EQ(symlink(loop.path().c_str(), lun.c_str()), 0);
    EXPECT_EQ(d.next(30000), "status " + lun + " accessible");
    d.send("get");
    EXPECT_EQ(d.next(20000), "get granted");
    // The device goes away: one push, however many checks follow.
    ASSERT_TRUE(loop.vanish());
    EXPECT_EQ(d.next(30000), "status " + lun + " inaccessible");
    EXPECT_EQ(d.next(3500), "");
}

TEST(Hxlockvold, UnusableConfigureIsRefused)
{
    LunLoop loop;
    ASSERT_TRUE(loop.ok());
    reset_lun(loop.path());
    struct Row {
        std::string id;
        std::string disk;
        std::string line;
    } rows[] = {
        {"33", loop.path(), "local node id 33 is not between 1 and 32"},
        {"0", loop.path(), "local node id 0 is not between 1 and 32"},
        {"3", loop.path(), "no lock disk for node 3"},
        {"1", "", "a lock disk without a name"},
    };
    for (const Row &r : rows) {
        Daemon d;
        ASSERT_GT(d.pid, 0);
        d.send("init");
        d.send("configure", configure_msg(r.id, r.disk));
        d.send("get");
        EXPECT_EQ(d.next(20000), "get error") << r.line;
        EXPECT_NE(d.log_text().find(r.line), std::string::npos) << d.log_text();
    }
    // A configure without its config map.
    Daemon d;
    ASSERT_GT(d.pid, 0);
    d.send("init");
    yo *m = yo_map_create();
    yo_set_string(m, "local_node_id", "1");
    d.send("configure", m);
    d.send("clear");
    EXPECT_EQ(d.next(20000), "clear");
    EXPECT_NE(d.log_text().find("Configure refused: no config"), std::string::npos);
    EXPECT_EQ(loop.read_u32(0), 96u);
}

TEST(Hxlockvold, UnknownOptionGivesTheUsage)
{
    Daemon d({program(), "-x"});
    ASSERT_GT(d.pid, 0);
    EXPECT_EQ(d.wait_exit(10), 1);
    EXPECT_EQ(hmtest::slurp(d.dir + "/stderr"),
              "Unexpected argument: x\nusage: hxlockvold [-D log_level] [-O log_file]\n");
}

} // namespace
