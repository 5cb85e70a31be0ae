// Request dispatch of the configuration daemon: privilege classes over a
// table of levels, the loopback rule, and the small requests (remote log,
// release, security version) with their malformed forms.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cmdutils/hxp_notify.h"
#include "config/daemon/cfgd.h"
#include "utils/platform_vars.h"
#include "session/support/session_fixture.h"
#include "utils/cl_com_msg.h"
#include "utils/cl_log.h"
#include "utils/hm_sec_priv.h"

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
        {30, make_request(CONF_LOCK_REQ, 40, "beta", "admin"), 12, ENOSYS, false},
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
    char tmpl[] = "/tmp/cfgd_proxies.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl, conf = dir + "/hxcluster.conf";
    FILE *f = fopen(conf.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "HMRUN=%s\n", dir.c_str());
    fclose(f);
    platform_vars_set_file_for_test(conf.c_str());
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
    platform_vars_set_file_for_test(nullptr);
    EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

} // namespace
