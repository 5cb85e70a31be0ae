// Discovery on records and replies alone: the readers of the release and
// service replies (short, outside, cut texts, odd numbers), the release
// gate, the numbering of Windows services and a new package service, the
// record orderings, the record predicates, and the argument checks of
// cf_get_cluster that come before any node is contacted.
#include "config/discovery/cf_discovery.h"

#include <arpa/inet.h>
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "config/model/cf_cache.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/support/cf_fixture.h"
#include "utils/com/cl_com_msg.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/support/log_capture.h"
#include "utils/core/yo.h"

namespace {

std::vector<uint8_t> release_reply(const std::string &os, float f, size_t len = CF_RELEASE_MSG_FIXED)
{
    std::vector<uint8_t> b(len < CF_RELEASE_MSG_FIXED ? CF_RELEASE_MSG_FIXED : len);
    hm_put_be32(b.data() + 4, RELEASE_ACK);
    memcpy(b.data() + 32, os.data(), os.size() < 40 ? os.size() : 40);
    uint32_t bits;
    memcpy(&bits, &f, sizeof bits);
    hm_put_be32(b.data() + 72, bits);
    b.resize(len);
    return b;
}

TEST(ReleaseReply, ReadWithinItsLength)
{
    struct Row {
        const char *what;
        std::vector<uint8_t> bytes;
        int rc;
        const char *os;
        float release;
    } rows[] = {
        {"a plain reply", release_reply("Linux 6.1.0", 12.2f), 0, "Linux 6.1.0", 12.2f},
        {"empty text and no number", release_reply("", 0.0f), 0, "", 0.0f},
        {"a text filling its field is cut at 39", release_reply(std::string(40, 'x'), 11.2f), 0,
         "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", 11.2f},
        {"one byte short", release_reply("Linux", 12.2f, CF_RELEASE_MSG_FIXED - 1), -1, "", 0},
        {"no number at all", release_reply("Linux", NAN), -1, "", 0},
        {"a number no release has", release_reply("Linux", 1e30f), -1, "", 0},
        {"a negative number", release_reply("Linux", -1.0f), -1, "", 0},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        cf_release_reply out{};
        errno = 0;
        EXPECT_EQ(cf_release_reply_decode(r.bytes.data(), r.bytes.size(), &out), r.rc);
        if (r.rc != 0) {
            EXPECT_EQ(errno, EPROTO);
            continue;
        }
        EXPECT_STREQ(out.os_release, r.os);
        EXPECT_EQ(out.release, r.release);
    }
}

TEST(ReleaseGate, KnownReleasesMustShareLetterAndFirstNumber)
{
    struct Row {
        const char *release;
        int rc;
    } rows[] = {{"A.12.00.00", 0}, {"A.12.20.00", 0}, {"A.12.99.99", 0}, {"", 0}, {"A.11.20.00", -1}, {"B.12.20.00", -1}};
    for (auto &r : rows) {
        SCOPED_TRACE(r.release);
        cl *c = fx::new_cluster(3, "c");
        snprintf(fx::add_node(c, 1, "a")->hm_version, 40, "%s", "A.12.20.00");
        snprintf(fx::add_node(c, 2, "b")->hm_version, 40, "%s", r.release);
        hmtest::LogCapture log;
        errno = 0;
        EXPECT_EQ(cf_private_verify_hm_release_info(c, nullptr, nullptr), r.rc);
        EXPECT_EQ(cf_private_check_ru(c, nullptr), r.rc);
        std::string text = std::string("This node is at revision A.12.20.00 of Hexmoor, node b is at ") + r.release +
                           ".\nUnable to make configuration changes or execute cluster verification when a node in "
                           "the cluster is at a different revision.\n";
        // Only the verification says why; the rolling-upgrade test is silent.
        EXPECT_EQ(log.count(text), r.rc == 0 ? 0 : 1);
        if (r.rc != 0) {
            EXPECT_EQ(errno, EINVAL);
        }
        fx::free_cluster(c);
    }
}

std::vector<uint8_t> service_reply(uint32_t off, uint32_t count, const std::vector<cf_service_entry> &e,
                                   size_t extra = 0)
{
    std::vector<uint8_t> b(CF_SERVICE_MSG_FIXED + e.size() * CF_SERVICE_ENTRY_LEN + extra);
    hm_put_be32(b.data() + 4, SERVICE_QUERY_ACK);
    hm_put_be32(b.data() + 32, off);
    hm_put_be32(b.data() + 36, count);
    for (size_t i = 0; i < e.size(); i++) {
        uint8_t *at = b.data() + CF_SERVICE_MSG_FIXED + i * CF_SERVICE_ENTRY_LEN;
        hm_put_be32(at, e[i].node_id);
        memcpy(at + 8, e[i].name, 40);
        hm_put_be32(at + 48, e[i].value);
    }
    return b;
}

cf_service_entry entry(uint32_t node, const char *name, uint32_t value)
{
    cf_service_entry e{};
    e.node_id = node;
    snprintf(e.name, sizeof e.name, "%s", name);
    e.value = value;
    return e;
}

TEST(ServiceReply, EntriesMustLieInsideTheReply)
{
    auto two = std::vector<cf_service_entry>{entry(1, "web", 7), entry(1, "db", 9)};
    cf_service_entry full = entry(1, "", 1);
    memset(full.name, 'n', sizeof full.name); // no NUL in the field
    struct Row {
        const char *what;
        std::vector<uint8_t> bytes;
        int expect;
        int rc;
        int count;
    } rows[] = {
        {"two entries, own count", service_reply(40, 2, two), -1, 0, 2},
        {"two entries, as many as were asked for", service_reply(40, 2, two), 2, 0, 2},
        {"fewer than were asked for", service_reply(40, 2, two), 3, -1, 0},
        {"count past the reply", service_reply(40, 3, two), -1, -1, 0},
        {"offset inside the header", service_reply(8, 1, two), -1, -1, 0},
        {"offset past the end", service_reply(0xfffffff0u, 1, two), -1, -1, 0},
        {"count over the cap", service_reply(40, CF_SERVICE_ENTRIES_MAX + 1, two), -1, -1, 0},
        {"no entries", service_reply(0, 0, {}), -1, 0, 0},
        {"a name filling its field", service_reply(40, 1, {full}), -1, 0, 1},
        {"shorter than the fixed part", std::vector<uint8_t>(39), -1, -1, 0},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        cf_service_entry *out = nullptr;
        int count = -1;
        errno = 0;
        EXPECT_EQ(cf_service_reply_decode(r.bytes.data(), r.bytes.size(), r.expect, &out, &count), r.rc);
        EXPECT_EQ(count, r.count);
        if (r.rc != 0) {
            EXPECT_EQ(errno, EPROTO);
            EXPECT_EQ(out, nullptr);
            continue;
        }
        if (std::string(r.what) == "a name filling its field") {
            EXPECT_EQ(strlen(out[0].name), 39u);
        }
        if (count == 2) {
            EXPECT_STREQ(out[1].name, "db");
            EXPECT_EQ(out[1].value, 9u);
        }
        hm_free(out);
    }
}

TEST(ServiceReply, RequestReadsBackAsItsReply)
{
    ASSERT_EQ(cf_msg_init(nullptr), 0);
    cf_service_entry sent[] = {entry(4, "web", 0), entry(4, "Spooler", 0)};
    uint32_t len = 0;
    uint8_t *m = cf_build_service_req(sent, 2, &len);
    EXPECT_EQ(len, CF_SERVICE_MSG_FIXED + uint32_t(cf_local_hdr_length) + 2 * CF_SERVICE_ENTRY_LEN);
    EXPECT_EQ(hm_get_be32(m + 4), uint32_t(SERVICE_QUERY_REQ));
    EXPECT_EQ(hm_get_be32(m + 32), CF_SERVICE_MSG_FIXED + uint32_t(cf_local_hdr_length));
    cf_service_entry *out = nullptr;
    int count = 0;
    ASSERT_EQ(cf_service_reply_decode(m, len, 2, &out, &count), 0);
    EXPECT_EQ(out[0].node_id, 4u);
    EXPECT_STREQ(out[1].name, "Spooler");
    hm_free(out);
    hm_free(m);
}

TEST(Services, NumberedAcrossNodesAndRestrictedNamesRefused)
{
    EXPECT_EQ(is_restricted_service("Spooler"), 1);
    EXPECT_EQ(is_restricted_service("spooler"), 0);
    cl *c = fx::new_cluster(3, "c");
    auto add = [](cf_node *n, const char *name) {
        auto *s = cf_append<cf_node_service>(n->services);
        snprintf(s->name, sizeof s->name, "%s", name);
        return s;
    };
    cf_node *a = fx::add_node(c, 1, "a"), *b = fx::add_node(c, 2, "b");
    add(a, "web");
    add(a, "db");
    add(b, "db");
    add(b, "mail");
    ASSERT_EQ(cf_private_evaluate_service_config(c, nullptr), 0);
    EXPECT_EQ(cf_lookup_service(a, "web")->id, 1u);
    EXPECT_EQ(cf_lookup_service(a, "db")->id, 2u);
    EXPECT_EQ(cf_lookup_service(b, "db")->id, 2u);
    EXPECT_EQ(cf_lookup_service(b, "mail")->id, 3u);
    ASSERT_EQ(c->services.count, 3);
    auto *db = cf_find<cf_cl_service>(c->services, [](cf_cl_service *s) { return strcmp(s->name, "db") == 0; });
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->id, 2u);
    EXPECT_EQ(db->nodeds.count, 2);

    // A restricted name and a name twice on one node are both reported.
    add(a, "Browser");
    add(b, "mail");
    hmtest::LogCapture log;
    errno = 0;
    EXPECT_EQ(cf_private_evaluate_service_config(c, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(log.count("Service Browser cannot be placed in a package\n"), 1);
    EXPECT_EQ(log.count("Service mail is configured more than once on node b\n"), 1);
    fx::free_cluster(c);
}

TEST(Services, NewPackageServiceTakesTheLowestFreeIdAndAFreeName)
{
    struct Row {
        const char *what;
        std::vector<uint32_t> ids;       // of the package
        const char *other;               // a service name of another package
        const char *cached;              // a service of the cached copy of the package
        uint32_t id;
        const char *name;
    } rows[] = {
        {"ids 1 and 3", {1, 3}, nullptr, nullptr, 2, "service2"},
        {"another package has service2", {1, 3}, "service2", nullptr, 2, "service1"},
        {"the cached copy has the name itself", {1, 3}, "service2", "service2", 2, "service2"},
        {"no services", {}, nullptr, nullptr, 1, "service1"},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        cl *c = fx::new_cluster(9, "svc");
        pkg *p = fx::add_pkg(c, 1, "p");
        for (uint32_t id : r.ids)
            fx::add_service(p, id, ("s" + std::to_string(id)).c_str());
        if (r.other != nullptr)
            fx::add_service(fx::add_pkg(c, 2, "q"), 7, r.other);
        cl *cached = nullptr;
        if (r.cached != nullptr) {
            cached = fx::new_cluster(9, "svc");
            fx::add_service(fx::add_pkg(cached, 1, "p"), 9, r.cached);
            cl_list_remove(&cls, cached);
            cl_list_enqueue(&cdb_cache, cached);
        }
        EXPECT_EQ(cf_find_next_service(c, p, nullptr), EINVAL);
        cf_p_service *s = nullptr;
        ASSERT_EQ(cf_find_next_service(c, p, &s), 0);
        EXPECT_EQ(ntohl(s->service.service_id), r.id);
        EXPECT_STREQ(s->service.service_name, r.name);
        EXPECT_EQ(ntohl(s->service.halt_timeout), 300u);
        if (cached != nullptr) {
            cl_list_remove(&cdb_cache, cached);
            cl_list_enqueue(&cls, cached);
            fx::free_cluster(cached);
        }
        fx::free_cluster(c);
    }
}

TEST(SortLists, ClustersAndNodesByNameEqualNamesKeepTheirOrder)
{
    cl *b = fx::new_cluster(2, "beta");
    cl *a1 = fx::new_cluster(1, "alpha");
    cl *a2 = fx::new_cluster(3, "alpha");
    for (const char *n : {"n3", "n1", "n2", "n10"})
        fx::add_node(b, 1, n);
    sort_lists(nullptr);
    std::vector<cl *> order;
    for (cl *c : cf_each<cl>(cls))
        order.push_back(c);
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0], a1);
    EXPECT_EQ(order[1], a2);
    EXPECT_EQ(order[2], b);
    std::string names;
    for (cf_node *n : cf_each<cf_node>(b->nodes))
        names += std::string(n->node.node_name) + " ";
    EXPECT_EQ(names, "n1 n10 n2 n3 ");
    for (cl *c : order)
        fx::free_cluster(c);
}

TEST(GetCluster, ArgumentsAndFlagsRefusedBeforeAnyNodeIsContacted)
{
    // No node-access layer runs in this process: a call that passed these
    // checks would fail differently (or stop on the missing layer).
    struct Row {
        const char *what;
        int flags;
        bool have_out;
        const char *text;
        int err;
    } rows[] = {
        {"status with local only", 0x40001, true, "Invalid flags passed to cf_get_cluster(): 0x40001\n", EINVAL},
        {"a reserved bit", 0x1000000, true, "Invalid flags passed to cf_get_cluster(): 0x1000000\n", EINVAL},
        {"no record pointer", 0, false, "Invalid cl passed to cf_get_cluster()\n", EINVAL},
        {"no cluster handle", 0, true, "Invalid cluster handle passed to cf_get_cluster()\n", EINVAL},
        {"no node handle", 0x1, true, "Invalid node handle passed to cf_get_cluster()\n", EINVAL},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        hmtest::LogCapture log;
        cl *c = nullptr;
        errno = 0;
        EXPECT_EQ(cf_get_cluster(nullptr, r.have_out ? &c : nullptr, r.flags, nullptr), -1);
        EXPECT_EQ(errno, r.err);
        EXPECT_EQ(log.count(r.text), 1);
        EXPECT_EQ(c, nullptr);
    }
    // A record pointer that already holds a record is refused too.
    cl *held = fx::new_cluster(1, "held");
    EXPECT_EQ(cf_get_cluster(nullptr, &held, 0, nullptr), -1);
    fx::free_cluster(held);
}

TEST(Predicates, UpNodesSubnetUsersAndExtensions)
{
    cl *c = fx::new_cluster(4, "p");
    cf_node *n1 = fx::add_node(c, 1, "n1");
    fx::add_node(c, 2, "n2");
    pkg *fo = fx::add_pkg(c, 1, "fo");
    fx::add_pkg_node(fo, 1, 1);
    pkg *mn = fx::add_pkg(c, 2, "mn", BCONFIG_PKG_MULTI_NODE);
    fx::add_pkg_node(mn, 1, 1, 0x4);
    fx::add_pkg_node(mn, 2, 2, 0x4);
    fx::add_pkg_node(mn, 9, 3, 0x4); // a node the record no longer has

    // A failover package that is down has no up node; once owned, its owner.
    yo *up = cf_get_list_of_up_nodes_for_package(c, fo, nullptr);
    EXPECT_EQ(yo_list_size(up), 0);
    yo_delete(&up);
    fo->current_owner = 1;
    up = cf_get_list_of_up_nodes_for_package(c, fo, nullptr);
    ASSERT_EQ(yo_list_size(up), 1);
    yo_delete(&up);
    up = cf_get_list_of_up_nodes_for_package(c, mn, nullptr);
    EXPECT_EQ(yo_list_size(up), 2);
    yo_delete(&up);

    // The interface's subnet serves both packages on n1: two lines and 1.
    cf_net *eth0 = fx::add_net(n1, 1, "eth0", "10.9.1.5");
    auto *s = cf_append<cf_p_subnet>(fo->subnets);
    s->subnet.subnet = eth0->net.subnet;
    auto *a = cf_append<cf_p_ip_addr>(mn->ip_addrs);
    a->addr = eth0->net.subnet | htonl(77);
    cf_net *eth1 = fx::add_net(n1, 2, "eth1", "10.9.2.5");
    {
        hmtest::LogCapture log;
        EXPECT_EQ(cf_is_package_subnet(c, n1, eth0, nullptr), 1);
        EXPECT_EQ(log.count("Cannot delete eth0 since subnet 10.9.1.0 is configured in package fo, which is "
                            "configured to run on node n1.\n"),
                  1);
        EXPECT_EQ(log.count("Cannot delete eth0 since subnet 10.9.1.0 is being used in package mn, which is "
                            "configured to run on node n1.\n"),
                  1);
        EXPECT_EQ(cf_is_package_subnet(c, n1, eth1, nullptr), 0);
    }

    EXPECT_EQ(cf_is_swiftel_installed(c, nullptr), 0);
    c->flags |= CF_SWIFTEL_INSTALLED;
    EXPECT_EQ(cf_is_swiftel_installed(c, nullptr), 1);
    EXPECT_EQ(cf_is_dovrak_configured(), 0);
    EXPECT_EQ(cf_is_cfs_pkg_running(c, nullptr), 0);
    pkg *cfs = fx::add_pkg(c, 3, "HM-CFS-pkg");
    EXPECT_EQ(cf_is_cfs_pkg_running(c, nullptr), 1);
    cfs->flags |= CF_PKG_DOWN;
    EXPECT_EQ(cf_is_cfs_pkg_running(c, nullptr), 0);
    fx::free_cluster(c);
}

} // namespace
