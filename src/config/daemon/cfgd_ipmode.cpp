// The IP mode request (IP_MODE_REQ, op 77, reply op 78): every process of
// this node asks once, by a datagram over the loopback, whether it uses
// IPv4, IPv6 or both. Served without authentication or privilege check,
// one answer per datagram, the datagram session dropped afterwards.
//
//   reply (36 bytes)  0 version 33 | 4 op 78 | 24 5 | 28 33 | 32 mode
//   mode  1 IPv4 only, 2 IPv6 only, 3 both, 4 the local node cannot be
//         opened
//
// The answer comes from the cluster map's "hostname_address_family"
// ("IPV4", "IPV6", "ANY"; a map without it: 1), or, when the node has no
// cluster configuration, from what the local host name resolves to (2
// when it has IPv6 addresses only, else 3). The map is read at the first
// request and again whenever the database file changed (its time, size or
// inode); the daemon's own IP mode follows the answer. The status query
// notices the same file change by itself and renews its reply.
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <string>

#include "cdb/cl_config.h"
#include "config/model/cf_yo_view.h"
#include "config/daemon/cfgd.h"
#include "config/daemon/cfgd_net.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_msg.h"
#include "utils/com/cl_com_search.h"
#include "utils/core/cl_log.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/hm_be.h"
#include "utils/msg/hm_net.h"
#include "utils/core/platform_vars.h"
#include "utils/core/yo.h"

#define MODELOG(cat, lvl, ...) cl_clog(nullptr, (cat), (lvl), 0, __VA_ARGS__)

namespace {

struct file_stamp {
    long sec = 0, nsec = 0;
    off_t size = 0;
    ino_t ino = 0;
    bool operator==(const file_stamp &) const = default;
};

struct ip_mode_state {
    cl_com_handle *node_handle = nullptr;
    yo *current_cluster_yo = nullptr;
    int initial_ip_mode_lookup_done = 0;
    file_stamp stamp;
};
ip_mode_state st;

std::string config_file()
{
    char buf[4096];
    return get_bconfig_filename(buf) == 0 ? std::string(buf) : std::string();
}

file_stamp stamp_of(const std::string &file)
{
    file_stamp f;
    struct stat s;
    if (!file.empty() && stat(file.c_str(), &s) == 0) {
        f.sec = s.st_mtim.tv_sec;
        f.nsec = s.st_mtim.tv_nsec;
        f.size = s.st_size;
        f.ino = s.st_ino;
    }
    return f;
}

// The cluster map of the database file, or null (no file, no map).
yo *read_cluster_yo(const std::string &file)
{
    if (cfgd.cflag)
        return nullptr;
    cl_config_handle *h = nullptr;
    int rc = cl_config_connect_local(&h, file.empty() ? nullptr : file.c_str(), nullptr);
    if (rc != 0 || h == nullptr) {
        MODELOG(CL_LOG_ACTION, 3, "No cluster configuration to read the IP mode from: %s\n",
                strerror(rc > 0 ? rc : (errno ? errno : ENOENT)));
        if (h != nullptr)
            cl_config_disconnect(&h, nullptr);
        return nullptr;
    }
    yo *map = cf_get_cluster_yo(h, nullptr);
    cl_config_disconnect(&h, nullptr);
    return map;
}

void send_mode(cl_session *s, uint32_t mode)
{
    uint8_t r[IP_MODE_REPLY_LEN] = {};
    cfgd_net_reply_header(r, CL_CPROTO_VERSION, IP_MODE_ACK);
    hm_put_be32(r + 32, mode);
    if (cl_session_send(s, r, sizeof r) != 0)
        MODELOG(CL_LOG_EXTERNAL_ERROR, 0,
                "Failed to send reply to HOSTNAME_ADDRESS_FAMILY request");
}

uint32_t choose_mode()
{
    if (st.current_cluster_yo == nullptr) {
        hm_ipmode = IPMODE_BOTH;
        if (hm_is_ipv6only_hostname()) {
            hm_ipmode = IPMODE_IPV6;
            return IPMODE_IPV6;
        }
        return IPMODE_BOTH;
    }
    const char *family = yo_get_string(st.current_cluster_yo, "hostname_address_family");
    if (family == nullptr)
        return IPMODE_IPV4;
    static const struct {
        const char *text;
        int mode;
    } known[] = {{"IPV4", IPMODE_IPV4}, {"IPV6", IPMODE_IPV6}, {"ANY", IPMODE_BOTH}};
    for (const auto &k : known)
        if (strcasecmp(family, k.text) == 0) {
            hm_ipmode = k.mode;
            return uint32_t(k.mode);
        }
    // The configuration's writers never store another text: a file from
    // elsewhere is answered with both families, the daemon's mode kept.
    MODELOG(CL_LOG_EXTERNAL_ERROR, 0,
            "Invalid hostname_address_family \"%s\" in the cluster configuration; answering "
            "both families\n",
            family);
    return IPMODE_BOTH;
}

} // namespace

void handle_ip_mode_req(cl_session *s, void *msg, uint32_t)
{
    uint32_t mode = IP_MODE_NO_NODE;
    const std::string file = config_file();
    const file_stamp now = stamp_of(file);
    bool answered = false;
    if (!st.initial_ip_mode_lookup_done || !(now == st.stamp)) {
        if (st.node_handle == nullptr) {
            cfgd_hxcored_waits bounded; // a silent cluster daemon holds no one
            cl_com_search(CL_COM_SEARCH_LOCAL_NODE_ONLINE, nullptr, 0, nullptr, 0, nullptr);
            st.node_handle = cl_com_open_node(nullptr, nullptr, nullptr, nullptr);
        }
        if (st.node_handle == nullptr) {
            MODELOG(CL_LOG_ACTION, 3, "Unable to open the local node: %s\n",
                    strerror(errno ? errno : ENOENT));
            send_mode(s, mode);
            answered = true;
        } else {
            MODELOG(CL_LOG_ACTION, 3, "Getting data to reply to ip mode req.\n");
            yo_delete(&st.current_cluster_yo);
            st.current_cluster_yo = read_cluster_yo(file);
            st.stamp = now;
            st.initial_ip_mode_lookup_done = 1;
        }
    }
    if (!answered) {
        mode = choose_mode();
        MODELOG(CL_LOG_ACTION, 3, "configd ip mode is %d\n", (int)mode);
        send_mode(s, mode);
    }
    cl_msg_free(&msg);
    cl_session_drop_session(s);
}
