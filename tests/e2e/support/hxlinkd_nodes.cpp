#include "e2e/support/hxlinkd_nodes.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "cdb/cl_config.h"
#include "config/model/bconfig_cluster.h"
#include "config/model/cf_cluster.h"
#include "config/model/cf_store.h"
#include "e2e/support/fault_cluster.h"
#include "e2e/support/node_client.h"
#include "e2e/support/status_entry.h"
#include "utils/core/hm_be.h"
#include "utils/core/passthru.h"

namespace hmtest {

std::string hxlinkd_log_path(const TestCluster &c, int i) { return c.logdir(i) + "/hxlinkd.log"; }

bool install_hxlinkd(TestCluster &c, int i, int level)
{
    if (symlink(installed_program("hxlinkd").c_str(), (c.lbin(i) + "/hxlinkd").c_str()) != 0)
        return false;
    c.set_platform_var(i, "HXLINKD_LOG_FILE", hxlinkd_log_path(c, i));
    c.set_platform_var(i, "HXLINKD_LOG_LEVEL", std::to_string(level));
    return true;
}

std::vector<LogLine> log_lines(const std::string &text, size_t from)
{
    std::vector<LogLine> out;
    std::istringstream in(from < text.size() ? text.substr(from) : std::string());
    for (std::string l; std::getline(in, l);)
        out.push_back({log_line_time(l), l});
    // A last line still being written is not a line yet.
    if (!out.empty() && !text.empty() && text.back() != '\n')
        out.pop_back();
    return out;
}

size_t first_line_with(const std::vector<LogLine> &lines, const std::string &what, size_t start)
{
    for (size_t k = start; k < lines.size(); k++)
        if (lines[k].has(what))
            return k;
    return lines.size();
}

long last_line_with(const std::vector<LogLine> &lines, const std::string &what, size_t end)
{
    for (size_t k = std::min(end, lines.size()); k-- > 0;)
        if (lines[k].has(what))
            return long(k);
    return -1;
}

uint32_t net_entry_word(TestCluster &c, int i, uint32_t type, const std::string &key, size_t offset)
{
    std::string raw = read_status_entry(c, i, type, key);
    if (raw.empty() || pt_check_received(raw.data(), raw.size()) != 0)
        return ~0u;
    const auto *g = static_cast<const uint8_t *>(pt_get_global(raw.data()));
    if (g == nullptr || pt_get_global_size(raw.data()) < offset + 4)
        return ~0u;
    return hm_get_be32(g + offset);
}

int commit_applied_change(TestCluster &c, int node, const std::function<int(cl_config_handle *)> &changes,
                          std::chrono::milliseconds limit)
{
    return c.run_in_node(
        node,
        [&] {
            cl_com_handle *self = nullptr;
            if (node_client_start("hxlinkd_nodes", uint32_t(node + 1), &self) == nullptr || self == nullptr)
                return 3;
            cl_config_handle *h = nullptr;
            // A busy cluster refuses the connection or the transaction with
            // EBUSY ("try your request again later"): retry, bounded.
            for (int tries = 0;; tries++) {
                if (cl_config_connect(self, &h, 1, nullptr, nullptr) == 0 &&
                    cl_config_begin_transaction(h, nullptr) == 0)
                    break;
                int err = errno;
                if (h != nullptr)
                    cl_config_disconnect(&h, nullptr);
                if (err != EBUSY || tries >= 40)
                    return 4;
                usleep(250000);
            }
            if (changes(h) != 0 || cdb_add_applied_version_op_to_trans(h, nullptr) != 0) {
                cl_config_abort_transaction(h, nullptr);
                return 5;
            }
            return cl_config_commit_transaction(h, CL_CONFIG_COMMIT_NORMAL, nullptr) == 0 ? 0 : 6;
        },
        limit);
}

int add_polling_target(cl_config_handle *h, const std::string &subnet, const std::string &address)
{
    in_addr s{}, a{};
    if (inet_pton(AF_INET, subnet.c_str(), &s) != 1 || inet_pton(AF_INET, address.c_str(), &a) != 1)
        return -1;
    cf_sub_net sn{};
    sn.subnet = ntohl(s.s_addr);
    cf_polling_target t{};
    t.addr = ntohl(a.s_addr);
    int rc = cf_add_a_cl_polling_target(&sn, &t, h, nullptr);
    cl_config_destroy_object(t.object);
    return rc == 0 ? 0 : -1;
}

int set_network_polling_interval(cl_config_handle *h, uint32_t us)
{
    cl_config_object_set *set = cl_config_lookup(h, "/cluster", 0, nullptr);
    if (set == nullptr)
        return -1;
    cl_config_object *co = cl_config_first_object(set);
    bconfig_cluster v{};
    int rc = -1;
    if (co != nullptr && cl_config_get_value(co) != nullptr &&
        decode_bconfig_cluster(&v, cl_config_get_value(co), size_t(cl_config_get_value_size(co))) != 0) {
        v.network_polling_interval = htonl(us);
        std::vector<unsigned char> value(sizeof v);
        encode_bconfig_cluster(&v, value.data());
        cl_config_set_value(co, value.data(), int(value.size()));
        rc = cl_config_update(h, co, nullptr) == 0 ? 0 : -1;
    }
    cl_config_destroy_object_set(set);
    return rc;
}

} // namespace hmtest
