// The role-based socket server in-process, on users added with useradd to
// a private /etc of this test process (a mount namespace of its own, an
// overlay over /etc): socket modes and owners and who can connect; old
// sockets removed from a run directory whose name holds a quote, a
// semicolon and an asterisk, and nothing else removed (the platform-
// variable reader takes the blanks out of every value, so $HMRUN never
// holds one); privileges derived from cluster and
// package policies; a user dropped from every policy loses socket and
// clients; threshold 1 holds a second client unaccepted until the first
// is dropped; the drop and read timers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cl_rba_uds/cl_rba_uds.h"
#include "config/support/cf_fixture.h"
#include "daemon/support/daemon_loop.h"
#include "e2e/support/harness.h"
#include "support/text.h"
#include "support/scratch_run.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/cl_select_loop.h"
#include "utils/core/cl_timer.h"
#include "utils/msg/hm_net.h"
#include "utils/core/platform_vars.h"
#include "utils/support/log_capture.h"

namespace {

using hmtest::run_command;

const char *const kDaemon = "hxtest";

struct TestUser {
    const char *name;
    uid_t uid;
};
const TestUser kUsers[] = {{"rbalice", 45101}, {"rbabob", 45102}, {"rbacarol", 45103}};

std::string etc_dir;   // the overlay's upper and work directories
std::unique_ptr<hmtest::ScratchRun> run_scratch;
std::string run_dir;   // $HMRUN, with shell metacharacters in its name
bool etc_ready = false;

// Gives this process a mount namespace of its own with an overlay over
// /etc, so that useradd changes only what this process sees. Runs before
// any thread exists (unsharing the mount namespace of a threaded process
// would leave the other threads outside).
void private_etc()
{
    char tmpl[] = "/tmp/hxrbaetc.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    etc_dir = tmpl;
    ASSERT_EQ(0, mkdir((etc_dir + "/upper").c_str(), 0755));
    ASSERT_EQ(0, mkdir((etc_dir + "/work").c_str(), 0755));
    ASSERT_EQ(0, unshare(CLONE_NEWNS)) << strerror(errno);
    ASSERT_EQ(0, mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) << strerror(errno);
    std::string opts = "lowerdir=/etc,upperdir=" + etc_dir + "/upper,workdir=" + etc_dir + "/work";
    ASSERT_EQ(0, mount("overlay", "/etc", "overlay", 0, opts.c_str())) << strerror(errno);
    for (const auto &u : kUsers) {
        auto r = run_command({"useradd", "-M", "-N", "-u", std::to_string(u.uid), u.name});
        ASSERT_EQ(0, r.status) << r.output;
    }
    etc_ready = true;
}

std::string host()
{
    char h[256] = {};
    hm_gethostname(h, sizeof h);
    return h;
}

std::string sock(const std::string &user) { return run_dir + "/." + kDaemon + "." + user + ".socket"; }

// The server's side of the test: each readable client reads one frame;
// a failed read drops it.
std::vector<int> served;       // descriptors whose request was read
std::vector<std::string> texts; // the requests
void client_msg(int fd)
{
    void *data = nullptr;
    uint32_t len = 0;
    if (cl_rba_uds_read_request(fd, &data, &len) != 0)
        return;
    served.push_back(fd);
    texts.emplace_back(static_cast<char *>(data), len);
    cl_msg_free(&data);
}

// Runs the loop until pred holds or limit_ms passed; pred's last value.
struct Pump {
    std::function<bool()> pred;
    int left;
    bool held;
};
void pump_pop(const char *, void *data)
{
    auto *p = static_cast<Pump *>(data);
    p->held = p->pred();
    if (p->held || --p->left <= 0)
        cl_select_stop(nullptr, nullptr);
    else
        cl_timer2_start("rba test pump", 10000, pump_pop, p);
}
bool pump_until(std::function<bool()> pred, int limit_ms = 5000)
{
    Pump p{std::move(pred), limit_ms / 10, false};
    cl_timer2_start("rba test pump", 0, pump_pop, &p);
    hmtest::daemon_loop_run();
    return p.held;
}

// A plain client: a Unix stream socket connected to path (errno on -1).
int connect_to(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// One framed message on a plain client socket.
void send_frame(int fd, const std::string &text, size_t cut = std::string::npos)
{
    std::vector<uint8_t> frame(MSG_HDR_LEN + text.size() + 1);
    struct msg_header h;
    msg_header_init(&h, uint32_t(text.size() + 1));
    msg_header_encode(&h, frame.data());
    memcpy(frame.data() + MSG_HDR_LEN, text.c_str(), text.size() + 1);
    size_t n = std::min(cut, frame.size());
    ASSERT_EQ(ssize_t(n), write(fd, frame.data(), n));
}

// Whether the server closed the client (end of file within the pump).
bool closed_by_server(int fd)
{
    return pump_until([fd] {
        char c;
        ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN);
    });
}

// The server's descriptor of the client that sent text.
int served_fd(const std::string &text)
{
    for (size_t i = 0; i < texts.size(); i++)
        if (texts[i].find(text) != std::string::npos)
            return served[i];
    return -1;
}

// Exit status of a child that, as uid, connects to path: 0 connected,
// else the connect's errno.
int connect_as(uid_t uid, const std::string &path)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(100) != 0 || setuid(uid) != 0)
            _exit(99);
        int fd = connect_to(path);
        _exit(fd >= 0 ? 0 : errno);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

class RbaUds : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        private_etc();
        hmtest::daemon_loop_setup();
    }
    static void TearDownTestSuite()
    {
        hmtest::daemon_loop_teardown();
        umount2("/etc", MNT_DETACH);
        if (!etc_dir.empty()) {
            EXPECT_EQ(0, system(("rm -rf '" + etc_dir + "'").c_str()));
        }
    }
    void SetUp() override
    {
        ASSERT_TRUE(etc_ready);
        run_scratch = std::make_unique<hmtest::ScratchRun>("hx'rba;*");
        ASSERT_TRUE(run_scratch->ok());
        run_dir = run_scratch->dir();
        ASSERT_EQ(0, chmod(run_dir.c_str(), 0755));
        ASSERT_TRUE(run_scratch->platform("HMRUN=" + run_dir + "\n"));
        served.clear();
        texts.clear();
        c = fx::new_cluster(7, "rbaclu");
        fx::add_node(c, 1, host().c_str());
    }
    void TearDown() override
    {
        cl_rba_uds_shutdown();
        for (int fd : clients)
            close(fd);
        fx::free_cluster(c);
        run_scratch.reset();
    }
    int client(const std::string &user)
    {
        int fd = connect_to(sock(user));
        if (fd >= 0)
            clients.push_back(fd);
        return fd;
    }
    // Connects through user's socket, sends text and waits until the server
    // read it; the server's descriptor of the client (-1 on failure).
    int served_client(const std::string &user, const std::string &text)
    {
        int fd = client(user);
        if (fd < 0)
            return -1;
        send_frame(fd, text);
        pump_until([&] { return served_fd(text) >= 0; });
        return served_fd(text);
    }
    cf_acp *cluster_policy(const char *host_name) { return fx::add_acp(&c->acps, host_name); }
    cl *c = nullptr;
    std::vector<int> clients;
};

TEST_F(RbaUds, OldSocketsGoByNameAndKindNothingElse)
{
    // Stale sockets of this daemon, a regular file with a socket's name,
    // another daemon's socket and an ordinary file.
    auto bind_only = [](const std::string &path) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a)) << path;
        close(fd);
    };
    bind_only(sock("root"));
    bind_only(sock("olduser"));
    bind_only(run_dir + "/.other.root.socket");
    std::ofstream(sock("notes")) << "not a socket\n";
    std::ofstream(run_dir + "/keep") << "x\n";
    hmtest::LogCapture log;
    ASSERT_EQ(0, cl_rba_uds_init(kDaemon, CL_RBA_UDS_ROOT_ONLY, client_msg, 100));
    struct stat st;
    EXPECT_NE(0, lstat(sock("olduser").c_str(), &st));
    EXPECT_EQ(0, lstat(sock("notes").c_str(), &st));
    EXPECT_EQ(0, lstat((run_dir + "/.other.root.socket").c_str(), &st));
    EXPECT_EQ(0, lstat((run_dir + "/keep").c_str(), &st));
    EXPECT_EQ(1, log.count("Removing old socket " + sock("olduser")));
    // The root socket is new, 0600 and root's; a root client gets 40.
    ASSERT_EQ(0, lstat(sock("root").c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(0u, st.st_uid);
    int fd = served_client("root", "hello");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(CL_RBA_PRIV_ROOT, cl_rba_uds_get_priv(fd, "anything"));
    EXPECT_EQ(1, cl_rba_uds_is_root_client(fd));
    EXPECT_STREQ("root", cl_rba_uds_get_user_name(fd));
    // No ANY_USER socket: a descriptor that is no client gets 10.
    EXPECT_EQ(CL_RBA_PRIV_MONITOR, cl_rba_uds_get_priv(9999, nullptr));
    EXPECT_EQ(0, cl_rba_uds_is_root_client(9999));
    // Shutdown unlinks every socket.
    cl_rba_uds_shutdown();
    EXPECT_NE(0, lstat(sock("root").c_str(), &st));
}

TEST_F(RbaUds, SocketsFromPoliciesModesOwnersAndPrivileges)
{
    // Cluster: alice MONITOR on this host, ANY_USER MONITOR everywhere, a
    // policy of another host that grants carol FULL_ADMIN (not here).
    fx::add_acp_user(cluster_policy(host().c_str()), "rbalice", CF_ROLE_MONITOR, 1);
    fx::add_acp_user(cluster_policy("ANY_HEXMOOR_NODE"), "ANY_USER", CF_ROLE_MONITOR, 2);
    fx::add_acp_user(cluster_policy("some-other-host"), "rbacarol", CF_ROLE_FULL_ADMIN, 3);
    // Package A: alice and bob PACKAGE_ADMIN; package B: nobody; a user
    // unknown to this system.
    pkg *a = fx::add_pkg(c, 1, "pkgA");
    fx::add_pkg(c, 2, "pkgB");
    cf_acp *pa = fx::add_acp(&a->acps, "CLUSTER_MEMBER_NODE");
    fx::add_acp_user(pa, "rbalice", CF_ROLE_PACKAGE_ADMIN, 4);
    fx::add_acp_user(pa, "rbabob", CF_ROLE_PACKAGE_ADMIN, 4);
    fx::add_acp_user(pa, "nosuchuser", CF_ROLE_PACKAGE_ADMIN, 4);
    hmtest::LogCapture log;
    ASSERT_EQ(0, cl_rba_uds_init(kDaemon, CL_RBA_UDS_PER_USER, client_msg, 100));
    cl_rba_uds_setup_users_from(c);
    EXPECT_EQ(1, log.count("User nosuchuser does not exist on this system."));

    struct Row {
        std::string user;
        mode_t mode;
        uid_t owner;
        int priv; // of the entry
    } rows[] = {{"root", 0600, 0, 40},
                {"rbalice", 0600, 45101, 20},
                {"ANY_USER", 0006, 0, 10},
                {"rbabob", 0600, 45102, 20}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.user);
        struct stat st;
        ASSERT_EQ(0, lstat(sock(r.user).c_str(), &st));
        EXPECT_EQ(r.mode, st.st_mode & 07777);
        EXPECT_EQ(r.owner, st.st_uid);
        EXPECT_EQ(r.priv, cl_rba_uds_user_priv(r.user.c_str()));
    }
    struct stat st;
    EXPECT_NE(0, lstat(sock("rbacarol").c_str(), &st));
    // The file permissions decide who gets in.
    EXPECT_EQ(0, connect_as(45101, sock("rbalice")));
    EXPECT_EQ(EACCES, connect_as(45102, sock("rbalice")));
    EXPECT_EQ(EACCES, connect_as(45103, sock("root")));
    EXPECT_EQ(0, connect_as(45103, sock("ANY_USER")));

    // Privileges per package: alice has cluster MONITOR and PACKAGE_ADMIN
    // of A (20 for A only); bob, PACKAGE_ADMIN of A, asking for B gets 10.
    int alice = served_client("rbalice", "from alice");
    int bob = served_client("rbabob", "from bob");
    int any = served_client("ANY_USER", "from anyone");
    ASSERT_GE(alice, 0);
    ASSERT_GE(bob, 0);
    ASSERT_GE(any, 0);
    struct {
        int fd;
        const char *pkg;
        int priv;
    } privs[] = {{alice, "pkgA", 20}, {alice, "pkgB", 10}, {alice, nullptr, 10}, {bob, "pkgA", 20},
                 {bob, "pkgB", 10},   {any, "pkgA", 10},   {9999, "pkgA", 10}};
    for (const auto &p : privs) {
        EXPECT_EQ(p.priv, cl_rba_uds_get_priv(p.fd, p.pkg)) << p.fd << " " << (p.pkg ? p.pkg : "(none)");
    }
    EXPECT_EQ(0, cl_rba_uds_is_root_client(alice));
    EXPECT_STREQ("rbabob", cl_rba_uds_get_user_name(bob));

    // Re-derived with alice's package role lowered to MONITOR: she stays
    // at 10 with the same socket and client. Bob is removed from every
    // policy: socket file gone, his client disconnected.
    fx::free_cluster(c);
    c = fx::new_cluster(7, "rbaclu");
    fx::add_node(c, 1, host().c_str());
    fx::add_acp_user(cluster_policy(host().c_str()), "rbalice", CF_ROLE_MONITOR, 1);
    fx::add_acp_user(cluster_policy("ANY_HEXMOOR_NODE"), "ANY_USER", CF_ROLE_MONITOR, 2);
    a = fx::add_pkg(c, 1, "pkgA");
    fx::add_acp_user(fx::add_acp(&a->acps, "CLUSTER_MEMBER_NODE"), "rbalice", CF_ROLE_MONITOR, 4);
    ino_t alice_inode = 0;
    ASSERT_EQ(0, lstat(sock("rbalice").c_str(), &st));
    alice_inode = st.st_ino;
    size_t bob_client = clients.size() - 2; // bob's plain socket
    cl_rba_uds_setup_users_from(c);
    EXPECT_EQ(10, cl_rba_uds_user_priv("rbalice"));
    EXPECT_EQ(10, cl_rba_uds_get_priv(alice, "pkgA"));
    ASSERT_EQ(0, lstat(sock("rbalice").c_str(), &st));
    EXPECT_EQ(alice_inode, st.st_ino);
    EXPECT_STREQ("rbalice", cl_rba_uds_get_user_name(alice));
    EXPECT_EQ(-1, cl_rba_uds_user_priv("rbabob"));
    EXPECT_NE(0, lstat(sock("rbabob").c_str(), &st));
    EXPECT_TRUE(closed_by_server(clients[bob_client]));
    EXPECT_EQ(1, log.count("Deleting user rbabob"));

    // Without a configuration every derived user goes; root stays.
    cl_rba_uds_setup_users_from(nullptr);
    EXPECT_EQ(-1, cl_rba_uds_user_priv("rbalice"));
    EXPECT_EQ(-1, cl_rba_uds_user_priv("ANY_USER"));
    EXPECT_EQ(40, cl_rba_uds_user_priv("root"));
    EXPECT_EQ(CL_RBA_PRIV_MONITOR, cl_rba_uds_get_priv(9999, "pkgA"));
}

TEST_F(RbaUds, ThresholdOneHoldsTheSecondClientUntilTheFirstIsDropped)
{
    hmtest::LogCapture log;
    ASSERT_EQ(0, cl_rba_uds_init(kDaemon, CL_RBA_UDS_ROOT_ONLY, client_msg, 1));
    int first = served_client("root", "first");
    ASSERT_GE(first, 0);
    // The second connects (the kernel queues it) and sends; a third tries
    // too: the socket is pending once, nothing of them is read.
    int second = client("root");
    ASSERT_GE(second, 0);
    send_frame(second, "second");
    int third = client("root");
    ASSERT_GE(third, 0);
    pump_until([] { return false; }, 300);
    EXPECT_EQ(1, cl_rba_uds_user_pending("root"));
    EXPECT_EQ(1, cl_rba_uds_client_count());
    EXPECT_EQ(-1, served_fd("second"));
    EXPECT_EQ(1, log.count("Postponing acceptance of new connections for root"));
    // Dropping the first accepts the second at once.
    cl_rba_uds_drop_fd(first);
    EXPECT_EQ(1, log.count("Dropping UDS fd " + std::to_string(first)));
    EXPECT_EQ(1, log.count("Accepting postponed user root."));
    EXPECT_TRUE(pump_until([] { return served_fd("second") >= 0; }));
    EXPECT_EQ(1, cl_rba_uds_client_count());
    // The listening socket is watched again: the third waits as pending.
    pump_until([] { return false; }, 200);
    EXPECT_EQ(1, cl_rba_uds_user_pending("root"));
    EXPECT_EQ(2, log.count("Postponing acceptance of new connections for root"));
}

TEST_F(RbaUds, DropAndReadTimersFreeTheSlot)
{
    hmtest::LogCapture log;
    ASSERT_EQ(0, cl_rba_uds_init(kDaemon, CL_RBA_UDS_ROOT_ONLY, client_msg, 100));
    cl_rba_uds_set_read_timeout(1);
    // A client that got its answer but neither reads nor closes.
    int idle = served_client("root", "answered");
    ASSERT_GE(idle, 0);
    cl_rba_uds_set_drop_timeout(idle, 1);
    // A client that stops in the middle of its request.
    int half = client("root");
    ASSERT_GE(half, 0);
    send_frame(half, "half a request", MSG_HDR_LEN + 4);
    // A whole request in time keeps its client.
    int good = served_client("root", "in time");
    ASSERT_GE(good, 0);
    EXPECT_TRUE(closed_by_server(clients[0]));
    EXPECT_TRUE(closed_by_server(half));
    EXPECT_EQ(1, log.count("A client command has not completed within the expected time after having been sent "
                           "a reply."));
    EXPECT_EQ(1, log.count("It may be hung or starved.  Dropping the connection from the server side"));
    EXPECT_EQ(1, log.count("did not send a whole request within 1 seconds; dropping it."));
    EXPECT_EQ(1, cl_rba_uds_client_count());
    EXPECT_STREQ("root", cl_rba_uds_get_user_name(good));
}

} // namespace
