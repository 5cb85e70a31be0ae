// Membership summary read from a configuration database: cluster id and
// name, nodes in order, heartbeat addresses as text, nodes without
// readable addresses left out, and the find functions.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cdb/cl_config.h"
#include "cdb/clm_cluster.h"
#include "config/support/cdb_file_fixture.h"
#include "utils/support/log_capture.h"

namespace {

void put_be32(std::vector<char> &v, size_t off, uint32_t w)
{
    w = htonl(w);
    memcpy(v.data() + off, &w, 4);
}

std::vector<char> record(size_t size, uint32_t id, size_t name_off, const char *name)
{
    std::vector<char> v(size, 0);
    put_be32(v, 0, id);
    strcpy(v.data() + name_off, name);
    return v;
}

std::vector<char> ip_record(const char *addr, const char *mask, uint32_t flags)
{
    std::vector<char> v(28, 0);
    in_addr a, m;
    inet_pton(AF_INET, addr, &a);
    inet_pton(AF_INET, mask, &m);
    memcpy(v.data() + 4, &a.s_addr, 4);
    memcpy(v.data() + 8, &m.s_addr, 4);
    put_be32(v, 16, flags);
    return v;
}

class Clm : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_EQ(cl_config_connect_create(nullptr, &h, 0, "/nonexistent/hxclconfig", nullptr), 0);
        ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
        add("/cluster", record(256, 77, 12, "alpha"));
        add("/nodes/n1", record(208, 1, 8, "n1"));
        add("/nodes/n1/networks/ip/address/10.0.0.1", ip_record("10.0.0.1", "255.255.255.0", 1));
        add("/nodes/n1/networks/ip/address/192.168.1.5",
            ip_record("192.168.1.5", "255.255.0.0", 2)); // not heartbeat
        add("/nodes/n2", record(208, 2, 8, "n2"));       // no addresses at all
        add("/nodes/n3", record(208, 3, 8, "n3"));
        add("/nodes/n3/networks/ip/address/10.1.2.3", ip_record("10.1.2.3", "255.255.255.128", 1));
        ASSERT_EQ(cl_config_commit_transaction(h, CL_CONFIG_COMMIT_MEMORY, nullptr), 0);
    }
    void TearDown() override
    {
        clm_free_cluster(&c);
        cl_config_disconnect(&h, nullptr);
    }
    void add(const char *path, const std::vector<char> &value)
    {
        cl_config_object *co = cl_config_allocate_object();
        cl_config_set_name(co, path);
        cl_config_set_value(co, value.data(), static_cast<int>(value.size()));
        EXPECT_EQ(cl_config_create(h, co, nullptr), 0) << path;
        cl_config_destroy_object(co);
    }
    static std::vector<std::string> addresses(clm_node *n)
    {
        std::vector<std::string> out;
        for (auto *a = reinterpret_cast<clm_address *>(n->addresses.first); a; a = a->next)
            out.push_back(a->text);
        return out;
    }

    cl_config_handle *h = nullptr;
    clm_cluster *c = nullptr;
};

TEST_F(Clm, NamesAndIdsWithoutAddresses)
{
    ASSERT_EQ(clm_get_cluster_info(h, &c, 0, nullptr), 0);
    EXPECT_EQ(c->id, 77u);
    EXPECT_STREQ(c->name, "alpha");
    ASSERT_EQ(c->nodes.count, 3);
    EXPECT_EQ(clm_find_node_id_by_name(c, "n2"), 2u);
    EXPECT_EQ(clm_find_node_id_by_name(c, "nobody"), 0u);
    EXPECT_STREQ(clm_find_node_name_by_id(c, 3), "n3");
    EXPECT_EQ(clm_find_node_name_by_id(c, 9), nullptr);
    EXPECT_EQ(clm_find_node_by_name(c, "n1"), clm_find_node_by_id(c, 1));
    EXPECT_TRUE(addresses(clm_find_node_by_id(c, 1)).empty());
}

TEST_F(Clm, HeartbeatAddressesAndNodesWithoutThem)
{
    hmtest::LogCapture cap;
    ASSERT_EQ(clm_get_cluster_info(h, &c, CLM_GET_IP_ADDRESSES, nullptr), 0);
    ASSERT_EQ(c->nodes.count, 2);
    EXPECT_EQ(clm_find_node_by_name(c, "n2"), nullptr);
    EXPECT_EQ(cap.count("Unable to look up IP information for node n2"), 1);
    EXPECT_EQ(addresses(clm_find_node_by_name(c, "n1")), std::vector<std::string>{"10.0.0.1/24"});
    EXPECT_EQ(addresses(clm_find_node_by_name(c, "n3")), std::vector<std::string>{"10.1.2.3/25"});
}

TEST_F(Clm, RefusalsLeaveNoSummary)
{
    hmtest::LogCapture cap;
    EXPECT_EQ(clm_get_cluster_info(h, nullptr, 0, nullptr), -1);
    EXPECT_EQ(cap.count("Invalid memory\n"), 1);

    // A cluster record of another size is unreadable, not a crash.
    ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
    cl_config_object_set *s = cl_config_lookup(h, "/cluster", 0, nullptr);
    ASSERT_TRUE(s);
    cl_config_set_value(cl_config_first_object(s), "short", 5);
    ASSERT_EQ(cl_config_update(h, cl_config_first_object(s), nullptr), 0);
    cl_config_destroy_object_set(s);
    ASSERT_EQ(cl_config_commit_transaction(h, CL_CONFIG_COMMIT_MEMORY, nullptr), 0);
    c = reinterpret_cast<clm_cluster *>(1);
    EXPECT_EQ(clm_get_cluster_info(h, &c, 0, nullptr), -1);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(cap.count("Unable to look up cluster information in CDB"), 1);
}

// Without a handle: this node's database file, or the daemon's reader.
TEST(ClmLocal, WithoutAHandle)
{
    fx::LocalDb db;
    auto rec = [](size_t size, uint32_t id, size_t off, const char *name) {
        std::vector<char> v = record(size, id, off, name);
        return std::vector<unsigned char>(v.begin(), v.end());
    };
    db.write({{"/cluster", rec(256, 77, 12, "alpha")}, {"/nodes/n1", rec(208, 1, 8, "n1")},
              {"/nodes/n2", rec(208, 2, 8, "n2")}});
    clm_cluster *c = nullptr;
    ASSERT_EQ(clm_get_cluster_info(nullptr, &c, 0, nullptr), 0);
    EXPECT_STREQ(c->name, "alpha");
    EXPECT_STREQ(clm_find_node_name_by_id(c, 2), "n2");
    clm_free_cluster(&c);

    clm_local_summary_hook = [](clm_cluster **out, int, cl_clogh *) {
        *out = nullptr;
        errno = EIO;
        return -1;
    };
    EXPECT_EQ(clm_get_cluster_info(nullptr, &c, 0, nullptr), -1);
    EXPECT_EQ(errno, EIO);
    clm_local_summary_hook = nullptr;

    db.remove();
    c = reinterpret_cast<clm_cluster *>(1);
    EXPECT_EQ(clm_get_cluster_info(nullptr, &c, 0, nullptr), -1);
    EXPECT_EQ(c, nullptr);
}

} // namespace
