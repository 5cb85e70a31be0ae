// hxgresd's list, requests and detach file against a recording status
// database; the client functions and both commands against the same
// request code served on a real root socket in a temporary $HMRUN.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch_run.h"
#include "cmd/hxgres_cmd.h"
#include "genres/hxgres_client.h"
#include "genres/hxgresd.h"
#include "genres/support/gres_text.h"
#include "lcomm/sdbapi_msg.h"
#include "support/wait.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/platform_vars.h"
#include "utils/support/log_capture.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

using namespace std::chrono_literals;

namespace {

// The recording status database: entries by name, [status, value].
struct fake_sdb {
    std::map<std::string, std::pair<uint32_t, uint32_t>> entries;
    std::vector<std::string> calls; // "create A", "set A 2 0", "remove A"
    std::map<std::string, int> set_fails; // name -> answer of the next sets
} sdb;

int f_create(const char *n)
{
    sdb.calls.push_back(std::string("create ") + n);
    sdb.entries[n] = {0, 0};
    return 0;
}
int f_set(const char *n, uint32_t s, uint32_t v)
{
    sdb.calls.push_back("set " + std::string(n) + " " + std::to_string(s) + " " + std::to_string(v));
    auto f = sdb.set_fails.find(n);
    if (f != sdb.set_fails.end())
        return f->second;
    sdb.entries[n] = {s, v};
    return 0;
}
int f_remove(const char *n)
{
    sdb.calls.push_back(std::string("remove ") + n);
    sdb.entries.erase(n);
    return 0;
}
int f_get(const char *n, uint32_t *s, uint32_t *v)
{
    auto e = sdb.entries.find(n);
    if (e == sdb.entries.end())
        return CL_SDB_E_NO_ENTRY;
    *s = e->second.first;
    *v = e->second.second;
    return 0;
}
const hxgresd_sdb_ops kFake = {f_create, f_set, f_remove, f_get};

const char kConfig[] = "- genres_name: A\n  genres_type: simple\n- genres_name: B\n  genres_type: extended\n";

std::string config_text(const hmtest::text_pairs &rs) { return hmtest::gres_config_text(rs); }
std::string request_text(const hmtest::text_pairs &kv) { return hmtest::gres_map_text(kv); }

std::string value_of(yo *m, const char *k)
{
    yo *n = m != nullptr ? yo_map_get(m, k) : nullptr;
    return n != nullptr && yo_is_string(n) ? yo_string_get(n) : "<none>";
}

// Serves one request text; the reply's result and the reply (caller frees).
int serve(const std::string &body, yo **reply = nullptr)
{
    yo *r = hxgresd_handle_request(body.c_str(), body.size() + 1);
    int result = atoi(value_of(r, "result").c_str());
    if (reply != nullptr)
        *reply = r;
    else
        yo_delete(&r);
    return result;
}

yo *element(const char *name)
{
    return hxgresd_list() != nullptr ? yo_list_find_by_value(hxgresd_list(), "genres_name", name) : nullptr;
}

std::string slurp(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class Hxgresd : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(scratch.ok());
        ASSERT_TRUE(scratch.platform("HMRUN=" + dir + "\n"));
        sdb = fake_sdb();
        hxgresd_set_sdb_ops(&kFake);
    }
    void TearDown() override
    {
        hxgresd_free_list();
        hxgresd_set_sdb_ops(nullptr);
    }
    void configure(const std::string &text) { ASSERT_EQ(0, hxgresd_apply_config_text(text.c_str(), text.size() + 1)); }
    std::string file() { return dir + "/.hxgresd.detached_generic_resources"; }
    hmtest::ScratchRun scratch{"hxgresd_test."};
    const std::string dir = scratch.dir();
};

TEST_F(Hxgresd, ConfigurationPassesCreateRetypeAndDeleteEntries)
{
    configure(kConfig);
    EXPECT_EQ((std::vector<std::string>{"create A", "create B"}), sdb.calls);
    ASSERT_EQ(0, serve(request_text({{"operation", "1"}, {"resource_name", "A"}, {"resource_state", "up"}})));
    ASSERT_EQ("2", value_of(element("A"), "status_value"));

    // A becomes extended, B goes, C comes: delete, add, then the type pass.
    sdb.calls.clear();
    configure(config_text({{"A", "extended"}, {"C", "simple"}}));
    EXPECT_EQ((std::vector<std::string>{"remove B", "create C", "set A 0 0"}), sdb.calls);
    EXPECT_EQ("extended", value_of(element("A"), "genres_type"));
    EXPECT_EQ("<none>", value_of(element("A"), "status_value"));
    EXPECT_EQ(nullptr, element("B"));

    // Text that is not a list changes nothing.
    std::string junk = "genres_name: X\n";
    EXPECT_EQ(-1, hxgresd_apply_config_text(junk.c_str(), junk.size() + 1));
    EXPECT_NE(nullptr, element("A"));

    sdb.calls.clear();
    hxgresd_config_deleted();
    EXPECT_EQ((std::vector<std::string>{"remove A", "remove C"}), sdb.calls);
    EXPECT_EQ(nullptr, hxgresd_list());
    // A later create rebuilds the list.
    configure(kConfig);
    EXPECT_NE(nullptr, element("B"));
}

TEST_F(Hxgresd, RequestResults)
{
    configure(kConfig);
    const std::string long_name(HXGRES_NAME_MAX, 'n');
    const struct {
        std::string body;
        int result;
    } cases[] = {
        {request_text({{"operation", "1"}, {"resource_name", "A"}, {"resource_state", "up"}}), 0},
        {request_text({{"operation", "2"}, {"resource_name", "A"}, {"resource_value", "5"}}), EEXIST},
        {request_text({{"operation", "1"}, {"resource_name", "B"}, {"resource_state", "up"}}), EEXIST},
        {request_text({{"operation", "2"}, {"resource_name", "B"}, {"resource_value", "0"}}), EEXIST},
        {request_text({{"operation", "2"}, {"resource_name", "B"}, {"resource_value", "x7"}}), EEXIST},
        {request_text({{"operation", "1"}, {"resource_name", "Z"}, {"resource_state", "up"}}), ENOENT},
        {request_text({{"operation", "3"}, {"resource_name", "Z"}}), ENOENT},
        {request_text({{"operation", "1"}, {"resource_state", "up"}}), EINVAL},
        {request_text({{"operation", "3"}, {"resource_name", long_name}}), EINVAL},
        {request_text({{"operation", "0"}, {"resource_name", "A"}}), EINVAL},
        {request_text({{"operation", "four"}, {"resource_name", "A"}}), EINVAL},
        {"- just\n- a list\n", EINVAL},
        {"\x01\x02 not yo \"", EINVAL},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.result, serve(c.body)) << c.body;
    // A body without its NUL, or with one inside, is refused too.
    yo *r = hxgresd_handle_request("operation: 3", 12);
    EXPECT_EQ("22", value_of(r, "result"));
    yo_delete(&r);
    r = hxgresd_handle_request("operation: 3\0x\0", 15);
    EXPECT_EQ("22", value_of(r, "result"));
    yo_delete(&r);
    // And the daemon serves on.
    EXPECT_EQ(0, serve(request_text({{"operation", "3"}, {"resource_name", "A"}})));
}

TEST_F(Hxgresd, SetsPublishOnlyChangesAndKeepOnlyAcceptedValues)
{
    configure(kConfig);
    sdb.calls.clear();
    auto up = request_text({{"operation", "1"}, {"resource_name", "A"}, {"resource_state", "up"}});
    EXPECT_EQ(0, serve(up));
    EXPECT_EQ(0, serve(up));
    EXPECT_EQ((std::vector<std::string>{"set A 2 0"}), sdb.calls);
    // Any other text is down.
    EXPECT_EQ(0, serve(request_text({{"operation", "1"}, {"resource_name", "A"}, {"resource_state", "sideways"}})));
    EXPECT_EQ("1", value_of(element("A"), "status_value"));

    // Refused by the status database: answered with its error, nothing
    // stored, and the same request publishes again.
    sdb.set_fails["B"] = CL_SDB_E_NO_ENTRY;
    auto seven = request_text({{"operation", "2"}, {"resource_name", "B"}, {"resource_value", "7"}});
    EXPECT_EQ(CL_SDB_E_NO_ENTRY, serve(seven));
    EXPECT_EQ("<none>", value_of(element("B"), "status_value"));
    sdb.calls.clear();
    EXPECT_EQ(CL_SDB_E_NO_ENTRY, serve(seven));
    EXPECT_EQ((std::vector<std::string>{"set B 0 7"}), sdb.calls);
    sdb.set_fails.clear();
    EXPECT_EQ(0, serve(seven));
    EXPECT_EQ((std::pair<uint32_t, uint32_t>{0, 7}), sdb.entries["B"]);

    yo *r = nullptr;
    EXPECT_EQ(0, serve(request_text({{"operation", "3"}, {"resource_name", "B"}}), &r));
    EXPECT_EQ("7", value_of(r, "status_value"));
    EXPECT_EQ("extended", value_of(r, "genres_type"));
    yo_delete(&r);
}

TEST_F(Hxgresd, StatusValueLayoutAndRepopulate)
{
    uint32_t size = 0;
    void *pt = hxgresd_status_value(2, 9, &size);
    ASSERT_NE(nullptr, pt);
    uint32_t s = 0, v = 0;
    ASSERT_EQ(0, hxgresd_read_status_value(pt, size, &s, &v));
    EXPECT_EQ(2u, s);
    EXPECT_EQ(9u, v);
    // A value cut short is not read.
    EXPECT_EQ(-1, hxgresd_read_status_value(pt, size - 1, &s, &v));
    hm_free(pt);

    configure(kConfig);
    sdb.entries["A"] = {2, 0};
    sdb.entries["B"] = {0, 41};
    hxgresd_get_status_for_all_genres();
    EXPECT_EQ("2", value_of(element("A"), "status_value"));
    EXPECT_EQ("41", value_of(element("B"), "status_value"));
}

TEST_F(Hxgresd, DetachFileRoundTrip)
{
    // Nothing configured: no file.
    EXPECT_EQ(0, hxgresd_write_detach_file());
    EXPECT_NE(0, access(file().c_str(), F_OK));

    configure(config_text({{"A", "simple"}, {"B", "extended"}, {"C", "simple"}}));
    ASSERT_EQ(0, serve(request_text({{"operation", "1"}, {"resource_name", "A"}, {"resource_state", "up"}})));
    ASSERT_EQ(0, serve(request_text({{"operation", "2"}, {"resource_name", "B"}, {"resource_value", "7"}})));
    ASSERT_EQ(0, hxgresd_write_detach_file());
    EXPECT_EQ(nullptr, hxgresd_list());
    struct stat st{};
    ASSERT_EQ(0, stat(file().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);

    // The next daemon: C is no longer configured, A and B come back.
    sdb = fake_sdb();
    configure(config_text({{"A", "simple"}, {"B", "extended"}}));
    sdb.calls.clear();
    hxgresd_reattach_genres();
    EXPECT_EQ((std::vector<std::string>{"set A 2 0", "set B 0 7"}), sdb.calls);
    EXPECT_EQ("2", value_of(element("A"), "status_value"));
    EXPECT_EQ("7", value_of(element("B"), "status_value"));
    EXPECT_NE(0, access(file().c_str(), F_OK));
}

// The configuration types a resource, not the detach file: a file that
// calls simple A extended (value 9) and extended B simple (status 1) gives
// A nothing and B the value 1 (a fuzz target's seed, types_lie).
TEST_F(Hxgresd, TheDetachFileCannotRetypeAResource)
{
    configure(kConfig);
    std::ofstream(file(), std::ios::trunc) << "- genres_name: A\n  genres_type: extended\n  status_value: 9\n"
                                              "- genres_name: B\n  genres_type: simple\n  status_value: 1\n";
    sdb.calls.clear();
    hmtest::LogCapture log;
    hxgresd_reattach_genres();
    EXPECT_EQ((std::vector<std::string>{"set B 0 1"}), sdb.calls);
    EXPECT_EQ("<none>", value_of(element("A"), "status_value"));
    EXPECT_EQ("1", value_of(element("B"), "status_value"));
    EXPECT_EQ(1, log.count("gives the simple resource A the status 9; it is not taken back"));
    EXPECT_NE(0, access(file().c_str(), F_OK));
}

TEST_F(Hxgresd, UnreadableDetachFileIsSetAsideAndFailedWriteIsReported)
{
    configure(kConfig);
    ASSERT_EQ(0, serve(request_text({{"operation", "1"}, {"resource_name", "A"}, {"resource_state", "up"}})));
    ASSERT_EQ(0, hxgresd_write_detach_file());
    std::string whole = slurp(file());
    ASSERT_GT(whole.size(), 10u);
    // Truncated in the middle of a quoted name.
    std::ofstream(file(), std::ios::trunc) << "- genres_name: \"A";
    configure(kConfig);
    sdb.calls.clear();
    hxgresd_reattach_genres();
    EXPECT_TRUE(sdb.calls.empty());
    EXPECT_NE(0, access(file().c_str(), F_OK));
    EXPECT_EQ(0, access((file() + ".bad").c_str(), F_OK));

    // The file's place is taken by a directory: the write fails, is
    // reported, and the list is still given up.
    ASSERT_EQ(0, mkdir(file().c_str(), 0700));
    ASSERT_EQ(0, serve(request_text({{"operation", "1"}, {"resource_name", "A"}, {"resource_state", "up"}})));
    EXPECT_EQ(-1, hxgresd_write_detach_file());
    EXPECT_EQ(nullptr, hxgresd_list());
}

TEST_F(Hxgresd, SweepRemovesOneResourceAndConcurrentSweepsLoseNothing)
{
    EXPECT_EQ(0, hxgresd_sweep_resource("A", nullptr)); // no file
    auto detach = [&] {
        hxgresd_free_list();
        configure(kConfig);
        ASSERT_EQ(0, serve(request_text({{"operation", "1"}, {"resource_name", "A"}, {"resource_state", "up"}})));
        ASSERT_EQ(0, serve(request_text({{"operation", "2"}, {"resource_name", "B"}, {"resource_value", "7"}})));
        ASSERT_EQ(0, hxgresd_write_detach_file());
    };
    detach();
    EXPECT_EQ(0, hxgresd_sweep_resource("B", nullptr));
    std::string left = slurp(file());
    EXPECT_NE(std::string::npos, left.find("A"));
    EXPECT_EQ(std::string::npos, left.find("genres_name: B"));
    // A name not in the file leaves it as it is.
    EXPECT_EQ(0, hxgresd_sweep_resource("Q", nullptr));
    EXPECT_EQ(left, slurp(file()));
    EXPECT_EQ(0, hxgresd_sweep_resource("A", nullptr));
    EXPECT_NE(0, access(file().c_str(), F_OK));

    // Two sweeps at once, each in its own process, several times.
    for (int round = 0; round < 5; round++) {
        detach();
        pid_t kids[2];
        const char *names[2] = {"A", "B"};
        for (int i = 0; i < 2; i++) {
            kids[i] = fork();
            ASSERT_GE(kids[i], 0);
            if (kids[i] == 0)
                _exit(hxgresd_sweep_resource(names[i], nullptr) == 0 ? 0 : 1);
        }
        for (pid_t k : kids) {
            int status = -1;
            ASSERT_EQ(k, waitpid(k, &status, 0));
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        EXPECT_NE(0, access(file().c_str(), F_OK)) << "round " << round << ": " << slurp(file());
    }

    // An unreadable file is left for a person to look at.
    std::ofstream(file()) << "- genres_name: \"A";
    EXPECT_EQ(-1, hxgresd_sweep_resource("A", nullptr));
    EXPECT_EQ(0, access(file().c_str(), F_OK));
}

// The request code served on the root socket of a temporary $HMRUN by a
// thread, for the client functions and the commands.
class HxgresClient : public Hxgresd {
  protected:
    void SetUp() override
    {
        Hxgresd::SetUp();
        saved_uid = hxgres_p_real_uid;
        hxgres_p_real_uid = [] { return 0u; };
        configure(kConfig);
    }
    void TearDown() override
    {
        stop_server();
        hxgres_p_real_uid = saved_uid;
        Hxgresd::TearDown();
    }
    void start_server()
    {
        lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(lfd, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::string path = dir + "/.hxgresd.root.socket";
        ASSERT_LT(path.size(), sizeof a.sun_path);
        memcpy(a.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(0, bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a));
        ASSERT_EQ(0, listen(lfd, 8));
        server = std::thread([this] {
            // Bounded: at most 200 clients, each poll 100 ms.
            for (int i = 0; i < 2000 && !stop.load(); i++) {
                pollfd p{lfd, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0)
                    continue;
                int fd = -1;
                if (cl_msg_uds_accept(lfd, &fd, nullptr) != 0)
                    continue;
                void *data = nullptr;
                uint32_t len = 0;
                timeval tv{5, 0};
                if (cl_msg_tcp_recv(fd, &data, &len, &tv, nullptr) == 0) {
                    yo *r = hxgresd_handle_request(data, len);
                    cl_msg_free(&data);
                    size_t n = 0;
                    char *t = yo_serialize(r, &n);
                    cl_msg_tcp_send(fd, t, n, nullptr);
                    hm_free(t);
                    yo_delete(&r);
                }
                cl_msg_close(fd);
            }
        });
    }
    void stop_server()
    {
        stop = true;
        if (server.joinable())
            server.join();
        if (lfd >= 0)
            close(lfd);
        lfd = -1;
    }
    // Runs a command in-process: exit status, standard output and error.
    int run(bool set, std::vector<std::string> words, std::string *out, std::string *err)
    {
        std::vector<char *> argv;
        for (auto &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        char *ob = nullptr, *eb = nullptr;
        size_t on = 0, en = 0;
        FILE *o = open_memstream(&ob, &on), *e = open_memstream(&eb, &en);
        const char *cmd = set ? "hxgresset" : "hxgresget";
        int rc = set ? hxgresset_run(cmd, int(words.size()), argv.data(), o, e, nullptr)
                     : hxgresget_run(cmd, int(words.size()), argv.data(), o, e, nullptr);
        fclose(o);
        fclose(e);
        *out = ob;
        *err = eb;
        free(ob);
        free(eb);
        return rc;
    }
    unsigned (*saved_uid)(void) = nullptr;
    int lfd = -1;
    std::atomic<bool> stop{false};
    std::thread server;
};

TEST_F(HxgresClient, ClientFunctionsErrnoTable)
{
    char buf[HXGRES_STATE_BUF];
    int value = -1;
    // Refused before any connection: no daemon is needed to see these.
    const struct {
        std::function<int()> call;
        int err;
    } early[] = {
        {[] { return hxgresd_client_set_resource_value("B", 0, nullptr); }, EINVAL},
        {[] { return hxgresd_client_set_resource_value("B", -5, nullptr); }, EINVAL},
        {[] { return hxgresd_client_set_resource_state("A", "UP", nullptr); }, EINVAL},
        {[] { return hxgresd_client_set_resource_state("A", nullptr, nullptr); }, EINVAL},
        {[] { return hxgresd_client_set_resource_state(nullptr, "up", nullptr); }, EINVAL},
        {[] { return hxgresd_client_set_resource_state(std::string(1024, 'a').c_str(), "up", nullptr); }, EINVAL},
        {[] { return hxgresd_client_get_resource("A", nullptr, nullptr, nullptr); }, ENOMEM},
        {[] { return hxgresd_client_set_resource_state("A", "up", nullptr); }, ECOMM}, // no daemon yet
    };
    for (size_t i = 0; i < std::size(early); i++) {
        errno = 0;
        EXPECT_EQ(-1, early[i].call()) << i;
        EXPECT_EQ(early[i].err, errno) << i;
    }
    hxgres_p_real_uid = [] { return 1000u; };
    errno = 0;
    EXPECT_EQ(-1, hxgresd_client_get_resource("A", buf, &value, nullptr));
    EXPECT_EQ(EACCES, errno);
    hxgres_p_real_uid = [] { return 0u; };

    start_server();
    ASSERT_EQ(0, hxgresd_client_get_resource("A", buf, &value, nullptr));
    EXPECT_STREQ("unknown", buf);
    ASSERT_EQ(0, hxgresd_client_set_resource_state("A", "down", nullptr));
    ASSERT_EQ(0, hxgresd_client_get_resource("A", buf, &value, nullptr));
    EXPECT_STREQ("down", buf);
    ASSERT_EQ(0, hxgresd_client_set_resource_value("B", 12, nullptr));
    ASSERT_EQ(0, hxgresd_client_get_resource("B", buf, &value, nullptr));
    EXPECT_STREQ("extended", buf);
    EXPECT_EQ(12, value);
    // Extended without an integer: refused after the daemon answered.
    errno = 0;
    EXPECT_EQ(-1, hxgresd_client_get_resource("B", buf, nullptr, nullptr));
    EXPECT_EQ(ENOMEM, errno);
    // The daemon's answers become errno.
    EXPECT_EQ(-1, hxgresd_client_set_resource_value("A", 3, nullptr));
    EXPECT_EQ(EEXIST, errno);
    EXPECT_EQ(-1, hxgresd_client_get_resource("nope", buf, &value, nullptr));
    EXPECT_EQ(ENOENT, errno);
    // The exported forms: 1 and errno.
    EXPECT_EQ(1, hm_hxgresset_state("nope", "up"));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(0, hm_hxgresset_value("B", 13));
    EXPECT_EQ(0, hm_hxgresget("B", buf, &value));
    EXPECT_EQ(13, value);
}

TEST_F(HxgresClient, ReplyReaderRefusesBrokenReplies)
{
    int result = -1;
    const std::string ok = "result: \"0\"\n";
    yo *m = hxgresd_client_parse_reply(ok.c_str(), ok.size() + 1, &result);
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(0, result);
    yo_delete(&m);
    const std::string cases[] = {"- result\n", "other: 1\n", "result: x\n", "result: \"-3\"\n"};
    for (const auto &c : cases) {
        m = hxgresd_client_parse_reply(c.c_str(), c.size() + 1, &result);
        EXPECT_TRUE(m == nullptr || result == EPROTO) << c;
        yo_delete(&m);
    }
    EXPECT_EQ(nullptr, hxgresd_client_parse_reply("result: 0", 9, &result)); // no NUL
}

TEST_F(HxgresClient, CommandTexts)
{
    std::string out, err;
    // No daemon: both ECOMM lines, status 1.
    const std::string ecomm = ": Unable to connect to daemon: " + std::string(strerror(ECOMM)) + "\n";
    EXPECT_EQ(1, run(true, {"hxgresset", "-r", "A", "-s", "up"}, &out, &err));
    EXPECT_EQ("hxgresset" + ecomm + "hxgresset: Use the \"hxnodeup\" command to start the daemon on this node\n", err);
    EXPECT_EQ(1, run(false, {"hxgresget", "-r", "A"}, &out, &err));
    EXPECT_EQ("hxgresget" + ecomm + "hxgresget: Use the \"hxnodeup\" command to start the daemon on this node\n", err);

    const std::string set_usage = "usage: hxgresset [-v] -r resource_name -s { up | down } \n"
                                  "       hxgresset [-v] -r resource_name resource_value\n";
    const struct {
        std::vector<std::string> words;
        std::string err;
    } refused[] = {
        {{"hxgresset", "-r", "B", "7x"},
         "Illegal character: \"x\" encountered in the value parameter: 7x\n" + set_usage},
        {{"hxgresset", "-r", "B", "0"}, "hxgresset: Invalid state or value.\n"},
        {{"hxgresset", "-r", "B", "2147483648"}, "hxgresset: Invalid state or value.\n"},
        {{"hxgresset", "-r", "B", "99999999999999999999"}, "hxgresset: Invalid state or value.\n"},
        {{"hxgresset", "-r", std::string(1024, 'n'), "-s", "up"}, "hxgresset: Invalid state or value.\n"},
        {{"hxgresset", "-r", "A", "-s", "up", "5"}, set_usage},
        {{"hxgresset", "-r", "A", "-s", "UP"}, set_usage},
        {{"hxgresset", "-r", "A", "-r", "B", "-s", "up"}, set_usage},
        {{"hxgresset", "-r", "A"}, set_usage},
        {{"hxgresset", "-s", "up"}, "hxgresset: -r option must be specified \n" + set_usage},
        {{"hxgresget", "-r", "A", "extra"}, "usage: hxgresget [-v] -r resource_name \n"},
        {{"hxgresget"}, "hxgresget: -r option must be specified \nusage: hxgresget [-v] -r resource_name \n"},
    };
    for (const auto &c : refused) {
        EXPECT_EQ(1, run(c.words[0] == "hxgresset", c.words, &out, &err)) << c.words.back();
        EXPECT_EQ(c.err, err) << c.words.back();
    }

    const std::string long45(45, 'L');
    configure(config_text({{"A", "simple"}, {"B", "extended"}, {long45, "simple"}}));
    start_server();
    EXPECT_EQ(0, run(true, {"hxgresset", "-v", "-r", "A", "-s", "up"}, &out, &err)) << err;
    EXPECT_EQ("Setting the status of generic resource: A to up.\n"
              "hxgresset: Completed successfully on the generic resource: A\n",
              out);
    EXPECT_EQ(1, run(true, {"hxgresset", "-r", "A", "5"}, &out, &err));
    EXPECT_EQ("hxgresset: Generic resource A is configured as a simple resource.\n"
              "Value cannot be set for a simple resource.\n",
              err);
    EXPECT_EQ(1, run(true, {"hxgresset", "-r", "B", "-s", "up"}, &out, &err));
    EXPECT_EQ("hxgresset: Generic resource B is configured as an extended resource.\n"
              "Status cannot be set for an extended resource.\n",
              err);
    EXPECT_EQ(1, run(true, {"hxgresset", "-r", "Z", "-s", "up"}, &out, &err));
    EXPECT_EQ("hxgresset: Generic resource name Z does not exist.\n", err);
    // A leading zero is the number.
    EXPECT_EQ(0, run(true, {"hxgresset", "-r", "B", "007"}, &out, &err)) << err;

    EXPECT_EQ(0, run(false, {"hxgresget", "-r", "A"}, &out, &err));
    EXPECT_EQ("\nGENERIC RESOURCE NAME                   STATUS   \nA                                       up       \n", out);
    EXPECT_EQ(0, run(false, {"hxgresget", "-v", "-r", "B"}, &out, &err));
    EXPECT_EQ("Getting the value of generic resource: B.\n"
              "\nGENERIC RESOURCE NAME                   VALUE    \nB                                       7        \n",
              out);
    EXPECT_EQ(0, run(false, {"hxgresget", "-r", long45}, &out, &err));
    EXPECT_NE(std::string::npos, out.find("\n" + std::string(40, 'L') + "unknown  \n")) << out;
}

} // namespace
