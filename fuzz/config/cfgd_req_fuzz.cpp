// Fuzzes the request readers of the configuration daemon's node services:
// the first byte is the operation whose reader gets the rest as the
// received message (4 send file, 6 and 16 file path, 8 command, 13 and
// 14 lock, 20 interface query, 22 and 26 network probe, 24 volume groups
// (whose bytes also go through the vgdisplay line parser), 32 lock device,
// 52 disk query (the descriptors' bytes also go through the page-83
// chooser), 82 virtual-host verification,
// 62 quorum-server probe, 68 node start, 70 and 79 known command, 73
// database sync, 75 polling targets; any other byte picks one of them by its remainder). A
// request read must hold only texts without a NUL, tables of at most 1024
// entries (64 targets), data inside the message, the caps on probe rounds
// and waits and the node start's refusals applied; a refused one must say
// why.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/daemon/cfgd.h"
#include "config/daemon/cfgd_net.h"
#include "config/daemon/cfgd_storage.h"
#include "utils/com/cl_com_msg.h"

namespace {

const uint8_t *msg_begin, *msg_end;

void check(bool ok)
{
    if (!ok)
        abort();
}

void check_text(const std::string &t)
{
    check(t.find('\0') == std::string::npos && t.size() <= size_t(msg_end - msg_begin));
}

void check_table(const std::vector<std::string> &table)
{
    check(table.size() <= CFGD_TABLE_MAX);
    for (const std::string &t : table)
        check_text(t);
}

void check_names(const std::vector<std::string> &names)
{
    check(names.size() <= CFGD_NODE_START_ARGV_MAX);
    for (const std::string &n : names) {
        check_text(n);
        check(!n.empty() && n[0] != '-' && n.find(',') == std::string::npos);
    }
}

// Reads with reader; on success checks the fields with fields.
template <typename Req, typename Reader, typename Fields>
void read_one(const uint8_t *m, uint32_t len, Reader reader, Fields fields)
{
    Req req;
    if (reader(m, len, &req) == 0)
        fields(req);
    else
        check(req.why != nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // A copy of exactly the message's size, so that a read past it is seen.
    std::vector<uint8_t> copy(data + 1, data + size);
    const uint8_t *m = copy.data();
    uint32_t len = static_cast<uint32_t>(copy.size());
    msg_begin = m;
    msg_end = m + len;

    static const uint8_t ops[] = {SEND_FILE_REQ,       GET_FILE_REQ,       REXEC_REQ,
                                  CONF_LOCK_REQ,       CONF_UNLOCK_REQ,    GET_FILE_ATTR_REQ,
                                  NODE_START_REQ,      KNOWN_CMD_EXEC_REQ, CDB_SYNC_REQ,
                                  KNOWN_CMD_EXEC_REQ_ARGS, NET_QUERY_REQ,  NET_PROBE_REQ,
                                  NET_PROBE_SETUP_REQ, QS_PROBE_REQ,       IP_MON_PROBE_REQ,
                                  LVM_QUERY_REQ,       INIT_CLUSTER_LOCK_REQ, ESX_VERIFY_REQ,
                                  DISK_QUERY_REQ};
    uint8_t op = data[0];
    bool known = false;
    for (uint8_t o : ops)
        known = known || o == op;
    if (!known)
        op = ops[op % sizeof ops];

    switch (op) {
    case SEND_FILE_REQ:
        read_one<cfgd_send_file_req>(m, len, cfgd_send_file_req_read, [](const cfgd_send_file_req &r) {
            check_text(r.path);
            check(r.path.size() < CFGD_PATH_MAX);
            check(r.data_len == 0 || (r.data >= msg_begin && r.data_len <= size_t(msg_end - r.data)));
        });
        break;
    case GET_FILE_REQ:
    case GET_FILE_ATTR_REQ:
        read_one<cfgd_file_path_req>(m, len, cfgd_file_path_req_read, [](const cfgd_file_path_req &r) {
            check_text(r.path);
            check(r.path.size() < CFGD_PATH_MAX);
        });
        break;
    case REXEC_REQ:
        read_one<cfgd_exec_req>(m, len, cfgd_exec_req_read, [](const cfgd_exec_req &r) {
            check_text(r.path);
            check_text(r.audit);
            check_table(r.args);
            check_table(r.env);
        });
        break;
    case CONF_LOCK_REQ:
    case CONF_UNLOCK_REQ:
        read_one<cfgd_lock_req>(m, len, cfgd_lock_req_read,
                                [](const cfgd_lock_req &r) { check_text(r.path); });
        break;
    case NODE_START_REQ:
        read_one<cfgd_node_start_req>(m, len, cfgd_node_start_req_read, [](const cfgd_node_start_req &r) {
            check_text(r.latest);
            check(r.latest.size() <= r.latest_len);
            check(r.audit.size() <= CFGD_AUDIT_MAX);
            check_text(r.audit);
            if (r.log_given) {
                check_text(r.log_file);
                check(!r.log_file.empty() && r.log_file[0] == '/' &&
                      r.log_file.find("..") == std::string::npos);
            }
            check(r.manual || r.manual_names.empty());
            check(!r.manual || !r.manual_names.empty());
            check_names(r.manual_names);
            check_names(r.partition_names);
        });
        break;
    case KNOWN_CMD_EXEC_REQ:
    case KNOWN_CMD_EXEC_REQ_ARGS:
        read_one<cfgd_known_cmd_req>(m, len, cfgd_known_cmd_req_read, [](const cfgd_known_cmd_req &r) {
            check(r.label.size() <= CFGD_KNOWN_LABEL_MAX);
            check_text(r.label);
            check_table(r.args);
            check_table(r.env);
            check(r.op == KNOWN_CMD_EXEC_REQ_ARGS || (r.args.empty() && r.env.empty()));
        });
        break;
    case CDB_SYNC_REQ:
        read_one<cfgd_cdb_sync_req>(m, len, cfgd_cdb_sync_req_read, [](const cfgd_cdb_sync_req &r) {
            check_text(r.node);
            check(r.node.size() <= r.node_len);
        });
        break;
    case NET_QUERY_REQ:
        read_one<cfgd_net_query_req>(m, len, cfgd_net_query_req_read, [len](const cfgd_net_query_req &r) {
            check(r.items.size() <= CFGD_NET_TABLE_MAX);
            if (!r.items.empty()) {
                check(r.items_off >= NET_QUERY_REQ_FIXED);
                check(uint64_t(r.items_off) + r.items.size() * neti_item_len(r.version) <= len);
            }
            // The reply to it is built from the request's own bytes.
            std::vector<uint8_t> reply = cfgd_net_query_reply(msg_begin, len, r, r.items, {});
            check(r.items.empty() ? reply.size() == NET_QUERY_REPLY_FIXED : reply.size() == len);
        });
        break;
    case NET_PROBE_REQ:
    case NET_PROBE_SETUP_REQ:
        read_one<cfgd_net_probe_req>(m, len,
                                     [op](const void *p, uint32_t n, cfgd_net_probe_req *out) {
                                         return cfgd_net_probe_req_read(p, n, op, out);
                                     },
                                     [op, len](const cfgd_net_probe_req &r) {
            check(r.dests.size() <= CFGD_NET_TABLE_MAX && r.srcs.size() <= CFGD_NET_TABLE_MAX &&
                  r.dests6.size() <= CFGD_NET_TABLE_MAX && r.srcs6.size() <= CFGD_NET_TABLE_MAX);
            for (const net_probe_dest &d : r.dests)
                check(d.port_off + 4 <= len);
            for (const net_probe_dest6 &d : r.dests6)
                check(d.port_off + 4 <= len);
            check(r.ip6_tables || (r.dests6.empty() && r.srcs6.empty()));
            if (op == NET_PROBE_REQ)
                check(r.probe_count <= NET_PROBE_COUNT_MAX && r.probe_duration <= NET_PROBE_WAIT_MAX_S &&
                      r.sequence_interval <= NET_PROBE_WAIT_MAX_S);
        });
        break;
    case QS_PROBE_REQ:
        read_one<cfgd_qs_probe_req>(m, len, cfgd_qs_probe_req_read, [](const cfgd_qs_probe_req &r) {
            check(r.timeout_s >= 1 && r.timeout_s <= QS_PROBE_TIMEOUT_MAX_S);
            check(!r.addrs.empty() && r.addrs.size() <= QS_PROBE_ADDRS_MAX);
            for (const std::string &a : r.addrs) {
                check_text(a);
                check(!a.empty() && a.size() <= QS_PROBE_ADDR_MAX && a.find('|') == std::string::npos);
            }
        });
        break;
    case LVM_QUERY_REQ:
        read_one<cfgd_lvm_req>(m, len, cfgd_lvm_req_read, [len](const cfgd_lvm_req &r) {
            check(r.vgs.size() <= CFGD_DESC_MAX && r.vgs.size() <= len);
            // The message's own bytes as vgdisplay output, in runs of ten.
            std::string out(reinterpret_cast<const char *>(msg_begin), len);
            std::vector<cfgd_vg_answer> answers(r.vgs.size());
            for (size_t first = 0; first < r.vgs.size(); first += CFGD_VG_RUN) {
                size_t n = r.vgs.size() - first < CFGD_VG_RUN ? r.vgs.size() - first : CFGD_VG_RUN;
                cfgd_vgdisplay_parse(out, r.vgs, first, n, &answers);
            }
            size_t pvs = 0;
            for (const cfgd_vg_answer &a : answers) {
                check(a.pv_count <= CFGD_DESC_MAX && a.filled <= a.pv_count);
                pvs += a.reported ? a.pv_count : 0;
            }
            std::vector<uint8_t> reply = cfgd_lvm_reply(r.vgs, answers);
            check(reply.size() == CFGD_VG_FIXED + r.vgs.size() * CFGD_VGD_SIZE + pvs * CFGD_PVD_SIZE);
        });
        break;
    case INIT_CLUSTER_LOCK_REQ: {
        std::string path;
        if (cfgd_init_lock_req_read(m, len, &path) == 0)
            check_text(path);
        break;
    }
    case DISK_QUERY_REQ:
        read_one<cfgd_disk_req>(m, len, cfgd_disk_req_read, [len](const cfgd_disk_req &r) {
            check(r.disks.size() <= CFGD_DESC_MAX && r.disks.size() <= len);
            std::vector<uint8_t> reply = cfgd_disk_reply(r);
            check(reply.size() == CFGD_DISK_FIXED + r.disks.size() * CFGD_DISKD_SIZE);
            // Each descriptor's bytes as an inquiry page.
            for (const cfgd_diskd &d : r.disks) {
                char text[255];
                if (sg_io_private_get_page83_wwid(d.data(), 255, text, sizeof text) == 0)
                    check(strlen(text) <= 254);
            }
        });
        break;
    case ESX_VERIFY_REQ: {
        std::string text;
        if (cfgd_esx_req_read(m, len, &text) == 0)
            check_text(text);
        break;
    }
    case IP_MON_PROBE_REQ:
        read_one<cfgd_ip_mon_req>(m, len, cfgd_ip_mon_req_read, [len](const cfgd_ip_mon_req &r) {
            check(r.targets4.size() + r.targets6.size() <= IP_MON_TARGETS_MAX);
            for (uint32_t off : r.targets4)
                check(off >= IP_MON_FIXED && uint64_t(off) + IP_MON_TARGET_LEN <= len);
            for (uint32_t off : r.targets6)
                check(off >= IP_MON_FIXED && uint64_t(off) + IP_MON_TARGET6_LEN <= len);
        });
        break;
    }
    return 0;
}
