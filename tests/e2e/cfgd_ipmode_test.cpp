// The IP mode of a node's processes, as every program learns it at start
// (cl_com_ip_mode_check), answered by the node's real configuration
// daemon: without a database from what the host name resolves to, with
// one from its "hostname_address_family", read again when the database
// file changes; one answer per datagram, with no privilege needed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "config/support/cf_cdb_builder.h"
#include "e2e/support/cfgd_datagram.h"
#include "e2e/support/harness.h"
#include "support/text.h"
#include "utils/com/cl_com_init.h"
#include "utils/com/cl_com_msg.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/hm_be.h"
#include "utils/msg/hm_net.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

using namespace std::chrono_literals;
using hmtest::TestCluster;

namespace {

// The mode a program on the node learns, or 100 when the query failed.
int mode_on(TestCluster &c, int node)
{
    return c.run_in_node(node, [] {
        cl_msg_init(1, nullptr);
        hm_ipmode = IPMODE_BOTH;
        if (cl_com_ip_mode_check(nullptr) != 0)
            return 100;
        return hm_ipmode;
    });
}

// Writes the node's database: a cluster whose map has the family given
// (none: no such key).
void write_database(TestCluster &c, int node, const char *family)
{
    const std::string file = c.hmconf(node) + "/hxclconfig";
    const std::string host = c.hostname(node);
    int rc = c.run_in_node(node, [&] {
        unlink(file.c_str());
        yo *map = yo_map_create();
        yo_map_set(map, "cluster_name", yo_string_create("ipm"));
        if (family != nullptr)
            yo_map_set(map, "hostname_address_family", yo_string_create(family));
        size_t len = 0;
        char *text = yo_serialize(map, &len);
        std::string t(text, len);
        free(text);
        yo_delete(&map);
        cdbfx::Builder b(file);
        b.cluster(21, "ipm");
        b.node(host, 1);
        b.text("/cluster_config", t);
        return b.commit() == 0 ? 0 : 1;
    });
    ASSERT_EQ(0, rc);
}

// The node's /etc/hosts without its IPv4 line for name (restore: with it).
void ipv4_name(TestCluster &c, int node, bool present)
{
    const std::string name = c.hostname(node), v4 = c.addr4(node) + " " + name;
    ASSERT_EQ(0, c.run_in_node(node, [&] {
        std::ifstream in("/etc/hosts");
        std::stringstream out;
        std::string line;
        while (std::getline(in, line))
            if (line != v4)
                out << line << "\n";
        if (present)
            out << v4 << "\n";
        in.close();
        std::ofstream("/etc/hosts", std::ios::trunc) << out.str();
        return 0;
    }));
}

TEST(CfgdIpMode, FromTheHostNameOrTheClusterConfiguration)
{
    TestCluster c(1);
    c.set_platform_var(0, "HXCFGD_LOG_LEVEL", "3");
    c.start_cfgd(0);

    // No database: both families, or IPv6 when the host name has IPv6
    // addresses only.
    EXPECT_EQ(IPMODE_BOTH, mode_on(c, 0));
    ipv4_name(c, 0, false);
    EXPECT_EQ(IPMODE_IPV6, mode_on(c, 0));
    ipv4_name(c, 0, true);
    EXPECT_EQ(IPMODE_BOTH, mode_on(c, 0));

    // A database without the key: IPv4; rewriting it changes the next
    // answer.
    write_database(c, 0, nullptr);
    EXPECT_EQ(IPMODE_IPV4, mode_on(c, 0));
    write_database(c, 0, "IPV6");
    EXPECT_EQ(IPMODE_IPV6, mode_on(c, 0));
    write_database(c, 0, "ANY");
    EXPECT_EQ(IPMODE_BOTH, mode_on(c, 0));
    // A text no writer stores: logged, answered with both families.
    write_database(c, 0, "IPV5");
    EXPECT_EQ(IPMODE_BOTH, mode_on(c, 0));
    EXPECT_NE(std::string::npos,
              c.output_of(0, "hxcfgd").find("Invalid hostname_address_family \"IPV5\""));
    write_database(c, 0, "IPV4");
    EXPECT_EQ(IPMODE_IPV4, mode_on(c, 0));

    // Any user may ask; each datagram gets its one answer.
    const std::string host = c.hostname(0);
    int rc = c.run_in_node(0, [&] {
        auto f = hmtest::cfgd_frame(hmtest::cfgd_request(IP_MODE_REQ, 32, host, "nobody"));
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(TestCluster::kCfgPort);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < 2; i++)
            sendto(s, f.data(), f.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        int answers = 0;
        for (;;) {
            pollfd p{s, POLLIN, 0};
            if (poll(&p, 1, answers < 2 ? 5000 : 500) != 1)
                break;
            uint8_t buf[256];
            ssize_t n = recv(s, buf, sizeof buf, 0);
            if (n != 12 + 36 || hm_get_be32(buf + 12 + 4) != IP_MODE_ACK ||
                hm_get_be32(buf + 12 + 32) != IPMODE_IPV4)
                return 10;
            answers++;
        }
        close(s);
        return answers;
    });
    EXPECT_EQ(2, rc);
}

} // namespace
