// Fuzzes the checks of received replication messages: any bytes must be
// refused or decoded by their type's decoder without a read outside the
// received bytes, and the message layer must answer them without sending
// anything but a well-formed reply.
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../support/scratch_dir.h"
#include "cdb/cdb_engine.h"
#include "cdb/cdb_tree.h"
#include "cdb/cld_repl_core.h"
#include "cdb/cld_repl_layer.h"
#include "cdb/cld_repl_trans.h"
#include "gmsg/gmsg.h"
#include "utils/core/hm_alloc.h"

namespace {

int check_reply(const cl_comm_msg_t *, const void *data, uint32_t size)
{
    // The layer's own answers always pass the checks.
    if (cdb_msg_check(data, size, nullptr) != 0)
        abort();
    return 0;
}

// Messages the coordinator and member sides send must pass the checks too.
int check_send(const uint32_t *, uint32_t, const void *data, uint32_t size, uint32_t, void *, cl_event_queue *)
{
    if (cdb_msg_check(data, size, nullptr) != 0)
        abort();
    return 0;
}

int no_kill(uint32_t, int, const char *)
{
    return 0;
}

// A decoded message encodes to something the checks accept again.
template <typename M, typename D, typename E>
void round_trip(const std::vector<uint8_t> &in, D decode, E encode)
{
    M m{};
    if (decode(in.data(), in.size(), &m) != 0)
        return;
    std::vector<uint8_t> out = encode(m);
    M again{};
    if (decode(out.data(), out.size(), &again) != 0)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // An exact-size copy, so that reading past the end is caught.
    std::vector<uint8_t> in(data, data + size);
    cdb_msg_check(in.data(), in.size(), nullptr);
    round_trip<cdb_id_msg>(in, cdb_decode_id_msg, cdb_encode_id_msg);
    round_trip<cdb_commit_req_msg>(in, cdb_decode_commit_req, cdb_encode_commit_req);
    round_trip<cdb_begin_req_msg>(in, cdb_decode_begin_req, cdb_encode_begin_req);
    round_trip<cdb_prepare_req_msg>(in, cdb_decode_prepare_req, cdb_encode_prepare_req);
    round_trip<cdb_trans_reply_msg>(in, cdb_decode_trans_reply, cdb_encode_trans_reply);
    round_trip<cdb_simple_reply_msg>(in, cdb_decode_simple_reply, cdb_encode_simple_reply);
    round_trip<cdb_version_reply_msg>(in, cdb_decode_version_reply, cdb_encode_version_reply);
    round_trip<cdb_inflight_reply_msg>(in, cdb_decode_inflight_reply, cdb_encode_inflight_reply);

    static bool once = [] {
        cl_rw_lock_init(&cdb_db_lock, 1);
        cdb_create_root(nullptr);
        // A prepared transaction stages the database file next to it: a
        // scratch directory of its own, removed at exit, never the
        // current directory.
        snprintf(binary_cdb_file, sizeof binary_cdb_file, "%s/hxclconfig",
                 hmfuzz::scratch_dir("cdb_repl_msg_fuzz").c_str());
        return true;
    }();
    (void)once;
    cdb_comm_reply = check_reply;
    cdb_comm_send = check_send;
    cdb_kill_hook = no_kill;
    auto *msg = static_cast<cl_comm_msg_t *>(hm_alloc(sizeof(cl_comm_msg_t)));
    memset(msg, 0, sizeof *msg);
    msg->node_id = 2;
    msg->port_id = CDB_REMOTE_SERVICE;
    msg->data = hm_alloc(size ? size : 1);
    if (size)
        memcpy(msg->data, data, size);
    msg->data_length = uint32_t(size);
    cdb_msg(msg);
    return 0;
}
