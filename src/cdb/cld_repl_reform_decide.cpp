// The coordinator's side of a reformation as plain functions: what the
// in-flight replies say, which nodes are stale, and how the interrupted
// transaction is recovered.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cdb/cld_repl_core.h"
#include "cdb/cld_repl_layer.h"
#include "cdb/cld_repl_msg.h"
#include "cdb/cld_repl_reform.h"
#include "gmsg/gmsg.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"

#define RLOG(cat, level, ...) cl_clog(nullptr, (cat), (level), CL_MOD_CDB, __VA_ARGS__)

namespace {

const char *const bad_reply_reason = "Returned invalid CDB Inflight reply message";

bool id_zero(const cdb_trans_id &id)
{
    for (uint32_t w : id.word)
        if (w != 0)
            return false;
    return true;
}

std::string id_text(const cdb_trans_id &id)
{
    char buf[160];
    cdb_trans_id_string(&id, buf, sizeof buf);
    return buf;
}

uint32_t count_at(const cdb_reform_coord &c, uint32_t state)
{
    uint32_t n = 0;
    for (auto &e : c.nodes)
        n += e.trans_state == state;
    return n;
}

bool reported_state_known(uint32_t s)
{
    switch (s) {
    case CDB_DB_NO_TRANS:
    case CDB_DB_TRANS_BEGUN:
    case CDB_DB_TRANS_PREPARING:
    case CDB_DB_TRANS_PREPARE_FAILED:
    case CDB_DB_TRANS_PREPARED:
    case CDB_DB_TRANS_COMMITTING:
    case CDB_DB_TRANS_COMMITTED:
    case CDB_DB_TRANS_ABORTING:
    case CDB_DB_TRANS_ABORTED:
    case CDB_DB_TRANS_CLEARING:
    case CDB_DB_TRANS_CLEARED:
    case CDB_DB_TRANS_BEGINNING:
    case CDB_DB_TRANS_BEGIN_FAILED:
        return true;
    default:
        return false;
    }
}

struct evaluation {
    cdb_inflight_result &out;
    bool has_trans_d = false;

    int kill_reporter(uint32_t node, const char *reason)
    {
        out.kills.push_back({node, 1, reason});
        return EIO;
    }

    // The transaction a reply names: adopted when none is known yet, else
    // it must be the same one.
    int take_id(const cdb_reform_node &e, const cdb_inflight_reply_msg &r)
    {
        if (id_zero(r.id)) {
            RLOG(CL_LOG_INTERNAL_ERROR, 0, "Node %d reported a transaction in progress without its id\n",
                 int(e.node_id));
            return kill_reporter(e.node_id, bad_reply_reason);
        }
        if (id_zero(out.coord.trans_id)) {
            out.coord.trans_id = r.id;
            out.recovery.trans_id = r.id;
            out.recovery.trans_id_text = id_text(r.id);
            return 0;
        }
        if (!cdb_trans_id_equal(&r.id, &out.coord.trans_id)) {
            RLOG(CL_LOG_INTERNAL_ERROR, 0, "Node %d reported transaction %s while another node reported %s\n",
                 int(e.node_id), id_text(r.id).c_str(), out.recovery.trans_id_text.c_str());
            return kill_reporter(e.node_id, "Reported a second transaction in its CDB Inflight reply");
        }
        return 0;
    }

    int process(cdb_reform_node &e, const cdb_reported_reply &rep)
    {
        cdb_msg_hdr h{};
        if (cdb_decode_header(rep.data.data(), rep.data.size(), &h) != 0) {
            RLOG(CL_LOG_INTERNAL_ERROR, 0, "invalid inflight reply of %u bytes from node %d \n",
                 unsigned(rep.data.size()), int(e.node_id));
            return kill_reporter(e.node_id, bad_reply_reason);
        }
        if (h.version != CDB_MSG_VERSION && h.mcv >= 6) {
            RLOG(CL_LOG_ACTION, 2, "Invalid message version, %d %d\n", int(h.version), int(h.mcv));
            return kill_reporter(e.node_id, "Returned a bad version CDB Inflight reply message");
        }
        RLOG(CL_LOG_ACTION, 3, "inflight reply type of %d from node %d \n", int(h.msgtype), int(e.node_id));
        if (h.msgtype == CDB_OLD_INCARNATION_REP) {
            RLOG(CL_LOG_ACTION, 3, "Inflight reply from node %d had later incarnation number\n", int(e.node_id));
            return ETXTBSY;
        }
        cdb_inflight_reply_msg r;
        if (h.msgtype != CDB_INFLIGHT_REP) {
            RLOG(CL_LOG_INTERNAL_ERROR, 0, "invalid inflight reply type of %d from node %d \n", int(h.msgtype),
                 int(e.node_id));
            return kill_reporter(e.node_id, bad_reply_reason);
        }
        if (cdb_decode_inflight_reply(rep.data.data(), rep.data.size(), &r) != 0) {
            RLOG(CL_LOG_INTERNAL_ERROR, 0, "invalid inflight reply of %u bytes from node %d \n",
                 unsigned(rep.data.size()), int(e.node_id));
            return kill_reporter(e.node_id, bad_reply_reason);
        }
        e.msg_version = h.version;
        if (h.version < out.coord.min_msg_version)
            out.coord.min_msg_version = h.version;
        RLOG(CL_LOG_ACTION, 3, "Node %d is in state %d for transaction %s\n", int(e.node_id), int(r.trans_state),
             id_text(r.id).c_str());
        cl_comm_msg_t ring{};
        ring.node_id = e.node_id;
        ring.data = const_cast<uint8_t *>(rep.data.data());
        ring.data_length = uint32_t(rep.data.size());
        cdb_queue_processed_msg(&ring);

        if (!reported_state_known(r.trans_state)) {
            RLOG(CL_LOG_INTERNAL_ERROR, 0, "cdb_reconfig - Invalid inflight status of %d from node %d \n",
                 int(r.trans_state), int(e.node_id));
            return kill_reporter(e.node_id, "Returned an unknown transaction state in its CDB Inflight reply");
        }
        e.trans_id = r.id;
        e.trans_state = r.trans_state;
        e.previous_msg_state = r.previous_msg_state;
        if (h.version >= 2) {
            if (r.cdb_data_version == 0) {
                RLOG(CL_LOG_INTERNAL_ERROR, 0, "Node %d reported configuration data version 0\n", int(e.node_id));
                return kill_reporter(e.node_id, "Returned data version 0 in its CDB Inflight reply");
            }
            e.cdb_data_version = r.cdb_data_version;
            if (r.cdb_data_version > out.recovery.latest_data_version)
                out.recovery.latest_data_version = r.cdb_data_version;
        }
        if (h.version >= 3) {
            e.last_status = r.last_status;
            if (r.flags & CDB_INFLIGHT_COMPLETING) {
                if (out.recovery.completing) {
                    RLOG(CL_LOG_INTERNAL_ERROR, 0, "Node %d reported completing a transaction another node completes\n",
                         int(e.node_id));
                    return kill_reporter(e.node_id, "Reported completing a transaction another node completes");
                }
                out.recovery.completing = true;
                if (int rc = take_id(e, r))
                    return rc;
            }
        }
        if (r.trans_state == CDB_DB_NO_TRANS)
            return 0;
        if (int rc = take_id(e, r))
            return rc;
        if (!has_trans_d) {
            switch (r.trans_state) {
            case CDB_DB_TRANS_BEGINNING:
            case CDB_DB_TRANS_BEGIN_FAILED:
            case CDB_DB_TRANS_BEGUN:
            case CDB_DB_TRANS_CLEARED:
                RLOG(CL_LOG_ACTION, 3, "Not setting reform_data.trans_d from node %d that doesn't have a trans_d.\n",
                     int(e.node_id));
                if (!out.recovery.has_inflight_reply) {
                    out.recovery.has_inflight_reply = true;
                    out.recovery.inflight_reply_node = e.node_id;
                    RLOG(CL_LOG_ACTION, 3, "Initializing reform_data.inflight_reply from id %d\n", int(e.node_id));
                }
                break;
            default:
                out.recovery.has_inflight_reply = true;
                out.recovery.inflight_reply_node = e.node_id;
                out.recovery.trans_d = r.descriptor;
                has_trans_d = true;
                RLOG(CL_LOG_ACTION, 3,
                     "Initializing reform_data.inflight_reply and reform_data.trans_d from node id %d.\n",
                     int(e.node_id));
            }
        }
        if (h.version >= 3) {
            if (r.flags & CDB_REQ_REQUIRED)
                out.recovery.committed_somewhere = true;
            if (r.originating_node != 0) {
                if (out.coord.originating_node != 0 && out.coord.originating_node != r.originating_node) {
                    RLOG(CL_LOG_INTERNAL_ERROR, 0, "Node %d reported originating node %d, another node %d\n",
                         int(e.node_id), int(r.originating_node), int(out.coord.originating_node));
                    return kill_reporter(e.node_id, "Reported another originating node in its CDB Inflight reply");
                }
                out.coord.originating_node = r.originating_node;
            }
        }
        return 0;
    }

    // Kills every node whose data is older than the cluster's; true when one was.
    bool verify_data_version()
    {
        uint32_t cluster = 0;
        for (auto &e : out.coord.nodes)
            cluster = e.cdb_data_version > cluster ? e.cdb_data_version : cluster;
        bool killed = false;
        for (auto &e : out.coord.nodes) {
            RLOG(CL_LOG_EVENT, 0, "Cluster CDB version %d and node %d CDB version %d\n", int(cluster), int(e.node_id),
                 int(e.cdb_data_version));
            uint32_t v = e.cdb_data_version;
            if (v == 0 || v == cluster || (out.recovery.committed_somewhere && v == cluster - 1))
                continue;
            RLOG(CL_LOG_EVENT, 0,
                 "Halting node %d as its configuration data version(%d)is older than rest of the cluster (%d)\n",
                 int(e.node_id), int(v), int(cluster));
            RLOG(CL_LOG_EVENT, 0,
                 "Restarting node %d with hxnodeup will re-sync the configuration and the node will be allowed to "
                 "join.\n",
                 int(e.node_id));
            out.kills.push_back({e.node_id, 0, "Stale configuration. Restart with hxnodeup to re-sync configuration"});
            killed = true;
        }
        return killed;
    }

    void choose_result_status()
    {
        bool all_no_trans = count_at(out.coord, CDB_DB_NO_TRANS) == out.coord.nodes.size();
        for (auto &e : out.coord.nodes) {
            if (e.last_status == 0 || (e.trans_state == CDB_DB_NO_TRANS && !all_no_trans))
                continue;
            out.coord.conf_result_status = e.last_status;
            RLOG(CL_LOG_ACTION, 3, "Setting coord_state.conf_result_status to %d based on node %d.\n",
                 int(e.last_status), int(e.node_id));
            return;
        }
    }

    void per_node_recovery(cdb_reform_node &e)
    {
        RLOG(CL_LOG_ACTION, 3, "Inflight result: (C) node %d is %s at version %u\n", int(e.node_id),
             cdb_trans_state_to_string(e.trans_state), e.cdb_data_version);
        if (id_zero(out.coord.trans_id))
            return;
        switch (e.trans_state) {
        case CDB_DB_NO_TRANS: {
            if (cdb_trans_id_equal(&e.trans_id, &out.coord.trans_id)) {
                e.trans_state = CDB_DB_TRANS_CLEARED;
                RLOG(CL_LOG_ACTION, 3, "Inflight adjustment (finished): (C) node %d is %s\n", int(e.node_id),
                     cdb_trans_state_to_string(e.trans_state));
                break;
            }
            const cdb_reform_coord &c = out.coord;
            bool finished_somewhere = count_at(c, CDB_DB_TRANS_COMMITTED) || count_at(c, CDB_DB_TRANS_ABORTED) ||
                                      count_at(c, CDB_DB_TRANS_CLEARING) || count_at(c, CDB_DB_TRANS_CLEARED) ||
                                      count_at(c, CDB_DB_NO_TRANS) == c.nodes.size();
            if (finished_somewhere && e.cdb_data_version == out.recovery.latest_data_version) {
                e.trans_state = CDB_DB_TRANS_CLEARED;
                RLOG(CL_LOG_ACTION, 3, "Inflight adjustment (startup): (C) node %d is %s\n", int(e.node_id),
                     cdb_trans_state_to_string(e.trans_state));
            }
            break;
        }
        case CDB_DB_TRANS_CLEARED:
            RLOG(CL_LOG_INTERNAL_ERROR, 0, "cdb_reconfig - Invalid inflight status of %d from node %d \n",
                 int(e.trans_state), int(e.node_id));
            break;
        default:
            break;
        }
    }
};

} // namespace

cdb_inflight_result cdb_inflight_evaluate(const std::vector<uint32_t> &nodes,
                                          const std::vector<cdb_reported_reply> &replies)
{
    cdb_inflight_result out{};
    out.verdict = CDB_INFLIGHT_END;
    out.coord.min_msg_version = 0xFFFFFFFFu;
    out.coord.trans_state = CDB_COORD_NO_TRANS;
    out.coord.reform_recovering = true;
    for (uint32_t id : nodes) {
        cdb_reform_node e{};
        e.node_id = id;
        e.trans_state = NOT_INIT;
        out.coord.nodes.push_back(e);
    }
    evaluation ev{out};
    for (auto &e : out.coord.nodes) {
        const cdb_reported_reply *rep = nullptr;
        for (auto &r : replies)
            if (r.node_id == e.node_id) {
                rep = &r;
                break;
            }
        if (rep == nullptr) {
            RLOG(CL_LOG_INTERNAL_ERROR, 0, "No Inflight reply from node %d\n", int(e.node_id));
            return out;
        }
        e.last_status = rep->status;
        if (rep->status == ENOTCONN || rep->status == ECONNABORTED) {
            RLOG(CL_LOG_ACTION, 3,
                 "Configuration database consistency check for node %d interrupted by cluster reformation.\n",
                 int(e.node_id));
            return out;
        }
        if (rep->status != 0) {
            RLOG(CL_LOG_INTERNAL_ERROR, 0, "Bad Inflight reply status: %d from node %d\n", int(rep->status),
                 int(e.node_id));
            out.kills.push_back({e.node_id, 1, "Returned invalid CDB Inflight reply status"});
            return out;
        }
        if (ev.process(e, *rep) != 0)
            return out;
    }
    if (ev.verify_data_version())
        return out;
    ev.choose_result_status();
    if (!out.recovery.has_inflight_reply)
        out.recovery.trans_d.clear();
    for (auto &e : out.coord.nodes)
        ev.per_node_recovery(e);
    RLOG(CL_LOG_ACTION, 3, "Finished inflight check at sequence %u\n", config_incarnation);
    out.verdict = CDB_INFLIGHT_RECOVER;
    return out;
}

uint32_t cdb_stale_node(const cdb_reform_coord &coord, const reconfig_recovery &recovery)
{
    for (auto &e : coord.nodes) {
        if (e.msg_version <= 1)
            continue;
        if (e.trans_state != CDB_DB_NO_TRANS && e.trans_state != CDB_DB_TRANS_CLEARED &&
            e.trans_state != CDB_DB_TRANS_CLEARING)
            continue;
        if (e.cdb_data_version != recovery.latest_data_version)
            return e.node_id;
    }
    return 0;
}

const char *cdb_resume_name(cdb_resume_kind kind)
{
    switch (kind) {
    case CDB_RESUME_COMPLETING:
        return "cdb_resume_completing";
    case CDB_RESUME_CLEARING:
        return "cdb_resume_clearing";
    case CDB_RESUME_ABORTING:
        return "cdb_resume_aborting";
    case CDB_RESUME_BEGINNING:
        return "cdb_resume_beginning";
    case CDB_RESUME_BEGUN:
        return "cdb_resume_begun";
    case CDB_RESUME_COMMITTING:
        return "cdb_resume_committing";
    case CDB_RESUME_PREPARING:
        return "cdb_resume_preparing";
    default:
        return "none";
    }
}

namespace {

// Adds the kill of a stale node, if any; true when one was added.
bool kill_unrecoverable(const cdb_reform_coord &c, const reconfig_recovery &rec, cdb_recovery_decision &d)
{
    uint32_t stale = cdb_stale_node(c, rec);
    if (stale == 0)
        return false;
    uint32_t v = 0;
    for (auto &e : c.nodes)
        if (e.node_id == stale)
            v = e.cdb_data_version;
    RLOG(CL_LOG_ACTION, 0,
         "Node %d has stale configuration data and cannot participate in this cluster (%d < %d). Halting it.\n",
         int(stale), int(v), int(rec.latest_data_version));
    RLOG(CL_LOG_EVENT, 0,
         "Restarting node %d with hxnodeup will re-sync the configuration and the node will be allowed to join.\n",
         int(stale));
    d.kills.push_back({stale, 0, "Stale configuration data. Restart it with hxnodeup to re-sync configuration"});
    return true;
}

// A state combination no recovery covers: the node that reported the
// transaction (or, for a contradiction, the first of the given nodes) is
// killed with a core image.
void invalid_state(cdb_recovery_decision &d, uint32_t reporter, const char *why)
{
    RLOG(CL_LOG_INTERNAL_ERROR, 0, "Invalid transaction recovery state: %s; killing node %d\n", why, int(reporter));
    d.kills.push_back({reporter, 1, "Reported an invalid transaction recovery state"});
    d.result = -1;
    d.chain = CDB_RESUME_NONE;
}

} // namespace

cdb_recovery_decision cdb_recovery_decide(const cdb_reform_coord &coord, const reconfig_recovery &rec)
{
    cdb_recovery_decision d{};
    d.coord = coord;
    cdb_reform_coord &c = d.coord;
    if (id_zero(c.trans_id)) {
        RLOG(CL_LOG_ACTION, 3, "No inflight transactions to recover\n");
        bool killed = false;
        // Without a transaction every node is at NO_TRANS; one that is not
        // cannot have been adjusted, and the stale check skips it.
        killed = kill_unrecoverable(c, rec, d);
        for (auto &e : c.nodes) {
            e.last_status = 0;
            if (e.trans_state != CDB_DB_NO_TRANS) {
                e.trans_state = CDB_DB_NO_TRANS;
                RLOG(CL_LOG_ACTION, 3, "Inflight adjustment: (C) node %d is now %s\n", int(e.node_id),
                     cdb_trans_state_to_string(e.trans_state));
            }
        }
        c.conf_result_status = 0;
        c.trans_state = CDB_COORD_NO_TRANS;
        d.coord_state = CDB_COORD_NO_TRANS;
        RLOG(CL_LOG_ACTION, 3, "Coordinator transaction state is %s\n", cdb_coord_trans_state_to_string(c.trans_state));
        d.result = killed ? -1 : 1;
        return d;
    }

    auto n = [&](uint32_t s) { return count_at(c, s); };
    const uint32_t total = uint32_t(c.nodes.size());
    if (n(CDB_DB_NO_TRANS) + n(CDB_DB_TRANS_CLEARED) + n(CDB_DB_TRANS_CLEARING) == total &&
        kill_unrecoverable(c, rec, d)) {
        d.result = -1;
        return d;
    }
    RLOG(CL_LOG_ACTION, 2, "Coordinating transaction %s\n", rec.trans_id_text.c_str());
    for (auto &e : c.nodes)
        if (e.msg_version <= 2) {
            RLOG(CL_LOG_ACTION, 0, "Node %d is too old to participate in a transaction (%d <= %d)\n", int(e.node_id),
                 int(e.msg_version), 2);
            d.kills.push_back({e.node_id, 1, "Too old to participate in a transaction"});
            d.result = -1;
            return d;
        }
    RLOG(CL_LOG_ACTION, 2, "%d no trans, %d beginning, %d begun, %d begin failed\n", int(n(CDB_DB_NO_TRANS)),
         int(n(CDB_DB_TRANS_BEGINNING)), int(n(CDB_DB_TRANS_BEGUN)), int(n(CDB_DB_TRANS_BEGIN_FAILED)));
    RLOG(CL_LOG_ACTION, 2, "%d preparing, %d prepared, %d prepare failed\n", int(n(CDB_DB_TRANS_PREPARING)),
         int(n(CDB_DB_TRANS_PREPARED)), int(n(CDB_DB_TRANS_PREPARE_FAILED)));
    RLOG(CL_LOG_ACTION, 2, "%d committing, %d committed, %d aborting, %d aborted\n", int(n(CDB_DB_TRANS_COMMITTING)),
         int(n(CDB_DB_TRANS_COMMITTED)), int(n(CDB_DB_TRANS_ABORTING)), int(n(CDB_DB_TRANS_ABORTED)));
    RLOG(CL_LOG_ACTION, 2, "%d clearing, %d cleared%s%s\n", int(n(CDB_DB_TRANS_CLEARING)),
         int(n(CDB_DB_TRANS_CLEARED)), rec.completing ? ", completing" : "",
         rec.committed_somewhere ? ", committed somewhere" : "");

    // The node that reported the transaction: the first whose id is it.
    uint32_t reporter = c.nodes.empty() ? 0 : c.nodes[0].node_id;
    for (auto &e : c.nodes)
        if (cdb_trans_id_equal(&e.trans_id, &c.trans_id)) {
            reporter = e.node_id;
            break;
        }

    auto abort_side = [](uint32_t s) {
        return s == CDB_DB_TRANS_ABORTING || s == CDB_DB_TRANS_ABORTED || s == CDB_DB_TRANS_PREPARE_FAILED ||
               s == CDB_DB_TRANS_BEGIN_FAILED;
    };
    if (n(CDB_DB_TRANS_COMMITTED) + n(CDB_DB_TRANS_COMMITTING) > 0)
        for (auto &e : c.nodes)
            if (abort_side(e.trans_state)) {
                invalid_state(d, e.node_id, "rolled back on a node while committed on another");
                return d;
            }

    const uint32_t cleared = n(CDB_DB_TRANS_CLEARED), clearing = n(CDB_DB_TRANS_CLEARING);
    uint32_t state = 0;
    cdb_resume_kind chain = CDB_RESUME_NONE;
    if (cleared == total) {
        state = CDB_COORD_COMPLETING, chain = CDB_RESUME_COMPLETING;
    } else if (cleared + clearing == 0) {
        if (rec.committed_somewhere || n(CDB_DB_TRANS_COMMITTING) || n(CDB_DB_TRANS_COMMITTED))
            state = CDB_COORD_COMMITTING, chain = CDB_RESUME_COMMITTING;
        else if (n(CDB_DB_TRANS_ABORTING) || n(CDB_DB_TRANS_ABORTED))
            state = CDB_COORD_ABORTING, chain = CDB_RESUME_ABORTING;
        else if (n(CDB_DB_TRANS_PREPARING) || n(CDB_DB_TRANS_PREPARED) || n(CDB_DB_TRANS_PREPARE_FAILED))
            state = CDB_COORD_PREPARING, chain = CDB_RESUME_PREPARING;
        else if (n(CDB_DB_TRANS_BEGUN) && !n(CDB_DB_TRANS_BEGINNING) && !n(CDB_DB_TRANS_BEGIN_FAILED))
            state = CDB_COORD_BEGUN, chain = CDB_RESUME_BEGUN;
        else if (n(CDB_DB_TRANS_BEGINNING) || n(CDB_DB_TRANS_BEGIN_FAILED))
            state = CDB_COORD_BEGINNING, chain = CDB_RESUME_BEGINNING;
    } else if (cleared + clearing == total) {
        state = CDB_COORD_CLEARING, chain = CDB_RESUME_CLEARING;
    } else if (rec.committed_somewhere) {
        state = CDB_COORD_COMMITTING, chain = CDB_RESUME_COMMITTING;
    } else {
        state = CDB_COORD_ABORTING, chain = CDB_RESUME_ABORTING;
    }
    if (chain == CDB_RESUME_NONE) {
        invalid_state(d, reporter, "no node is past the begin of the transaction");
        return d;
    }
    // Committing needs every node able to commit: a node that refused or
    // rolled back while another reports the commit contradicts it.
    if (chain == CDB_RESUME_COMMITTING)
        for (auto &e : c.nodes)
            if (abort_side(e.trans_state)) {
                invalid_state(d, e.node_id, "rolled back on a node while committed somewhere");
                return d;
            }
    if (chain != CDB_RESUME_COMPLETING && !rec.has_inflight_reply) {
        invalid_state(d, reporter, "no node reported the transaction itself");
        return d;
    }
    c.trans_state = state;
    d.coord_state = state;
    d.chain = chain;
    d.result = 0;
    RLOG(CL_LOG_ACTION, 3, "Coordinator transaction state is %s\n", cdb_coord_trans_state_to_string(state));
    return d;
}

std::vector<uint8_t> cdb_conf_reconfig_reply(const void *req, uint32_t len, uint32_t incarnation)
{
    cdb_msg_hdr h{};
    if (req == nullptr || cdb_decode_header(req, len, &h) != 0)
        return {};
    cdb_trans_reply_msg r{};
    r.status = ECONNABORTED;
    switch (h.msgtype) {
    case CONF_COMMIT_REQ: {
        cdb_commit_req_msg m;
        if (cdb_decode_commit_req(req, len, &m) != 0)
            return {};
        if (m.descriptor.size() >= sizeof r.id)
            memcpy(&r.id, m.descriptor.data(), sizeof r.id);
        break;
    }
    case CONF_BEGIN_REQ:
    case CONF_ABORT_REQ: {
        cdb_id_msg m;
        if (cdb_decode_id_msg(req, len, &m) != 0)
            return {};
        r.id = m.id;
        break;
    }
    default:
        return {};
    }
    r.hdr = cdb_msg_header(h.msgtype + 1, incarnation);
    return cdb_encode_trans_reply(r);
}
