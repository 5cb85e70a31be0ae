// Virtual-host verification by the real configuration daemon on node 0,
// asked from node 1. VMware is not here: a stand-in hxguestcheck in the
// node's $HMSBIN records its arguments and exits with a chosen status.
// Port 443 is opened by a listener on node 1; node 2 refuses it, and once
// cut off it does not answer at all.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/model/cf_cluster_handle.h"
#include "config/model/cf_cluster_log.h"
#include "config/daemon/cfgd_storage.h"
#include "e2e/support/cfgd_datagram.h"
#include "e2e/support/cfgd_session.h"
#include "e2e/support/harness.h"
#include "e2e/support/node_client.h"
#include "e2e/support/search_fixture.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_search.h"
#include "support/text.h"
#include "utils/com/cl_com_msg.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

using hmtest::TestCluster;
using hmtest::cfgd_request;
using hmtest::reply_word;
namespace cc = hmtest::cfgd_client;

namespace {

struct Node {
    std::string vmtype, name, uuid, local, vcenter;
    std::vector<std::string> esx;
    bool esx_list = false;
};

std::vector<uint8_t> esx_request(const std::string &host, const Node &n)
{
    yo *m = yo_map_create();
    auto put = [m](const char *k, const std::string &v) {
        if (!v.empty())
            yo_map_set(m, k, yo_string_create(v.c_str()));
    };
    put("vmtype", n.vmtype);
    put("lcl_name", n.name);
    put("uuid", n.uuid);
    put("local_esx_host", n.local);
    put("vcenter_ip_address", n.vcenter);
    if (n.esx_list) {
        yo *l = yo_map_set(m, "esx_ip_address", yo_list_create());
        for (const std::string &h : n.esx)
            yo_list_append(l, yo_string_create(h.c_str()));
    }
    size_t len = 0;
    char *text = yo_serialize(m, &len);
    yo_delete(&m);
    auto b = cfgd_request(ESX_VERIFY_REQ, CFGD_ESX_FIXED, host, "root");
    uint32_t at = uint32_t(b.size());
    hm_put_be32(&b[32], uint32_t(strlen(text)));
    hm_put_be32(&b[36], at);
    b.insert(b.end(), text, text + strlen(text) + 1);
    hm_free(text);
    return b;
}

std::string read_file(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST(CfgdEsx, GuestcheckAndPort443)
{
    TestCluster c(3);
    const std::string sbin = c.node_dir(0) + "/sbin";
    ASSERT_EQ(mkdir(sbin.c_str(), 0755), 0);
    c.set_platform_var(0, "HMSBIN", sbin);
    c.set_platform_var(0, "HXCFGD_TEST_ESX_CONNECT_MS", "3000");
    c.set_platform_var(0, "HXCFGD_LOG_LEVEL", "4");
    c.write_peerallow(0, {{c.hostname(1), "root"}});
    c.start_cfgd(0);
    const char *bin = getenv("HM_TEST_BIN_DIR");
    c.spawn(1, {std::string(bin ? bin : ".") + "/tests/inetd_stub", "--tcp", "443", "--", "/bin/true"},
            "https");
    const std::string h1 = c.hostname(1), to = c.addr4(0);
    const std::string n1 = c.addr4(1), n2 = c.addr4(2);
    auto verdict = [&](const Node &n) -> long {
        auto r = cc::ask_from(c, 1, to, esx_request(h1, n), 30000);
        if (r.size() != CFGD_ESX_REPLY_LEN || reply_word(r, 4) != ESX_VERIFY_ACK)
            return -1;
        return long(reply_word(r, 40));
    };
    auto log = [&] { return c.output_of(0, "hxcfgd"); };

    // Without hxguestcheck a VMware node is never verified.
    EXPECT_EQ(verdict({"vmware", "n0", "uuid-1", "esx9", "", {}, false}), 255) << log();
    EXPECT_EQ(hmtest::count_of(log(), "virtual-host verification is not supported on this platform (no hxguestcheck)"), 1u);

    {
        std::ofstream f(sbin + "/hxguestcheck");
        f << "#!/bin/sh\n"
             "d=$(dirname \"$0\")\n"
             "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$d/argv\"\n"
             "echo -- >> \"$d/argv\"\n"
             "exit $(cat \"$d/exit\" 2>/dev/null || echo 0)\n";
    }
    chmod((sbin + "/hxguestcheck").c_str(), 0755);

    // With a vCenter: only the check against it, no connection.
    EXPECT_EQ(verdict({"vmware", "n0", "uuid 1; rm -rf /", "esx9", "vc.example", {"203.0.113.9"}, true}), 0);
    EXPECT_EQ(read_file(sbin + "/argv"), "-H\nvc.example\n-n\nuuid 1; rm -rf /\n--\n");
    // The library writes the length with the NUL counted: taken alike.
    auto counted = esx_request(h1, {"vmware", "n0", "uuid-c", "esx9", "vc2", {}, false});
    hm_put_be32(&counted[32], reply_word(counted, 32) + 1);
    auto rc = cc::ask_from(c, 1, to, counted);
    ASSERT_EQ(rc.size(), size_t(CFGD_ESX_REPLY_LEN)) << log();
    EXPECT_EQ(reply_word(rc, 40), 0u);
    EXPECT_EQ(hmtest::count_of(read_file(sbin + "/argv"), "vc2\n-n\nuuid-c\n"), 1u);
    EXPECT_EQ(hmtest::count_of(log(), "Failed to connect to Host"), 0u);

    // Without: the local ESX host is checked and skipped in the list; node 1
    // listens, node 2 refuses: both reached.
    unlink((sbin + "/argv").c_str());
    EXPECT_EQ(verdict({"vmware", "n0", "uuid-2", n1, "", {n1, n2}, true}), 0) << log();
    EXPECT_EQ(read_file(sbin + "/argv"), "-H\n" + n1 + "\n-n\nuuid-2\n--\n");

    // The check's exit status is the low half of the verdict.
    { std::ofstream(sbin + "/exit") << "3\n"; }
    EXPECT_EQ(verdict({"vmware", "n0", "uuid-3", "esx9", "", {}, true}), 3);
    EXPECT_EQ(hmtest::count_of(log(), "hxguestcheck failed on node n0 . exit value 3."), 1u);
    unlink((sbin + "/exit").c_str());

    // Another type: the vCenter alone is probed; a name that does not resolve.
    EXPECT_EQ(verdict({"kvm", "n0", "", "", n2, {}, false}), 0);
    long v = verdict({"kvm", "n0", "", "", "", {"no-such-host.invalid"}, true});
    EXPECT_NE(v >> 16, 0) << log();
    EXPECT_EQ(hmtest::count_of(log(), "Unable to resolve the ESX/VCENTER IP address no-such-host.invalid."), 1u);
    // No vmtype: 0 without any check.
    EXPECT_EQ(verdict({"", "n0", "", "", "", {"no-such-host.invalid"}, true}), 0);

    // A cut host: its error, within the connection bound.
    c.cut(2);
    auto t0 = std::chrono::steady_clock::now();
    v = verdict({"kvm", "n0", "", "", "", {n1, n2}, true});
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_NE(v >> 16, 0) << log();
    EXPECT_EQ(v & 0xFFFF, 0);
    EXPECT_LT(ms, 15000);
    c.heal(2);

    // A text that runs past the message: 22, nothing run.
    unlink((sbin + "/argv").c_str());
    auto bad = esx_request(h1, {"vmware", "n0", "u", "esx9", "vc", {}, false});
    hm_put_be32(&bad[32], uint32_t(bad.size()));
    auto r = cc::ask_from(c, 1, to, bad);
    EXPECT_EQ(cc::ack_error(r, ESX_VERIFY_REQ), 22);
    EXPECT_EQ(access((sbin + "/argv").c_str(), F_OK), -1);
    EXPECT_EQ(hmtest::count_of(log(), "config message corrupt: String overflows data region."), 1u);
}

// The library's host check against the real daemon: the verdict comes
// back from the stand-in hxguestcheck's exit status.
TEST(CfgdEsx, LibraryHostCheckGetsTheVerdict)
{
    TestCluster c(2);
    const std::string sbin = c.node_dir(0) + "/sbin";
    ASSERT_EQ(mkdir(sbin.c_str(), 0755), 0);
    {
        std::ofstream f(sbin + "/hxguestcheck");
        f << "#!/bin/sh\n"
             "d=$(dirname \"$0\")\n"
             "echo \"$2 $4\" >> \"$d/argv\"\n"
             "exit $(cat \"$d/exit\")\n";
    }
    chmod((sbin + "/hxguestcheck").c_str(), 0755);
    c.set_platform_var(0, "HMSBIN", sbin);
    hmtest::start_node_cfgd(c, 0);
    const std::string node0 = c.hostname(0);
    for (int status : {0, 3}) {
        SCOPED_TRACE(status);
        { std::ofstream(sbin + "/exit") << status << "\n"; }
        std::string got = hmtest::run_command_client(c, 1, "esx_check", 0, [&] {
            yo *details = yo_map_create();
            yo_map_set(details, "vmtype", yo_string_create("vmware"));
            yo_map_set(details, "uuid", yo_string_create("4211-abcd"));
            yo_map_set(details, "vcenter_ip_address", yo_string_create("vc.example"));
            char *names[] = {const_cast<char *>(node0.c_str())};
            cl_com_search(0, names, 1, nullptr, 0, nullptr);
            cl_com_handle *nh = cl_com_open_node(nullptr, node0.c_str(), nullptr, nullptr);
            int verdict = -1;
            int rc = nh != nullptr ? cf_verify_esx_details_on_node(nh, details, &verdict, nullptr) : -9;
            if (nh != nullptr)
                cl_com_close_node(nh);
            yo_delete(&details);
            return "rc=" + std::to_string(rc) + " verdict=" + std::to_string(verdict);
        });
        EXPECT_EQ(got, status == 0 ? "rc=0 verdict=0" : "rc=-1 verdict=3") << c.output_of(0, "cfgd");
    }
    EXPECT_EQ(read_file(sbin + "/argv"), "vc.example 4211-abcd\nvc.example 4211-abcd\n");
}

} // namespace
