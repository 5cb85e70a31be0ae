// hxsvcstart and hxsvcstop in the test's process: the option rules of
// both commands (each refusal with its message), the run request's keys in
// order with and without -m and a package in the environment, and the
// error text of each request failure. The commands against a real hxprocd
// are in tests/e2e/hxprocd_test.cpp.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "cmd/hxsvc.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

namespace {

struct Parsed {
    int rc;
    std::string err;
    hxsvc_args a;
};

Parsed parse(bool start, std::vector<std::string> words)
{
    std::vector<char *> argv;
    std::string cmd = start ? "hxsvcstart" : "hxsvcstop";
    words.insert(words.begin(), cmd);
    for (auto &w : words)
        argv.push_back(w.data());
    char *buf = nullptr;
    size_t len = 0;
    FILE *err = open_memstream(&buf, &len);
    Parsed p{};
    p.rc = start ? hxsvcstart_parse(cmd.c_str(), int(argv.size()), argv.data(), &p.a, err)
                 : hxsvcstop_parse(cmd.c_str(), int(argv.size()), argv.data(), &p.a, err);
    fclose(err);
    p.err.assign(buf, len);
    free(buf);
    return p;
}

TEST(HxsvcParse, RefusalsCarryTheirMessages)
{
    struct Row {
        bool start;
        std::vector<std::string> words;
        int rc;
        std::string err;
    } rows[] = {
        {true, {"-r", "3x", "s", "c"}, HXSVC_USAGE_ERROR, "Illegal service restart parameter \"3x\" encountered\n"},
        {true, {"-r", "", "s", "c"}, HXSVC_USAGE_ERROR, "Illegal service restart parameter \"\" encountered\n"},
        {true, {"-r", "-1", "s", "c"}, HXSVC_USAGE_ERROR, "Illegal service restart parameter \"-1\" encountered\n"},
        {true, {"-r", "99999999999", "s", "c"}, HXSVC_USAGE_ERROR,
         "Illegal service restart parameter \"99999999999\" encountered\n"},
        {true, {"-r", "2", "-R", "s", "c"}, HXSVC_USAGE_ERROR, "hxsvcstart: Duplicate option R specified.\n"},
        {true, {"-R", "-r2", "s", "c"}, HXSVC_USAGE_ERROR, "hxsvcstart: Duplicate option r specified.\n"},
        {true, {"-RR", "s", "c"}, HXSVC_USAGE_ERROR, "hxsvcstart: Duplicate option R specified.\n"},
        {true, {"-m", "-m", "s", "c"}, HXSVC_QUIET_ERROR, ""},
        {true, {"-vv", "s", "c"}, HXSVC_USAGE_ERROR, ""},
        {true, {"-x", "s", "c"}, HXSVC_USAGE_ERROR, "Unrecognized option: - x\n"},
        {true, {"-r"}, HXSVC_USAGE_ERROR, "Option -r requires an argument\n"},
        {true, {"s"}, HXSVC_USAGE_ERROR, ""},
        {true, {"s", "c", "extra"}, HXSVC_USAGE_ERROR, ""},
        {true, {"s", std::string(HXSVC_COMMAND_MAX + 1, 'x')}, HXSVC_USAGE_ERROR, ""},
        {false, {"-v", "-v", "s"}, HXSVC_USAGE_ERROR, ""},
        {false, {"-m", "s"}, HXSVC_USAGE_ERROR, "Unrecognized option: - m\n"},
        {false, {}, HXSVC_USAGE_ERROR, ""},
        {false, {"a", "b"}, HXSVC_USAGE_ERROR, ""},
    };
    for (const Row &r : rows) {
        Parsed p = parse(r.start, r.words);
        std::string what = (r.start ? "start" : "stop") + std::string(" ") + std::to_string(r.words.size());
        for (const auto &w : r.words)
            what += " [" + w.substr(0, 20) + "]";
        EXPECT_EQ(r.rc, p.rc) << what;
        EXPECT_EQ(r.err, p.err) << what;
    }
}

TEST(HxsvcParse, AcceptedLinesGiveTheirValues)
{
    Parsed p = parse(true, {"-v", "-m", "-r", "12", "a-very-long-service-name-of-more-than-forty-chars",
                            "sleep 5; -R"});
    ASSERT_EQ(0, p.rc) << p.err;
    EXPECT_TRUE(p.a.verbose);
    EXPECT_TRUE(p.a.member);
    EXPECT_EQ(12, p.a.restart_limit);
    EXPECT_EQ("a-very-long-service-name-of-more-than-fo", p.a.name);
    EXPECT_EQ("sleep 5; -R", p.a.command);
    // The command's own dashes after the name stay its own.
    p = parse(true, {"-R", "s", "-x"});
    ASSERT_EQ(0, p.rc) << p.err;
    EXPECT_EQ(-1, p.a.restart_limit);
    EXPECT_EQ("-x", p.a.command);
    // A command of exactly the longest length is taken whole.
    p = parse(true, {"s", std::string(HXSVC_COMMAND_MAX, 'y')});
    ASSERT_EQ(0, p.rc);
    EXPECT_EQ(size_t(HXSVC_COMMAND_MAX), p.a.command.size());
    p = parse(false, {"-v", "svc"});
    ASSERT_EQ(0, p.rc);
    EXPECT_TRUE(p.a.verbose);
    EXPECT_EQ("svc", p.a.name);
}

std::string text_of(yo *m)
{
    size_t len = 0;
    char *t = yo_serialize(m, &len);
    std::string s = t != nullptr ? t : "";
    hm_free(t);
    yo_delete(&m);
    return s;
}

// The keys of a yo text in order (top-level lines "key:").
std::vector<std::string> keys_of(const std::string &text)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        size_t colon = line.find(':');
        if (!line.empty() && line[0] != ' ' && line[0] != '-' && colon != std::string::npos)
            out.push_back(line.substr(0, colon));
    }
    return out;
}

TEST(HxsvcRequest, RunKeysInOrderWithTheTypeAndPackage)
{
    hxsvc_args a;
    a.name = "s1";
    a.command = "sleep 5";
    a.restart_limit = -1;
    std::string plain = text_of(hxsvc_run_request(a, nullptr));
    EXPECT_EQ((std::vector<std::string>{"op", "service_name", "restart_limit", "command", "service_flags",
                                        "directory", "sdb_type"}),
              keys_of(plain))
        << plain;
    yo *m = yo_unserialize(plain.c_str(), plain.size() + 1);
    ASSERT_NE(nullptr, m);
    EXPECT_STREQ("run", yo_get_string(m, "op"));
    EXPECT_STREQ("-1", yo_get_string(m, "restart_limit"));
    EXPECT_STREQ("2", yo_get_string(m, "sdb_type"));
    EXPECT_STREQ("/", yo_get_string(m, "directory"));
    EXPECT_STREQ("0", yo_get_string(m, "service_flags"));
    yo_delete(&m);

    a.member = true;
    std::string member = text_of(hxsvc_run_request(a, "pkgA"));
    EXPECT_EQ((std::vector<std::string>{"op", "service_name", "restart_limit", "command", "service_flags",
                                        "directory", "sdb_type", "package_name", "env_vars"}),
              keys_of(member))
        << member;
    m = yo_unserialize(member.c_str(), member.size() + 1);
    ASSERT_NE(nullptr, m);
    EXPECT_STREQ("25", yo_get_string(m, "sdb_type"));
    EXPECT_STREQ("pkgA", yo_get_string(m, "package_name"));
    yo *env = yo_map_get(m, "env_vars");
    ASSERT_NE(nullptr, env);
    ASSERT_EQ(1, yo_list_size(env));
    EXPECT_NE(std::string::npos, member.find("HM_PACKAGE=pkgA")) << member;
    yo_delete(&m);

    // -m without a package: no package name (the daemon refuses it).
    std::string bare = text_of(hxsvc_run_request(a, nullptr));
    EXPECT_EQ(std::string::npos, bare.find("package_name")) << bare;
    EXPECT_EQ(std::string::npos, bare.find("env_vars")) << bare;

    std::string halt = text_of(hxsvc_halt_request("s1"));
    EXPECT_EQ((std::vector<std::string>{"op", "service_name"}), keys_of(halt)) << halt;
}

TEST(HxsvcErrors, EachFailureHasItsText)
{
    struct Row {
        int err;
        bool stop;
        std::string text;
    } rows[] = {
        {ENOENT, false, "hxsvcstart: Service name s1 does not exist.\n"},
        {EIO, false, "hxsvcstart: Unable to halt service s1.\n"},
        {EIO, true, "hxsvcstop: Unable to halt service s1.\n"},
        {EEXIST, false, "hxsvcstart: Unable to start service s1 (it is already active)\n"},
        {EEXIST, true, "hxsvcstop: Unable to complete command : " + std::string(strerror(EEXIST)) + "\n"},
        {ENOLINK, true, "hxsvcstop: Connection to the daemon has been broken.\n"},
        {ECOMM, false,
         "hxsvcstart: Unable to connect to daemon: " + std::string(strerror(ECOMM)) +
             "\nhxsvcstart: Use the \"hxnodeup\" command to start the daemon on this node\n"},
        {EINVAL, false, "hxsvcstart: Unable to complete command : " + std::string(strerror(EINVAL)) + "\n"},
        {ECHILD, true, "hxsvcstop: Unable to complete command : " + std::string(strerror(ECHILD)) + "\n"},
    };
    for (const Row &r : rows) {
        char *buf = nullptr;
        size_t len = 0;
        FILE *out = open_memstream(&buf, &len);
        hxsvc_print_error(out, r.stop ? "hxsvcstop" : "hxsvcstart", "s1", r.err, r.stop);
        fclose(out);
        EXPECT_EQ(r.text, std::string(buf, len)) << r.err;
        free(buf);
    }
}

} // namespace
