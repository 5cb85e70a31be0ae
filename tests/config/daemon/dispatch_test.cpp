// Request dispatch of the configuration daemon: privilege classes over a
// table of levels, the loopback rule, and the small requests (remote log,
// release, security version) with their malformed forms.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <string.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cmdutils/hxp_notify.h"
#include "config/daemon/cfgd.h"
#include "config/support/cdb_file_fixture.h"
#include "config/support/cdb_sample_db.h"
#include "lcomm/cl_local_access.h"
#include "lcomm/support/lcomm_test_server.h"
#include "session/support/session_fixture.h"
#include "support/proc_stat.h"
#include "support/wait.h"
#include "utils/com/cl_com_msg.h"
#include "utils/core/cl_daemon.h"
#include "utils/core/cl_log.h"
#include "utils/core/hm_be.h"
#include "utils/com/hm_sec_priv.h"
#include "utils/core/platform_vars.h"
#include "support/scratch_run.h"

using hmtest::be32_at;
using hmtest::make_request;
using hmtest::put_be32_at;

namespace {

// Privileges by host name (any user), through the role-based seam.
std::map<std::string, int> levels;
const hm_sec_rba_source table_source = {
    [] { return 1; },
    [](const char *, const char *host) {
        auto it = levels.find(host);
        return it == levels.end() ? 0 : it->second;
    },
};

std::string claimed_host = "beta";

// The authenticated session of a client named claimed_host.
void as_client(cl_session *s, void *msg, uint32_t len)
{
    if (!s->authenticated) {
        snprintf(s->username, sizeof s->username, "%s", "admin");
        snprintf(s->hostname, sizeof s->hostname, "%s", claimed_host.c_str());
        s->authenticated = 1;
    }
    handle_tcp_msg(s, msg, len);
}

std::vector<std::string> config_changes, metrics;

class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        hmtest::session_env_start();
        hm_sec_set_rba_source(&table_source);
        hm_sec_priv_clear_cache();
        levels.clear();
        claimed_host = "beta";
        config_changes.clear();
        metrics.clear();
        cfgd_notify_config_change_hook = [](const char *t) { config_changes.push_back(t); };
        cfgd_notify_log_req_metrics_hook = [](const char *t) { metrics.push_back(t); };
    }
    void TearDown() override
    {
        hm_sec_set_rba_source(nullptr);
        hm_sec_priv_clear_cache();
        cfgd_notify_config_change_hook = hxp_notify_config_change;
        cfgd_notify_log_req_metrics_hook = hxp_notify_log_req_analyticsd;
    }

    // One request on a new session; the reply body (empty when none).
    std::vector<uint8_t> ask(const std::vector<uint8_t> &req)
    {
        int fd = hmtest::session_connect(as_client, CL_AUTH_NONE, CL_PROTO_CONFIG);
        EXPECT_GE(fd, 0);
        std::vector<uint8_t> reply;
        if (!hmtest::client_send(fd, req) || !hmtest::client_recv(fd, &reply))
            reply.clear();
        close(fd);
        return reply;
    }
};

struct LogRecord {
    uint32_t flags, category, level, module;
    std::string text;
};

// A LOG_REQ with the records chained in order.
std::vector<uint8_t> log_req(const std::vector<LogRecord> &records)
{
    auto req = make_request(LOG_REQ, 40, "beta", "admin");
    put_be32_at(req, 36, records.empty() ? 0 : (uint32_t)req.size());
    for (size_t i = 0; i < records.size(); i++) {
        size_t at = req.size();
        size_t tlen = (records[i].text.size() + 1 + 3) & ~size_t(3);
        req.resize(at + 28 + tlen, 0);
        put_be32_at(req, at, i + 1 < records.size() ? (uint32_t)req.size() : 0);
        put_be32_at(req, at + 4, records[i].flags);
        put_be32_at(req, at + 8, records[i].category);
        put_be32_at(req, at + 12, records[i].level);
        put_be32_at(req, at + 16, records[i].module);
        put_be32_at(req, at + 20, (uint32_t)(at + 28));
        put_be32_at(req, at + 24, (uint32_t)records[i].text.size());
        memcpy(req.data() + at + 28, records[i].text.c_str(), records[i].text.size() + 1);
    }
    return req;
}

uint32_t ack_error(const std::vector<uint8_t> &r, uint32_t op)
{
    if (r.size() != 44 || be32_at(r, 4) != 12 || be32_at(r, 32) != op)
        return 0xffffffffu;
    return be32_at(r, 40);
}

TEST_F(DispatchTest, PrivilegeClassesOverATableOfLevels)
{
    const LogRecord note{1, CL_LOG_EVENT, 0, 0, "note"};
    struct Row {
        int level;
        std::vector<uint8_t> req;
        uint32_t reply_op;  // the op's own reply, or 12 with error
        uint32_t error;
        bool warning;
    } rows[] = {
        {30, log_req({note}), 12, 0, false},
        {30, make_request(REXEC_REQ, 40, "beta", "admin"), 12, EACCES, true},
        {10, make_request(RELEASE_REQ, 76, "beta", "admin"), RELEASE_ACK, 0, false},
        {10, log_req({note}), 12, EACCES, true},
        {20, make_request(NODE_START_REQ, 40, "beta", "admin"), 12, EACCES, true},
        {40, make_request(SERVICE_QUERY_REQ, 40, "beta", "admin"), 12, ENOSYS, false},
        {0, make_request(SERVICE_QUERY_REQ, 40, "beta", "admin"), 12, EACCES, true},
        {30, make_request(CONF_LOCK_REQ, 40, "beta", "admin"), 12, EINVAL, false},
        {40, make_request(200, 40, "beta", "admin"), 12, ENOSYS, false},
    };
    for (const Row &row : rows) {
        uint32_t op = be32_at(row.req, 4);
        SCOPED_TRACE("level " + std::to_string(row.level) + " op " + std::to_string(op));
        hm_sec_priv_clear_cache();
        levels = {{"beta", row.level}};
        hmtest::clear_log();
        auto reply = ask(row.req);
        ASSERT_GE(reply.size(), 8u);
        EXPECT_EQ(be32_at(reply, 4), row.reply_op);
        if (row.reply_op == 12) {
            EXPECT_EQ(ack_error(reply, op), row.error);
        }
        bool warned = hmtest::captured_log().find("WARNING: User admin from ip address") !=
                          std::string::npos &&
                      hmtest::captured_log().find("does not have privileges") != std::string::npos;
        EXPECT_EQ(warned, row.warning) << hmtest::captured_log();
    }
}

TEST_F(DispatchTest, ALoopbackClientNamingItselfOtherwiseGetsTheLocalNamesLevel)
{
    levels = {{cl_auth_get_local_hostname(), 30}};
    claimed_host = "not-this-host";
    auto reply = ask(log_req({{1, CL_LOG_EVENT, 0, 0, "from loopback"}}));
    EXPECT_EQ(ack_error(reply, LOG_REQ), 0u);
    EXPECT_NE(hmtest::captured_log().find("on local host"), std::string::npos);
}

// The reverse entry of the loopback address carries two aliases; only one
// of them leads back to it.
const cl_auth_resolver alias_resolver = {
    [](const sockaddr *, cl_auth_hostent *out) {
        *out = {"localhost", {"false-alias", "confirmed-alias"}};
        return 0;
    },
    [](const char *, cl_auth_hostent *) { return -1; },
    [](const char *name, const sockaddr *) { return strcmp(name, "confirmed-alias") == 0 ? 1 : 0; },
};

TEST_F(DispatchTest, AnAliasCountsOnlyWhenItLeadsBackToTheAddress)
{
    cl_auth_set_resolver(&alias_resolver);
    levels = {{"false-alias", 40}, {"confirmed-alias", 30}};
    EXPECT_EQ(ack_error(ask(log_req({{1, CL_LOG_EVENT, 0, 0, "x"}})), LOG_REQ), 0u);
    EXPECT_NE(hmtest::captured_log().find("on alias hostname confirmed-alias is 30"),
              std::string::npos);
    EXPECT_EQ(hmtest::captured_log().find("false-alias is"), std::string::npos);
    hm_sec_priv_clear_cache();
    EXPECT_EQ(ack_error(ask(make_request(REXEC_REQ, 40, "beta", "admin")), REXEC_REQ),
              (uint32_t)EACCES);
    cl_auth_set_resolver(nullptr);
}

TEST_F(DispatchTest, RemoteLogRequests)
{
    levels = {{"beta", 30}};
    struct Row {
        const char *what;
        std::vector<uint8_t> req;
        uint32_t error;
        const char *logged;
        std::vector<std::string> changes, to_metrics;
    } rows[] = {
        {"no records", log_req({}), ENODATA, "No strings to log", {}, {}},
        {"format text kept", log_req({{1, CL_LOG_EVENT, 0, 0, "disk %s at %d%%"}}), 0,
         "disk %s at %d%%", {}, {}},
        {"log and notify", log_req({{3, CL_LOG_ACTION, 0, 16, "pkg1 changed"}}), 0,
         "pkg1 changed", {"pkg1 changed"}, {}},
        {"metrics only", log_req({{8, CL_LOG_ACTION, 0, 0, "m1"}}), 0, nullptr, {}, {"m1"}},
        {"two records", log_req({{2, CL_LOG_ACTION, 0, 0, "a"}, {8, CL_LOG_ACTION, 0, 0, "b"}}), 0,
         nullptr, {"a"}, {"b"}},
        {"unknown flag", log_req({{0x10, CL_LOG_ACTION, 0, 0, "x"}}), EINVAL, nullptr, {}, {}},
        {"unknown category", log_req({{1, 0x90000, 0, 0, "x"}}), EINVAL, nullptr, {}, {}},
    };
    for (Row &row : rows) {
        SCOPED_TRACE(row.what);
        hmtest::clear_log();
        config_changes.clear();
        metrics.clear();
        EXPECT_EQ(ack_error(ask(row.req), LOG_REQ), row.error);
        if (row.logged) {
            EXPECT_NE(hmtest::captured_log().find(row.logged), std::string::npos);
        }
        EXPECT_EQ(config_changes, row.changes);
        EXPECT_EQ(metrics, row.to_metrics);
    }

    // Malformed chains: nothing is logged or notified, the answer is 22.
    auto loop = log_req({{3, CL_LOG_ACTION, 0, 0, "first"}, {3, CL_LOG_ACTION, 0, 0, "second"}});
    uint32_t first = be32_at(loop, 36);
    uint32_t second = be32_at(loop, first);
    put_be32_at(loop, second, first);
    auto outside = log_req({{1, CL_LOG_ACTION, 0, 0, "text"}});
    put_be32_at(outside, be32_at(outside, 36) + 20, (uint32_t)outside.size() + 100);
    auto unterminated = log_req({{1, CL_LOG_ACTION, 0, 0, "abc"}});
    unterminated.resize(unterminated.size() - 4); // the text loses its NUL and padding
    auto short_req = make_request(LOG_REQ, 32, "", "");
    short_req.resize(40);
    put_be32_at(short_req, 8, 0);
    put_be32_at(short_req, 16, 0);
    for (auto *req : {&loop, &outside, &unterminated, &short_req}) {
        config_changes.clear();
        hmtest::clear_log();
        EXPECT_EQ(ack_error(ask(*req), LOG_REQ), (uint32_t)EINVAL);
        EXPECT_TRUE(config_changes.empty());
        EXPECT_EQ(hmtest::captured_log().find("first"), std::string::npos);
    }
    // The good path still works after them.
    EXPECT_EQ(ack_error(ask(log_req({{1, CL_LOG_ACTION, 0, 0, "after"}})), LOG_REQ), 0u);
}

TEST_F(DispatchTest, ReleaseAndSecurityVersionReplies)
{
    levels = {{"beta", 10}};
    auto req = make_request(RELEASE_REQ, 76, "beta", "admin");
    auto reply = ask(req);
    ASSERT_EQ(reply.size(), req.size());
    EXPECT_EQ(be32_at(reply, 4), (uint32_t)RELEASE_ACK);
    EXPECT_EQ(be32_at(reply, 8), be32_at(req, 8)) << "the sender's name stays";
    EXPECT_EQ(be32_at(reply, 16), 0u);
    EXPECT_EQ(be32_at(reply, 20), 0u);
    utsname u;
    ASSERT_EQ(uname(&u), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(reply.data() + 32)),
              ("Linux " + std::string(u.release)).substr(0, 39));
    EXPECT_EQ(reply[71], 0);
    uint32_t bits = be32_at(reply, 72);
    float f;
    memcpy(&f, &bits, sizeof f);
    EXPECT_FLOAT_EQ(f, 12.2f);

    auto short_release = make_request(RELEASE_REQ, 32, "", "");
    short_release.resize(60);
    put_be32_at(short_release, 8, 0);
    put_be32_at(short_release, 16, 0);
    EXPECT_EQ(ack_error(ask(short_release), RELEASE_REQ), (uint32_t)EINVAL);

    auto sv = ask(make_request(SECURITY_VERSION_CONFIG_REQ, 32, "beta", "admin"));
    ASSERT_EQ(sv.size(), 51u);
    EXPECT_EQ(be32_at(sv, 4), (uint32_t)SECURITY_VERSION_CONFIG_ACK);
    EXPECT_EQ(be32_at(sv, 36), 44u);
    EXPECT_EQ(be32_at(sv, 40), 7u);
    EXPECT_EQ(std::string(sv.begin() + 44, sv.end()), "A.3.0.0");
}

TEST_F(DispatchTest, CommandLineOptions)
{
    struct Row {
        std::vector<const char *> args;
        int bad;
    } rows[] = {
        {{}, 1},           {{"-c", "-d"}, 1}, {{"-p", "-i"}, 1}, {{"-d", "extra"}, 1},
        {{"-d", "-d"}, 1}, {{"-x"}, 1},       {{"-d"}, 0},       {{"-c", "-i"}, 0},
        {{"-p"}, 0},       {{"-d", "-T", "5"}, 0},
    };
    for (const Row &row : rows) {
        cfgd = cfgd_settings{};
        std::vector<char *> argv{const_cast<char *>("hxcfgd")};
        for (const char *a : row.args)
            argv.push_back(const_cast<char *>(a));
        argv.push_back(nullptr);
        EXPECT_EQ(setup_options((int)argv.size() - 1, argv.data()), row.bad) << row.args.size();
    }
    cfgd = cfgd_settings{};
}

// With the proxy library's writers in place, a remote log request with
// flag 2 reaches every status proxy's fifo as a configuration-change
// record, and one with flag 8 only the metrics daemon's, as a log request.
TEST_F(DispatchTest, LogRequestsReachTheProxyFifos)
{
    cfgd_notify_config_change_hook = hxp_notify_config_change;
    cfgd_notify_log_req_metrics_hook = hxp_notify_log_req_analyticsd;
    hmtest::ScratchRun scratch("cfgd_proxies.");
    ASSERT_TRUE(scratch.ok());
    const std::string dir = scratch.dir();
    ASSERT_TRUE(scratch.platform("HMRUN=" + dir + "\n"));
    ASSERT_EQ(mkdir((dir + "/proxies").c_str(), 0700), 0);
    std::string proxy = dir + "/proxies/hxrelayd.7", metrics_fifo = dir + "/proxies/hxmetricsd.8";
    ASSERT_EQ(mkfifo(proxy.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(metrics_fifo.c_str(), 0600), 0);
    int p = open(proxy.c_str(), O_RDONLY | O_NONBLOCK), m = open(metrics_fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(p, 0);
    ASSERT_GE(m, 0);
    auto next = [](int fd) {
        unsigned char b[256];
        ssize_t n = read(fd, b, sizeof b);
        uint32_t type = 0;
        if (n >= 16)
            memcpy(&type, b, 4);
        return std::make_pair(n, n > 16 ? std::string(reinterpret_cast<char *>(b + 16)) : std::string());
    };
    levels = {{"beta", 30}};
    EXPECT_EQ(ack_error(ask(log_req({{2 | 1, CL_LOG_EVENT, 0, 0, "cfg"}})), LOG_REQ), 0u);
    EXPECT_EQ(next(p), std::make_pair(ssize_t(20), std::string("cfg")));
    EXPECT_EQ(next(m), std::make_pair(ssize_t(20), std::string("cfg")));  // every proxy
    EXPECT_EQ(ack_error(ask(log_req({{8, CL_LOG_EVENT, 0, 0, "metric"}})), LOG_REQ), 0u);
    EXPECT_LE(next(p).first, 0);  // nothing for other proxies
    EXPECT_EQ(next(m), std::make_pair(ssize_t(24), std::string("metric")));
    close(p);
    close(m);
}

} // namespace

// A file request naming path (offset at 44, its length at 48).
std::vector<uint8_t> path_req(uint32_t op, const std::string &path)
{
    auto req = make_request(op, 64, "beta", "admin");
    uint32_t at = (uint32_t)req.size();
    req.resize(at + ((path.size() + 4) & ~size_t(3)), 0);
    memcpy(req.data() + at, path.c_str(), path.size() + 1);
    put_be32_at(req, 44, at);
    put_be32_at(req, 48, (uint32_t)path.size() + 1);
    return req;
}

std::vector<uint8_t> send_req(const std::string &path, uint32_t mode, uint32_t uid,
                              const std::string &data)
{
    auto req = path_req(SEND_FILE_REQ, path);
    put_be32_at(req, 32, mode);
    put_be32_at(req, 36, uid);
    put_be32_at(req, 40, uid);
    uint32_t at = (uint32_t)req.size();
    req.insert(req.end(), data.begin(), data.end());
    put_be32_at(req, 52, at);
    put_be32_at(req, 56, (uint32_t)data.size());
    return req;
}

// Written whole under a temporary name and renamed into place: the
// stand-ins poll for their files and must never read one half-written
// (an exit file seen empty made a stand-in exit 0 in place of its status).
void write_file(const std::string &path, const std::string &text, mode_t mode)
{
    const std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_CREAT | O_TRUNC | O_WRONLY, mode);
    ASSERT_GE(fd, 0) << tmp;
    ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
    fchmod(fd, mode);
    close(fd);
    ASSERT_EQ(rename(tmp.c_str(), path.c_str()), 0) << path;
}

TEST_F(DispatchTest, FileReadsFollowTheFileRuleOfEachLevel)
{
    fx::LocalDb db;
    db.write(fx::sample_objects(), fx::sample_links());
    hmtest::ScratchRun scratch("cfgd_files_");
    ASSERT_TRUE(scratch.ok());
    const std::string dir = scratch.dir();
    chmod(dir.c_str(), 0755);
    write_file(dir + "/public", "everyone", 0644);
    write_file(dir + "/private", "secret", 0600);
    write_file(db.dir + "/own", "conf", 0600);
    symlink((dir + "/private").c_str(), (db.dir + "/link").c_str());

    struct Row {
        int level;
        uint32_t op;
        std::string path;
        uint32_t error; // 0: the file's reply
    } rows[] = {
        {10, GET_FILE_REQ, db.file, 0},
        {10, GET_FILE_REQ, "/etc/hxcluster/hxclconfig", 0},
        {10, GET_FILE_REQ, "$HMCONF/hxclconfig", 0},
        {10, GET_FILE_ATTR_REQ, db.file, 0},
        {10, GET_FILE_REQ, "/etc/passwd", EACCES},
        {10, GET_FILE_ATTR_REQ, dir + "/public", EACCES},
        {20, GET_FILE_REQ, dir + "/public", 0},
        {20, GET_FILE_REQ, dir + "/private", EACCES},
        {20, GET_FILE_REQ, db.dir + "/own", 0},
        {20, GET_FILE_REQ, db.dir + "/link", EACCES},
        {30, GET_FILE_ATTR_REQ, dir + "/private", EACCES},
        {40, GET_FILE_REQ, dir + "/private", 0},
        {40, GET_FILE_REQ, dir + "/missing", ENOENT},
        {0, GET_FILE_REQ, db.file, EACCES},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::to_string(row.level) + " " + std::to_string(row.op) + " " + row.path);
        levels = {{"beta", row.level}};
        hm_sec_priv_clear_cache();
        hmtest::clear_log();
        auto r = ask(path_req(row.op, row.path));
        if (row.error != 0) {
            EXPECT_EQ(ack_error(r, row.op), row.error);
            if (row.error == EACCES && row.level > 0) {
                EXPECT_NE(hmtest::captured_log().find("WARNING: User (admin) from ip address"),
                          std::string::npos);
            }
            continue;
        }
        ASSERT_GE(r.size(), 64u);
        EXPECT_EQ(be32_at(r, 4), row.op + 1);
        struct stat st;
        ASSERT_EQ(stat(std::string(reinterpret_cast<char *>(r.data() + 64)).c_str(), &st), 0);
        EXPECT_EQ(be32_at(r, 32), (uint32_t)st.st_mode);
        if (row.op == GET_FILE_REQ) {
            EXPECT_EQ(be32_at(r, 56), (uint32_t)st.st_size);
        }
    }

    // A path of ten characters: the data starts at 64 + 12.
    char ten[16];
    snprintf(ten, sizeof ten, "/tmp/q%04d", (int)(getpid() % 10000));
    write_file(ten, "0123456789abc", 0644);
    levels = {{"beta", 40}};
    hm_sec_priv_clear_cache();
    auto r = ask(path_req(GET_FILE_REQ, ten));
    ASSERT_EQ(r.size(), 76u + 13);
    EXPECT_EQ(be32_at(r, 44), 64u);
    EXPECT_EQ(be32_at(r, 48), 11u);
    EXPECT_EQ(be32_at(r, 52), 76u);
    EXPECT_EQ(be32_at(r, 56), 13u);
    EXPECT_EQ(std::string(r.begin() + 76, r.end()), "0123456789abc");

    // Fields outside the message are refused.
    auto outside = path_req(GET_FILE_REQ, ten);
    put_be32_at(outside, 44, (uint32_t)outside.size() + 8);
    EXPECT_EQ(ack_error(ask(outside), GET_FILE_REQ), (uint32_t)EINVAL);
    auto unterminated = make_request(GET_FILE_REQ, 64, "beta", "admin");
    unterminated.insert(unterminated.end(), {'/', 't', 'm', 'p'});
    put_be32_at(unterminated, 44, (uint32_t)unterminated.size() - 4);
    EXPECT_EQ(ack_error(ask(unterminated), GET_FILE_REQ), (uint32_t)EINVAL);

    unlink(ten);
}

TEST_F(DispatchTest, SendFileMakesDirectoriesAndReplacesFilesWhole)
{
    fx::LocalDb db;
    hmtest::ScratchRun scratch("cfgd_send_");
    ASSERT_TRUE(scratch.ok());
    const std::string a = scratch.dir();
    levels = {{"beta", 40}};

    // a exists: a/b and a/b/c are made, only c gets the owner.
    auto r = ask(send_req(a + "//b/c", S_IFDIR | 0750, 1234, ""));
    EXPECT_EQ(ack_error(r, SEND_FILE_REQ), 0u);
    struct stat st;
    ASSERT_EQ(stat((a + "/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    ASSERT_EQ(stat((a + "/b/c").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 1234u);

    // A regular file with its mode; the fixed database name writes the
    // configured database file.
    r = ask(send_req(a + "/b/f", S_IFREG | 0640, 0, "payload"));
    EXPECT_EQ(ack_error(r, SEND_FILE_REQ), 0u);
    ASSERT_EQ(stat((a + "/b/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_size, 7);
    r = ask(send_req("/etc/hxcluster/hxclconfig", S_IFREG | 0600, 0, "db-image"));
    EXPECT_EQ(ack_error(r, SEND_FILE_REQ), 0u);
    EXPECT_EQ(stat(db.file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 8);

    // Other types, data beyond the message: refused, nothing written.
    EXPECT_EQ(ack_error(ask(send_req(a + "/fifo", S_IFIFO | 0600, 0, "")), SEND_FILE_REQ),
              (uint32_t)EINVAL);
    auto beyond = send_req(a + "/g", S_IFREG | 0600, 0, "abc");
    put_be32_at(beyond, 56, 4096);
    EXPECT_EQ(ack_error(ask(beyond), SEND_FILE_REQ), (uint32_t)EINVAL);
    EXPECT_NE(access((a + "/g").c_str(), F_OK), 0);
    EXPECT_NE(access((a + "/fifo").c_str(), F_OK), 0);

    // Below root the request is refused before anything is made.
    levels = {{"beta", 30}};
    hm_sec_priv_clear_cache();
    EXPECT_EQ(ack_error(ask(send_req(a + "/d", S_IFDIR | 0700, 0, "")), SEND_FILE_REQ),
              (uint32_t)EACCES);
    EXPECT_NE(access((a + "/d").c_str(), F_OK), 0);
}

// Appends a NUL-terminated text (4-byte aligned): its offset.
uint32_t append_text(std::vector<uint8_t> &req, const std::string &text)
{
    uint32_t at = (uint32_t)req.size();
    req.resize(at + ((text.size() + 4) & ~size_t(3)), 0);
    memcpy(req.data() + at, text.c_str(), text.size() + 1);
    return at;
}

// A table of texts: its offset, the count written at count_word.
void append_table(std::vector<uint8_t> &req, uint32_t table_word, uint32_t count_word,
                  const std::vector<std::string> &texts)
{
    std::vector<uint32_t> offs;
    for (const std::string &t : texts)
        offs.push_back(append_text(req, t));
    uint32_t table = (uint32_t)req.size();
    req.resize(table + 8 * texts.size(), 0);
    for (size_t i = 0; i < texts.size(); i++) {
        put_be32_at(req, table + 8 * i, offs[i]);
        put_be32_at(req, table + 8 * i + 4, (uint32_t)texts[i].size() + 1);
    }
    put_be32_at(req, table_word, texts.empty() ? 0 : table);
    put_be32_at(req, count_word, (uint32_t)texts.size());
}

std::vector<uint8_t> exec_req(uint32_t type, const std::string &path,
                              const std::vector<std::string> &args,
                              const std::vector<std::string> &env = {})
{
    auto req = make_request(REXEC_REQ, 76, "beta", "admin");
    put_be32_at(req, 32, type);
    put_be32_at(req, 36, append_text(req, path));
    append_table(req, 44, 48, args);
    append_table(req, 52, 56, env);
    return req;
}

std::vector<uint8_t> known_req(const std::string &label, const std::vector<std::string> *args)
{
    auto req = make_request(args ? KNOWN_CMD_EXEC_REQ_ARGS : KNOWN_CMD_EXEC_REQ, 56, "beta",
                            "admin");
    uint32_t at = (uint32_t)req.size();
    req.insert(req.end(), label.begin(), label.end()); // no terminating zero needed
    req.resize((req.size() + 3) & ~size_t(3), 0);
    put_be32_at(req, 32, at);
    put_be32_at(req, 36, (uint32_t)label.size());
    if (args)
        append_table(req, 40, 44, *args);
    return req;
}

// Status and output of an EXEC_REPLY; status ~0 when the reply is not one.
std::pair<uint32_t, std::string> exec_result(const std::vector<uint8_t> &r)
{
    if (r.size() < 44 || be32_at(r, 4) != REXEC_ACK || be32_at(r, 36) != 44 ||
        44 + be32_at(r, 40) != r.size())
        return {~0u, ""};
    return {be32_at(r, 32), std::string(r.begin() + 44, r.end())};
}

// A folder with the platform file naming $HMCONF and $HMRUN, and scripts.
struct RunEnv {
    fx::LocalDb db;
    std::string run;
    RunEnv()
    {
        run = db.dir + "/run";
        mkdir(run.c_str(), 0755);
        FILE *f = fopen((db.dir + "/hxcluster.conf").c_str(), "a");
        fprintf(f, "HMRUN=%s\n", run.c_str());
        fclose(f);
        destroy_platform_vars();
    }
    // A $HMLBIN folder below the database's, named in the platform file.
    std::string lbin()
    {
        std::string dir = db.dir + "/lbin";
        mkdir(dir.c_str(), 0755);
        FILE *f = fopen((db.dir + "/hxcluster.conf").c_str(), "a");
        fprintf(f, "HMLBIN=%s\n", dir.c_str());
        fclose(f);
        destroy_platform_vars();
        return dir;
    }
    std::string script(const std::string &name, const std::string &body, mode_t mode = 0755)
    {
        std::string p = db.dir + "/" + name;
        write_file(p, "#!/bin/sh\n" + body, mode);
        files.push_back(p);
        return p;
    }
    ~RunEnv()
    {
        for (const std::string &p : files)
            unlink(p.c_str());
        unlink((db.dir + "/hxknowncmds").c_str());
        rmdir(run.c_str());
    }
    std::vector<std::string> files;
};

TEST_F(DispatchTest, ExecRunsAnArgumentVectorAndAnswersStatusAndOutput)
{
    RunEnv env;
    levels = {{"beta", 40}};
    std::string both = env.script("both", "echo one\necho two >&2\necho \"[$1][$X]\"\nexit 3\n");
    auto [status, out] = exec_result(ask(exec_req(1, both, {both, "a b;c"}, {"X=set"})));
    EXPECT_EQ(status, 3u);
    EXPECT_EQ(out, "one\ntwo\n[a b;c][set]\n");

    std::string plain = env.script("plain", "exit 0\n", 0644);
    EXPECT_EQ(exec_result(ask(exec_req(1, plain, {plain}))).first, 127u);
    EXPECT_EQ(exec_result(ask(exec_req(1, env.db.dir + "/none", {"x"}))).first, 127u);
    EXPECT_EQ(ack_error(ask(exec_req(7, both, {both})), REXEC_REQ), (uint32_t)EINVAL);

    // Tables that leave the message, or too long, are refused; nothing runs.
    std::string marker = env.db.dir + "/ran";
    std::string touch = env.script("touch", "echo > " + marker + "\n");
    auto too_many = exec_req(1, touch, {touch});
    put_be32_at(too_many, 48, 1025);
    auto outside = exec_req(1, touch, {touch});
    put_be32_at(outside, 44, (uint32_t)outside.size() - 4);
    auto bad_text = exec_req(1, touch, {touch});
    put_be32_at(bad_text, 36, (uint32_t)bad_text.size() + 100);
    for (auto *req : {&too_many, &outside, &bad_text})
        EXPECT_EQ(ack_error(ask(*req), REXEC_REQ), (uint32_t)EINVAL);
    EXPECT_NE(access(marker.c_str(), F_OK), 0);

    // Root only.
    levels = {{"beta", 30}};
    hm_sec_priv_clear_cache();
    EXPECT_EQ(ack_error(ask(exec_req(1, touch, {touch})), REXEC_REQ), (uint32_t)EACCES);
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

TEST_F(DispatchTest, KnownCommandsFileRules)
{
    struct Case {
        const char *text;
        std::vector<std::pair<std::string, int>> want; // empty: no table
        const char *logged;                            // the refusal, or null
    } cases[] = {
        {"ls /bin/ls monitor\nx /bin/x ROOT\n", {{"ls", 10}, {"x", 40}}, nullptr},
        {"# comment\nls   /bin/ls   Monitor  extra words\n", {{"ls", 10}}, nullptr},
        {"ls /bin/ls monitor\n\nx /bin/x root\n", {}, "Error parsing known command label in file hxknowncmds\n"},
        {"ls /bin/ls monitor\nx /bin/x full_admin\n", {},
         "Error: Unexpected known command role name specification \"full_admin\".\n"},
        {"ls /bin/ls monitor\nls /bin/x root\n", {}, "Error: Duplicate Known Command Label ls in hxknowncmds\n"},
        {"ls /bin/ls\n", {}, "Error parsing known command role name in file hxknowncmds\n"},
        {"ls\t/bin/ls monitor\n", {}, "Error parsing known command role name in file hxknowncmds\n"},
        {"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRS /bin/ls root\n",
         {{"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLM", 40}}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        hmtest::clear_log();
        EXPECT_EQ(load_known_commands_text(c.text, "hxknowncmds"), c.logged ? -1 : 0);
        if (c.logged) {
            EXPECT_NE(hmtest::captured_log().find(c.logged), std::string::npos) << hmtest::captured_log();
        }
        for (const auto &[label, level] : c.want) {
            const known_command *k = lookup_known_command(label.c_str());
            ASSERT_NE(k, nullptr) << label;
            EXPECT_EQ(k->level, level);
        }
        if (c.want.empty()) {
            EXPECT_EQ(lookup_known_command("ls"), nullptr);
            EXPECT_EQ(lookup_known_command("x"), nullptr);
        }
    }
    EXPECT_EQ(lookup_known_command("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRS"), nullptr);
    delete_all_known_commands();
}

TEST_F(DispatchTest, KnownCommandsRunByRoleWithWordsAsArguments)
{
    RunEnv env;
    std::string show =
        env.script("show", "for a in \"$@\"; do echo \"[$a]\"; done\necho \"${HOME-no home}\"\n");
    write_file(env.db.dir + "/hxknowncmds", "show " + show + " monitor\nadmin " + show + " ROOT\n",
               0644);
    load_known_commands();
    levels = {{"beta", 10}};
    hm_sec_priv_clear_cache();

    auto [status, out] = exec_result(ask(known_req("show", nullptr)));
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(out, "no home\n");
    std::vector<std::string> args{"/bin/sh", "-c", "-l ';rm'  $(id)"};
    std::tie(status, out) = exec_result(ask(known_req("show", &args)));
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(out, "[-l]\n[';rm']\n[$(id)]\nno home\n");

    EXPECT_EQ(ack_error(ask(known_req("admin", nullptr)), KNOWN_CMD_EXEC_REQ), (uint32_t)EACCES);
    EXPECT_EQ(ack_error(ask(known_req("nope", &args)), KNOWN_CMD_EXEC_REQ), (uint32_t)EINVAL);
    EXPECT_EQ(ack_error(ask(known_req(std::string(41, 's'), nullptr)), KNOWN_CMD_EXEC_REQ),
              (uint32_t)EINVAL);
    levels = {{"beta", 40}};
    hm_sec_priv_clear_cache();
    EXPECT_EQ(exec_result(ask(known_req("admin", nullptr))).first, 0u);
    delete_all_known_commands();
}

std::vector<uint8_t> lock_req(uint32_t op, const std::string &path, uint32_t byte = 0)
{
    auto req = make_request(op, 48, "beta", "admin");
    put_be32_at(req, 36, byte);
    uint32_t at = append_text(req, path);
    put_be32_at(req, 40, at);
    put_be32_at(req, 44, (uint32_t)path.size() + 1);
    return req;
}

TEST_F(DispatchTest, TheConfigurationLockBelongsToTheSessionThatTookIt)
{
    fx::LocalDb db;
    std::string lck = db.dir + "/config.lck";
    levels = {{"beta", 30}};
    auto on = [](int fd, const std::vector<uint8_t> &req, uint32_t op) {
        std::vector<uint8_t> r;
        if (!hmtest::client_send(fd, req) || !hmtest::client_recv(fd, &r))
            return 0xfffffffeu;
        return ack_error(r, op);
    };
    int a = hmtest::session_connect(as_client, CL_AUTH_NONE, CL_PROTO_CONFIG);
    int b = hmtest::session_connect(as_client, CL_AUTH_NONE, CL_PROTO_CONFIG);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(on(b, lock_req(CONF_UNLOCK_REQ, "$HMCONF/config.lck"), CONF_UNLOCK_REQ),
              (uint32_t)ENXIO);
    EXPECT_EQ(on(a, lock_req(CONF_LOCK_REQ, "$HMCONF/config.lck"), CONF_LOCK_REQ), 0u);
    uint32_t busy = on(b, lock_req(CONF_LOCK_REQ, "/var/adm/hxcluster/config.lck"), CONF_LOCK_REQ);
    EXPECT_TRUE(busy == EAGAIN || busy == EACCES) << busy;
    EXPECT_EQ(on(b, lock_req(CONF_UNLOCK_REQ, "$HMCONF/config.lck"), CONF_UNLOCK_REQ),
              (uint32_t)ENXIO);
    // Another byte is another lock.
    EXPECT_EQ(on(b, lock_req(CONF_LOCK_REQ, "$HMCONF/config.lck", 1), CONF_LOCK_REQ), 0u);
    EXPECT_EQ(on(b, lock_req(CONF_UNLOCK_REQ, "$HMCONF/config.lck", 1), CONF_UNLOCK_REQ), 0u);

    // The holder goes: the lock is free for the other session.
    close(a);
    EXPECT_TRUE(hmtest::pump_until([&] { return hmtest::captured_log().find("Releasing configuration change lock") != std::string::npos; }));
    EXPECT_EQ(on(b, lock_req(CONF_LOCK_REQ, "$HMCONF/config.lck"), CONF_LOCK_REQ), 0u);
    EXPECT_EQ(on(b, lock_req(CONF_UNLOCK_REQ, "$HMCONF/config.lck"), CONF_UNLOCK_REQ), 0u);
    close(b);

    // Other paths, and a link at the lock file's place: EPERM, nothing made.
    unlink(lck.c_str());
    EXPECT_EQ(ack_error(ask(lock_req(CONF_LOCK_REQ, db.dir + "/other.lck")), CONF_LOCK_REQ),
              (uint32_t)EPERM);
    EXPECT_NE(access((db.dir + "/other.lck").c_str(), F_OK), 0);
    std::string target = db.dir + "/target";
    ASSERT_EQ(symlink(target.c_str(), lck.c_str()), 0);
    EXPECT_EQ(ack_error(ask(lock_req(CONF_LOCK_REQ, "$HMCONF/config.lck")), CONF_LOCK_REQ),
              (uint32_t)EPERM);
    EXPECT_NE(access(target.c_str(), F_OK), 0);
    unlink(lck.c_str());
    mkdir(lck.c_str(), 0700);
    EXPECT_EQ(ack_error(ask(lock_req(CONF_LOCK_REQ, "$HMCONF/config.lck")), CONF_LOCK_REQ),
              (uint32_t)EIO);
    rmdir(lck.c_str());
}

struct StartFields {
    std::string latest, log, manual, partition, audit;
    uint32_t trace = 0;
};

std::vector<uint8_t> node_start_req(const StartFields &f)
{
    auto req = make_request(NODE_START_REQ, 80, "beta", "admin");
    put_be32_at(req, 44, f.trace);
    auto field = [&](uint32_t off_word, const std::string &text) {
        if (text.empty())
            return;
        put_be32_at(req, off_word, append_text(req, text));
        put_be32_at(req, off_word + 4, (uint32_t)text.size() + 1);
    };
    field(36, f.latest);
    field(48, f.log);
    field(56, f.manual);
    field(64, f.partition);
    field(72, f.audit);
    return req;
}

// A stand-in for the service daemon of a cluster daemon that has just
// halted: a child that holds its single-instance lock (as the daemon takes
// it: one byte at offset 1 of "$HMRUN/hxprocd.pid.lck") for ms
// milliseconds, then writes released_file and ends. Only async-signal-safe
// calls after the fork (the test process has threads). Returns once the
// lock is held.
pid_t hold_service_daemon_lock(const std::string &run, const std::string &released_file, int ms)
{
    const std::string lock = run + "/" CFGD_SERVICE_DAEMON ".pid.lck";
    const char *lock_path = lock.c_str(), *released = released_file.c_str();
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(lock_path, O_RDWR | O_CREAT | O_CLOEXEC, 0);
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 1;
        fl.l_len = 1;
        if (fd < 0 || fcntl(fd, F_SETLK, &fl) != 0)
            _exit(1);
        usleep(useconds_t(ms) * 1000);
        int out = open(released, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (out >= 0)
            close(out);
        _exit(0);
    }
    EXPECT_TRUE(hmtest::wait_until(std::chrono::seconds(10), [&] { return cl_pid_file_held(CFGD_SERVICE_DAEMON) == 1; }));
    return pid;
}

TEST_F(DispatchTest, NodeStartRunsTheClusterDaemonWithItsOptionsAndWatchesIt)
{
    RunEnv env;
    std::string lbin = env.lbin();
    // The recording cluster daemon: arguments, environment, ignored
    // signals; it exits with the status in "exit" once that file exists.
    std::string rec = env.db.dir + "/rec", exit_file = env.db.dir + "/exit";
    std::string hxcored = lbin + "/hxcored";
    write_file(hxcored,
               "#!/bin/sh\necho \"$@\" > " + rec + ".args\ntr '\\0' '\\n' < /proc/$$/environ > " +
                   rec + ".env\ngrep SigIgn /proc/$$/status > " + rec +
                   ".sig\nmv " + rec + ".args " + rec + "\nn=0\nwhile [ ! -f " + exit_file +
                   " ] && [ $n -lt 300 ]; do sleep 0.1; n=$((n+1)); done\nexit $(cat " +
                   exit_file + ")\n",
               0755);
    setenv("TZ", "UTC", 1);
    setenv("LANG", "C.UTF-8", 1);
    setenv("CFGD_TEST_OTHER", "x", 1);
    cfgd_sync_budget_ms = 400;
    levels = {{"beta", 30}};
    hm_sec_priv_clear_cache();

    // Refused before anything starts.
    StartFields bad_audit;
    bad_audit.audit = std::string(1024, 'a'); // 1025 with its zero
    StartFields dash_name;
    dash_name.manual = "a,-x";
    StartFields dash_part;
    dash_part.partition = "-P";
    StartFields rel_log;
    rel_log.log = "log/x";
    StartFields dotdot_log;
    dotdot_log.log = "/var/../etc/x";
    StartFields empty_name;
    empty_name.manual = "a,,b";
    for (const StartFields *bad : {&bad_audit, &dash_name, &dash_part, &rel_log, &dotdot_log,
                                   &empty_name})
        EXPECT_EQ(ack_error(ask(node_start_req(*bad)), NODE_START_REQ), (uint32_t)EINVAL);
    EXPECT_NE(access(rec.c_str(), F_OK), 0);

    // The largest cluster formed with every option: each of its 64 nodes
    // in both lists.
    StartFields largest{"", "/var/log/hx.log", "", "", "", 5};
    std::string largest_args = "-T 5 -F /var/log/hx.log -m", largest_parts;
    for (int i = 0; i < 64; i++) {
        const std::string name = "node" + std::to_string(i);
        largest.manual += (i ? "," : "") + name;
        largest.partition += (i ? "," : "") + name;
        largest_args += " -n " + name;
        largest_parts += " -P " + name;
    }
    struct Case {
        StartFields fields;
        std::string args;
        int exit_status;
    } cases[] = {
        {{"", "", "a,b", "", "", 3}, "-T 3 -m -n a -n b", 1},
        {{"", "/var/log/hx.log", "", "c,d", "audit line", 0}, "-F /var/log/hx.log -j -P c -P d", 2},
        {largest, largest_args + largest_parts, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        unlink(exit_file.c_str());
        unlink(rec.c_str());
        hmtest::clear_log();
        EXPECT_EQ(ack_error(ask(node_start_req(c.fields)), NODE_START_REQ), 0u);
        ASSERT_TRUE(hmtest::pump_until([&] { return access(rec.c_str(), F_OK) == 0; }));
        std::ifstream a(rec), e(rec + ".env"), g(rec + ".sig");
        std::string args, envtext((std::istreambuf_iterator<char>(e)), {}), sig;
        std::getline(a, args);
        std::getline(g, sig);
        EXPECT_EQ(args, c.args);
        EXPECT_EQ(envtext, "TZ=UTC\nLANG=C.UTF-8\n");
        unsigned long long ign = std::stoull(sig.substr(sig.find(':') + 1), nullptr, 16);
        EXPECT_EQ(ign & (1ull << (SIGCHLD - 1)), 0u) << sig;
        // The daemon keeps serving while hxcored runs.
        levels = {{"beta", 10}};
        hm_sec_priv_clear_cache();
        EXPECT_EQ(be32_at(ask(make_request(RELEASE_REQ, 76, "beta", "admin")), 4),
                  (uint32_t)RELEASE_ACK);
        levels = {{"beta", 30}};
        hm_sec_priv_clear_cache();
        write_file(exit_file, std::to_string(c.exit_status) + "\n", 0644);
        std::string want = "exited with a status of " + std::to_string(c.exit_status);
        EXPECT_TRUE(hmtest::pump_until(
            [&] { return hmtest::captured_log().find(want) != std::string::npos; }));
        EXPECT_EQ(hxcored_pid, 0);
        size_t launched = 0;
        for (size_t at = 0; (at = hmtest::captured_log().find(" launched to sync", at)) !=
                            std::string::npos;
             at++)
            launched++;
        // The support files are synced after the first abnormal end only.
        EXPECT_EQ(launched, c.exit_status == 1 ? 3u : 0u);
    }

    // One daemon at a time: a start while it runs is refused; once it has
    // ended, before the watch collected it, the next start goes ahead.
    unlink(exit_file.c_str());
    unlink(rec.c_str());
    EXPECT_EQ(ack_error(ask(node_start_req(cases[0].fields)), NODE_START_REQ), 0u);
    ASSERT_TRUE(hmtest::pump_until([&] { return access(rec.c_str(), F_OK) == 0; }));
    EXPECT_EQ(ack_error(ask(node_start_req(cases[0].fields)), NODE_START_REQ), (uint32_t)EBUSY);
    pid_t first = hxcored_pid;
    write_file(exit_file, "0\n", 0644);
    ASSERT_TRUE(hmtest::wait_until(std::chrono::seconds(30), [&] { return hmtest::process_ended(first); }));
    unlink(exit_file.c_str());
    unlink(rec.c_str());
    EXPECT_EQ(ack_error(ask(node_start_req(cases[0].fields)), NODE_START_REQ), 0u);
    EXPECT_NE(hmtest::captured_log().find("hxcored[" + std::to_string(first) + "], exited normally"),
              std::string::npos)
        << hmtest::captured_log();
    ASSERT_TRUE(hmtest::pump_until([&] { return access(rec.c_str(), F_OK) == 0; }));
    write_file(exit_file, "0\n", 0644);
    EXPECT_TRUE(hmtest::pump_until([&] { return hxcored_pid == 0; }));

    // The service daemon of the last cluster daemon still holds its lock:
    // the start waits until it has let go, then starts.
    unlink(exit_file.c_str());
    unlink(rec.c_str());
    std::string released = env.db.dir + "/released";
    pid_t holder = hold_service_daemon_lock(env.run, released, 300);
    EXPECT_EQ(ack_error(ask(node_start_req(cases[0].fields)), NODE_START_REQ), 0u);
    EXPECT_EQ(access(released.c_str(), F_OK), 0) << "started before the service daemon had ended";
    EXPECT_NE(hmtest::captured_log().find("Waiting for the service daemon hxprocd"), std::string::npos);
    int hs = 0;
    EXPECT_EQ(waitpid(holder, &hs, 0), holder);
    EXPECT_TRUE(WIFEXITED(hs) && WEXITSTATUS(hs) == 0);
    ASSERT_TRUE(hmtest::pump_until([&] { return access(rec.c_str(), F_OK) == 0; }));
    write_file(exit_file, "0\n", 0644);
    EXPECT_TRUE(hmtest::pump_until([&] { return hxcored_pid == 0; }));
    unlink(released.c_str());
    unlink(exit_file.c_str());
    unlink(hxcored.c_str());
    unlink((rec + ".env").c_str());
    unlink((rec + ".sig").c_str());
    unlink(rec.c_str());
    rmdir(lbin.c_str());
    unsetenv("CFGD_TEST_OTHER");
}

// The start status of a detached EXEC_REPLY (44 bytes, no output); ~0 when
// the reply is not one.
uint32_t detached_status(const std::vector<uint8_t> &r)
{
    if (r.size() != 44 || be32_at(r, 4) != REXEC_ACK || be32_at(r, 36) != 0 || be32_at(r, 40) != 0)
        return ~0u;
    return be32_at(r, 32);
}

TEST_F(DispatchTest, DetachedExecStartsTheClusterDaemonInItsRunDirectoryAndWatchesIt)
{
    RunEnv env;
    std::string lbin = env.lbin();
    // The recording daemon: directory, arguments and environment; it
    // exits with the status in "exit" once that file exists.
    std::string rec = env.db.dir + "/rec", exit_file = env.db.dir + "/exit", hxcored = lbin + "/hxcored";
    write_file(hxcored,
               "#!/bin/sh\necho \"$PWD|$@|$A\" > " + rec + ".tmp\nmv " + rec + ".tmp " + rec +
                   "\nn=0\nwhile [ ! -f " + exit_file + " ] && [ $n -lt 300 ]; do sleep 0.1; n=$((n+1)); done\n"
                   "exit $(cat " + exit_file + ")\n",
               0755);
    levels = {{"beta", 40}};
    hm_sec_priv_clear_cache();
    hmtest::clear_log();

    auto start = exec_req(2, "$HMLBIN/hxcored", {"$HMLBIN/hxcored", "-T", "1"}, {"A=set"});
    EXPECT_EQ(detached_status(ask(start)), 0u);
    ASSERT_TRUE(hmtest::pump_until([&] { return access(rec.c_str(), F_OK) == 0; }));
    std::ifstream a(rec);
    std::string line;
    std::getline(a, line);
    EXPECT_EQ(line, env.run + "|-T 1|set");
    EXPECT_NE(hmtest::captured_log().find("Enhanced Security"), std::string::npos);
    EXPECT_NE(hxcored_pid, 0);

    // One started process is watched at a time; the daemon keeps serving.
    EXPECT_EQ(ack_error(ask(start), REXEC_REQ), (uint32_t)EBUSY);
    std::string quick = env.script("quick", "echo hi\n");
    EXPECT_EQ(exec_result(ask(exec_req(1, quick, {quick}))), std::make_pair(0u, std::string("hi\n")));

    // A daemon that has ended but that the watch has not collected yet does
    // not hold a new start back: the start collects it first, and it waits
    // for a service daemon that still holds its lock.
    pid_t first = hxcored_pid;
    write_file(exit_file, "0\n", 0644);
    ASSERT_TRUE(hmtest::wait_until(std::chrono::seconds(30), [&] { return hmtest::process_ended(first); }));
    unlink(exit_file.c_str());
    std::string released = env.db.dir + "/released";
    pid_t holder = hold_service_daemon_lock(env.run, released, 300);
    EXPECT_EQ(detached_status(ask(start)), 0u);
    EXPECT_EQ(access(released.c_str(), F_OK), 0) << "started before the service daemon had ended";
    EXPECT_NE(hmtest::captured_log().find("hxcored[" + std::to_string(first) + "], exited normally"),
              std::string::npos)
        << hmtest::captured_log();
    EXPECT_NE(hxcored_pid, 0);
    EXPECT_NE(hxcored_pid, first);
    int hs = 0;
    EXPECT_EQ(waitpid(holder, &hs, 0), holder);
    unlink(released.c_str());

    write_file(exit_file, "1\n", 0644);
    // The watch looks once a second; a loaded machine may hold the
    // recording script off for several.
    EXPECT_TRUE(hmtest::pump_until(
        [&] { return hmtest::captured_log().find("exited with a status of 1") != std::string::npos; },
        std::chrono::seconds(30)))
        << hmtest::captured_log();
    EXPECT_EQ(hxcored_pid, 0);

    // A program that cannot be started: status 127, nothing watched.
    std::string plain = env.script("plain", "exit 0\n", 0644);
    EXPECT_EQ(detached_status(ask(exec_req(2, plain, {plain}))), 127u);
    EXPECT_EQ(hxcored_pid, 0);
    unlink(exit_file.c_str());
    unlink(hxcored.c_str());
    unlink(rec.c_str());
    rmdir(lbin.c_str());
}

// An LCOMM_CONNECT_REQ: version, IPv4 word, port and (from version 25) the
// IPv6 address.
std::vector<uint8_t> connect_req(uint32_t version, uint32_t ip4, uint32_t port, const char *ip6 = nullptr)
{
    auto req = make_request(LCOMM_CONNECT_REQ, 60, "beta", "admin", version);
    put_be32_at(req, 32, ip4);
    put_be32_at(req, 36, port);
    if (ip6 != nullptr)
        inet_pton(AF_INET6, ip6, req.data() + 44);
    return req;
}

TEST_F(DispatchTest, ConnectBackAsksTheClusterDaemonForTheSessionsUser)
{
    hmtest::LcommTestServer daemon;
    fx::LocalDb db;
    FILE *f = fopen((db.dir + "/hxcluster.conf").c_str(), "a");
    fprintf(f, "HMRUN=%s\n", daemon.dir().c_str());
    fclose(f);
    destroy_platform_vars();
    cl_local_access_set_waits_for_test(2, 2);
    hmtest::AccessPlay play;
    play.connect_back = false;
    daemon.play_access(play);
    levels = {{"beta", 10}};
    hm_sec_priv_clear_cache();
    // What reached the daemon's access service: ip4, port, privilege, ip6, host, user.
    auto requests = [&] {
        std::vector<std::string> out;
        for (const hmtest::LcommFrame &fr : daemon.frames()) {
            if (fr.hdr.service_id != 9 || fr.data.size() < 64)
                continue;
            const auto *p = reinterpret_cast<const uint8_t *>(fr.data.data());
            char six[INET6_ADDRSTRLEN];
            inet_ntop(AF_INET6, p + 48, six, sizeof six);
            auto text = [&](int i) {
                return fr.data.substr(hm_get_be32(p + 24 + 8 * i), hm_get_be32(p + 28 + 8 * i));
            };
            out.push_back(std::to_string(hm_get_be32(p + 12)) + " " + std::to_string(hm_get_be32(p + 16)) + " " +
                          std::to_string(hm_get_be32(p + 20)) + " " + six + " " + text(0).c_str() + " " +
                          text(1).c_str());
        }
        return out;
    };
    struct Row {
        const char *what;
        std::vector<uint8_t> req;
        uint32_t error;
        std::string seen; // "" = nothing reached the daemon
    } rows[] = {
        {"IPv4", connect_req(33, 0x0a000105, 7000), 0, "167772421 7000 10 :: beta admin"},
        {"IPv6", connect_req(33, 0, 7001, "2001:db8::5"), 0, "0 7001 10 2001:db8::5 beta admin"},
        {"version 24 is IPv4 only", connect_req(24, 0x0a000106, 7002, "2001:db8::6"), 0,
         "167772422 7002 10 :: beta admin"},
        {"no address", connect_req(24, 0, 7003, "2001:db8::6"), EINVAL, ""},
        {"port beyond 65535", connect_req(33, 0x0a000105, 70000), EINVAL, ""},
        {"too short for the IPv6 address", std::vector<uint8_t>(), EINVAL, ""},
    };
    // A fixed part of 40 bytes: with its names 56 bytes, short of the IPv6
    // address that version 33 carries at 44.
    rows[5].req = make_request(LCOMM_CONNECT_REQ, 40, "beta", "admin");
    put_be32_at(rows[5].req, 32, 0x0a000105);
    put_be32_at(rows[5].req, 36, 7004);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        size_t before = requests().size();
        EXPECT_EQ(ack_error(ask(r.req), LCOMM_CONNECT_REQ), r.error);
        auto got = requests();
        if (r.seen.empty()) {
            EXPECT_EQ(got.size(), before);
        } else {
            ASSERT_EQ(got.size(), before + 1);
            EXPECT_EQ(got.back(), r.seen);
        }
    }
    EXPECT_NE(hmtest::captured_log().find("Initializing local proxy connection for node beta using 10.0.1.5:7000"),
              std::string::npos);

    // The daemon's refusal is the answer.
    play.error = EACCES;
    daemon.play_access(play);
    hmtest::clear_log();
    EXPECT_EQ(ack_error(ask(connect_req(33, 0x0a000105, 7005)), LCOMM_CONNECT_REQ), (uint32_t)EACCES);
    EXPECT_NE(hmtest::captured_log().find("Failed to get main daemon to connect out"), std::string::npos);
    cl_local_access_set_waits_for_test(0, 0);
}

TEST_F(DispatchTest, DatabaseSyncRequestsThatNeedNoTransfer)
{
    auto sync_req = [](const std::string &name, uint32_t stated_len) {
        auto req = make_request(CDB_SYNC_REQ, 44, "beta", "admin");
        put_be32_at(req, 32, 7);
        if (!name.empty())
            put_be32_at(req, 36, append_text(req, name));
        put_be32_at(req, 40, stated_len);
        return req;
    };
    levels = {{"beta", 30}};
    hmtest::clear_log();
    EXPECT_EQ(ack_error(ask(sync_req("", 0)), CDB_SYNC_REQ), 0u);
    std::string self = cl_auth_get_local_hostname();
    EXPECT_EQ(ack_error(ask(sync_req(self, (uint32_t)self.size() + 1)), CDB_SYNC_REQ), 0u);
    EXPECT_NE(hmtest::captured_log().find("We are the node with the latest CDB.  Nothing to do."),
              std::string::npos);
    EXPECT_EQ(ack_error(ask(sync_req("x", 4096)), CDB_SYNC_REQ), (uint32_t)EINVAL);
    EXPECT_EQ(ack_error(ask(sync_req("x", 200)), CDB_SYNC_REQ), (uint32_t)EINVAL)
        << "a name outside the message";
    levels = {{"beta", 20}};
    hm_sec_priv_clear_cache();
    EXPECT_EQ(ack_error(ask(sync_req("", 0)), CDB_SYNC_REQ), (uint32_t)EACCES);
}

TEST_F(DispatchTest, FieldsOutsideTheMessageAreRefusedWithTheirReasonBeforeAnythingIsDone)
{
    RunEnv env;
    std::string lbin = env.lbin(); // no hxcored in it: a start would answer ENOENT
    std::string lck = env.db.dir + "/config.lck";
    unlink(lck.c_str());
    levels = {{"beta", 40}};
    hm_sec_priv_clear_cache();

    auto lock_outside = lock_req(CONF_LOCK_REQ, "$HMCONF/config.lck");
    put_be32_at(lock_outside, 40, (uint32_t)lock_outside.size());
    auto unlock_unterminated = make_request(CONF_UNLOCK_REQ, 48, "beta", "admin");
    unlock_unterminated.insert(unlock_unterminated.end(), {'$', 'H', 'M', 'C'});
    put_be32_at(unlock_unterminated, 40, (uint32_t)unlock_unterminated.size() - 4);
    std::vector<std::string> args{"/bin/sh", "-c", "x"};
    auto label_outside = known_req("show", nullptr);
    put_be32_at(label_outside, 32, (uint32_t)label_outside.size() - 2);
    auto too_many_args = known_req("show", &args);
    put_be32_at(too_many_args, 44, 1025);
    auto env_outside = known_req("show", &args);
    put_be32_at(env_outside, 48, (uint32_t)env_outside.size());
    put_be32_at(env_outside, 52, 1);
    StartFields names;
    names.manual = "a";
    auto name_outside = node_start_req(names);
    put_be32_at(name_outside, 60, 4096);
    StartFields many;
    for (int i = 0; i < 200; i++)
        many.partition += i ? ",n" : "n";
    StartFields one_too_many;
    for (int i = 0; i < 65; i++)
        one_too_many.manual += i ? ",n" : "n";

    struct Row {
        const char *what;
        std::vector<uint8_t> req;
        uint32_t op;
        const char *reason;
    } rows[] = {
        {"lock file name beyond the message", lock_outside, CONF_LOCK_REQ, "lock file name outside the message"},
        {"lock file name without its end", unlock_unterminated, CONF_UNLOCK_REQ, "lock file name outside the message"},
        {"label beyond the message", label_outside, KNOWN_CMD_EXEC_REQ, "command label outside the message"},
        {"1025 arguments", too_many_args, KNOWN_CMD_EXEC_REQ, "table outside the message or too long"},
        {"environment beyond the message", env_outside, KNOWN_CMD_EXEC_REQ, "table outside the message or too long"},
        {"node names beyond the message", name_outside, NODE_START_REQ, "a field outside the message"},
        {"200 node names", node_start_req(many), NODE_START_REQ, "too many names"},
        {"65 node names", node_start_req(one_too_many), NODE_START_REQ, "too many names"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        hmtest::clear_log();
        EXPECT_EQ(ack_error(ask(r.req), r.op), (uint32_t)EINVAL);
        EXPECT_NE(hmtest::captured_log().find(r.reason), std::string::npos) << hmtest::captured_log();
    }
    // Nothing was locked, created or started.
    EXPECT_NE(access(lck.c_str(), F_OK), 0);
    EXPECT_EQ(hxcored_pid, 0);
    rmdir(lbin.c_str());
}
