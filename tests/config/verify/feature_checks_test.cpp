// Version, feature and quorum predicates on records alone: release and
// message-version questions, the root-disk exclusion list, smart quorum
// with its texts, the security reply reader, the single-descriptor copy
// size, the reservation key, the subnets a package's nodes reach, and the
// prerequisite scan's refusal of feature words that are not plain.
#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cmdutils/cf_pkg_lookups.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/support/cf_fixture.h"
#include "config/verify/cf_verify.h"
#include "utils/com/cl_com_msg.h"
#include "utils/core/hm_be.h"
#include "utils/support/log_capture.h"
#include "utils/core/yo.h"

namespace {

cl *with_releases(const std::vector<const char *> &releases)
{
    cl *c = fx::new_cluster(5, "v");
    uint32_t id = 1;
    for (const char *r : releases) {
        cf_node *n = fx::add_node(c, id, ("n" + std::to_string(id)).c_str());
        snprintf(n->hm_version, sizeof n->hm_version, "%s", r);
        n->config_message_version = 33;
        id++;
    }
    return c;
}

TEST(Releases, OldestLatestAndTheVerificationFloor)
{
    struct Row {
        std::vector<const char *> releases;
        const char *oldest;
        const char *latest; // null: none
        int verification;
    } rows[] = {
        {{"A.12.10.00", "A.11.20.20"}, "A.11.20.20", "A.12.10.00", 0},
        {{"A.12.10.00", ""}, "", "A.12.10.00", 0},
        {{}, "A.9999", nullptr, 0},
        {{"A.11.20.10", "A.12.20.00"}, "A.11.20.10", "A.12.20.00", -1},
        {{""}, "", nullptr, 0},
    };
    for (auto &r : rows) {
        cl *c = with_releases(r.releases);
        SCOPED_TRACE(r.oldest);
        EXPECT_STREQ(cf_get_oldest_hm_version(c), r.oldest);
        if (r.latest == nullptr)
            EXPECT_EQ(cf_get_latest_hm_version(c), nullptr);
        else
            EXPECT_STREQ(cf_get_latest_hm_version(c), r.latest);
        EXPECT_EQ(cf_check_cluster_verification_version_on_nodes(c), r.verification);
        fx::free_cluster(c);
    }
}

TEST(Releases, MessageVersionAndRootDiskExclusions)
{
    cl *c = with_releases({"A.12.20.00", "A.12.10.00", ""});
    EXPECT_EQ(cf_verify_config_message_version(c, 33), 0);
    EXPECT_EQ(cf_verify_config_message_version(c, 34), 1);
    cf_lookup_node(c, 2)->config_message_version = 20;
    EXPECT_EQ(cf_verify_config_message_version(c, 21), 1);
    EXPECT_EQ(cf_verify_config_message_version(c, 20), 0);

    cf_verify_root_disk_hm_version(c);
    cf_verify_root_disk_hm_version(c); // a second pass names nobody twice
    yo *list = yo_get_yo(c->cluster_config, "root_disk_monitor_exclude_nodes");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(yo_list_size(list), 2);
    EXPECT_EQ(yo_list_find_by_value(list, "name", "n2") != nullptr, true);
    EXPECT_EQ(yo_list_find_by_value(list, "name", "n3") != nullptr, true);
    EXPECT_EQ(yo_list_find_by_value(list, "name", "n1"), nullptr);
    fx::free_cluster(c);
}

TEST(SmartQuorum, ArbitrationWaitAndSites)
{
    const std::string range = "Specify a value in (3000000, 300000000) range.\n";
    const std::string mandatory =
        "QS_ARBITRATION_WAIT is a mandatory parameter to enable the QS_SMART_QUORUM feature.\n" + range;
    const std::string zero = "QS_ARBITRATION_WAIT is a mandatory parameter with non-zero value to enable the\n"
                             "QS_SMART_QUORUM feature. " + range;
    const std::string low = "QS_ARBITRATION_WAIT does not have a minimum required value to enable the\n"
                            "QS_SMART_QUORUM feature. " + range;
    const std::string sites = "To enable the smart quorum feature for a cluster with more than two nodes,\nit is "
                              "mandatory that the cluster should be site aware. Configure sites\nand re-apply the "
                              "configuration. \n";
    struct Row {
        const char *smart;
        const char *wait; // null: absent
        int nodes;
        bool with_sites;
        int rc;
        std::string text;
    } rows[] = {
        {"true", "3", 2, false, 0, ""},
        {"true", "300", 2, false, 0, ""},
        {"true", "2", 2, false, -1, low},
        {"true", "301", 2, false, -1, "Out-of-range QS_ARBITRATION_WAIT value 301000000 \n" + range},
        {"true", "5000", 2, false, -1, "Out-of-range QS_ARBITRATION_WAIT value 5000000000 \n" + range},
        {"true", "99999999999999999999", 2, false, -1, "Out-of-range QS_ARBITRATION_WAIT value 99999999999999999999 \n" + range},
        {"true", "0", 2, false, -1, zero},
        {"true", nullptr, 2, false, -1, mandatory},
        {"true", "30", 3, false, -1, sites},
        {"true", "30", 3, true, 0, ""},
        {"false", nullptr, 3, false, 0, ""},
        {"TRUE", nullptr, 3, false, 0, ""},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(std::string(r.smart) + " " + (r.wait ? r.wait : "-") + " " + std::to_string(r.nodes));
        cl *c = fx::new_cluster(5, "q");
        for (int i = 1; i <= r.nodes; i++)
            fx::add_node(c, uint32_t(i), ("n" + std::to_string(i)).c_str());
        c->cluster_config = yo_map_create();
        yo_set_string(c->cluster_config, "smart_quorum", r.smart);
        if (r.wait != nullptr)
            yo_set_string(c->cluster_config, "quorum_arbitration_time", r.wait);
        if (r.with_sites)
            yo_set_string(c->cluster_config, "sites/-/id", "1");
        hmtest::LogCapture log;
        errno = 0;
        EXPECT_EQ(cf_private_check_smart_quorum(c, c->cluster_config, nullptr), r.rc);
        if (r.rc != 0) {
            EXPECT_EQ(errno, EINVAL);
            EXPECT_EQ(log.count(r.text), 1) << r.text;
        }
        fx::free_cluster(c);
    }
}

std::vector<uint8_t> security_reply(uint32_t status, uint32_t off, uint32_t n, const std::string &text)
{
    std::vector<uint8_t> b(CF_SECURITY_REPLY_FIXED + text.size());
    hm_put_be32(b.data() + 4, SECURITY_VERSION_CONFIG_ACK);
    hm_put_be32(b.data() + 32, status);
    hm_put_be32(b.data() + 36, off);
    hm_put_be32(b.data() + 40, n);
    memcpy(b.data() + CF_SECURITY_REPLY_FIXED, text.data(), text.size());
    return b;
}

TEST(SecurityReply, TextMustLieInsideTheReply)
{
    struct Row {
        const char *what;
        std::vector<uint8_t> bytes;
        int rc;
        const char *version;
    } rows[] = {
        {"the daemon's answer", security_reply(0, 44, 7, "A.3.0.0"), 0, "A.3.0.0"},
        {"a refusing status has no text", security_reply(5, 0, 0, ""), 0, ""},
        {"length past the end", security_reply(0, 44, 8, "A.3.0.0"), -1, ""},
        {"offset past the end", security_reply(0, 52, 1, "A.3.0.0"), -1, ""},
        {"offset inside the fixed part", security_reply(0, 40, 4, "A.3."), -1, ""},
        {"a text as long as a release text", security_reply(0, 44, 40, std::string(40, '1')), -1, ""},
        {"shorter than the fixed part", std::vector<uint8_t>(43), -1, ""},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        cf_security_version_reply out{};
        errno = 0;
        EXPECT_EQ(cf_security_version_reply_decode(r.bytes.data(), r.bytes.size(), &out), r.rc);
        if (r.rc == 0)
            EXPECT_STREQ(out.version, r.version);
        else
            EXPECT_EQ(errno, EPROTO);
    }
}

TEST(Descriptors, CopySizeKeyAndFeatureWords)
{
    // One descriptor at 44 and no names: up to the end.
    std::vector<uint8_t> b(200);
    hm_put_be32(b.data() + 32, 44);
    EXPECT_EQ(cf_get_diskd_copy_size(b.data(), 200), 156u);
    // Names behind the descriptor: up to the nearer one.
    hm_put_be32(b.data() + 8, 120);
    hm_put_be32(b.data() + 16, 140);
    EXPECT_EQ(cf_get_vgd_copy_size(b.data(), 200), 76u);
    hm_put_be32(b.data() + 8, 20); // host name before it, user name behind
    EXPECT_EQ(cf_get_diskd_copy_size(b.data(), 200), 96u);
    hm_put_be32(b.data() + 16, 24);
    EXPECT_EQ(cf_get_diskd_copy_size(b.data(), 200), 156u);
    EXPECT_EQ(cf_get_diskd_copy_size(b.data(), 10), 0u);

    uint32_t key = cf_construct_node_pr_key(5, 3);
    EXPECT_EQ(key >> 16, 5u);
    EXPECT_EQ(key & 0xffff, 3u);

    // Words that could change the scan's command never reach a node.
    cl *c = with_releases({"A.12.20.00"});
    for (const char *bad : {"site_name; rm", "SITE", "a b", "$(id)", ""}) {
        SCOPED_TRACE(bad);
        const char *words[] = {"ok_word", bad, nullptr};
        errno = 0;
        EXPECT_EQ(cf_verify_features(c, words, nullptr), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    fx::free_cluster(c);
}

TEST(PackageSubnets, EveryPackageNodeReachesOneOfTheSubnets)
{
    cl *c = fx::new_cluster(5, "s");
    fx::add_node(c, 1, "n1");
    fx::add_node(c, 2, "n2");
    auto *s = cf_append<cf_sub_net>(c->sub_nets);
    s->subnet = 0x0a000100; // 10.0.1.0
    cf_append<cf_netd>(s->members)->node_id = 1;
    pkg *p = fx::add_pkg(c, 1, "p");
    fx::add_pkg_node(p, 1, 1);
    fx::add_pkg_node(p, 2, 2);
    EXPECT_EQ(cf_verify_pkg_node_has_subnet(c, p, nullptr), 0); // no subnets: nothing to reach
    cf_append<cf_p_subnet>(p->subnets)->subnet.subnet = htonl(0x0a000100);
    hmtest::LogCapture log;
    EXPECT_EQ(cf_verify_pkg_node_has_subnet(c, p, nullptr), -1);
    EXPECT_EQ(log.count("Error: Node n2 does not have access to any of the subnets for package p.\n"), 1);
    EXPECT_EQ(log.count("Node n1 does not"), 0);
    cf_append<cf_netd>(s->members)->node_id = 2;
    EXPECT_EQ(cf_verify_pkg_node_has_subnet(c, p, nullptr), 0);

    EXPECT_EQ(cf_verify_subnet_configured_on_node(p, s, nullptr), 0);
    pkg *other = fx::add_pkg(c, 2, "o");
    fx::add_pkg_node(other, 3, 1);
    EXPECT_EQ(cf_verify_subnet_configured_on_node(other, s, nullptr), -1);
    auto *empty = cf_append<cf_sub_net>(c->sub_nets);
    EXPECT_EQ(cf_verify_subnet_configured_on_node(other, empty, nullptr), 0);
    // An IPv6 subnet answers the same way from its own members.
    auto *s6 = cf_append<cf_sub_net6>(c->sub_net6s);
    EXPECT_EQ(cf_verify_subnet6_configured_on_node(other, s6, nullptr), 0);
    cf_append<cf_netd>(s6->members)->node_id = 1;
    EXPECT_EQ(cf_verify_subnet6_configured_on_node(other, s6, nullptr), -1);
    EXPECT_EQ(cf_verify_subnet6_configured_on_node(p, s6, nullptr), 0);
    fx::free_cluster(c);
}

} // namespace
