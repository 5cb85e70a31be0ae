// The steps that every reply handler of a coordinator request shares: the
// status word of a reply, the check that the replies still belong to the
// package's coordinator state, and a peer's fault.
#include <errno.h>
#include <stdint.h>

#include <initializer_list>

#include "gmsg/gmsg.h"
#include "pkg/pm_coord.h"
#include "utils/core/hm_be.h"

uint32_t pm_coord_reply_status(const cl_comm_msg_t &m)
{
    return m.data != nullptr && m.data_length >= 4 ? hm_get_be32(m.data) : PM_STATUS_UNKNOWN_MSG;
}

bool pm_coord_judge_replies(pm_package *pkg, cl_comm_replies *replies, uint32_t cmd_id, bool end_on_fail,
                            std::initializer_list<uint32_t> states, const char *fail_line, const char *return_line)
{
    if (pm_check_comm_replies(replies->num_replies, replies->replies) != 0) {
        PKG_LOG(CL_LOG_ACTION, 1, fail_line, pm_pkg_name(pkg));
        if (end_on_fail)
            pm_end_cmd(pkg, cmd_id, ETXTBSY, 0, 0);
        return false;
    }
    if (states.size() > 0) {
        bool ok = false;
        for (uint32_t s : states)
            ok = ok || pkg->p_coord_state == s;
        if (!ok) {
            PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Reply for package %s in coordinator state %s dropped.\n",
                    pm_pkg_name(pkg), pkg_coord_state_string(pkg->p_coord_state));
            return false;
        }
        pkg->p_coord_state = P_COORD_NONE;
    }
    if (return_line != nullptr)
        PKG_LOG(CL_LOG_ACTION, 3, return_line, pm_pkg_name(pkg));
    return true;
}

void pm_coord_peer_fault(pm_package *pkg, const cl_comm_msg_t &m, uint32_t status, uint32_t op, uint32_t cmd_id)
{
    PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0,
            "Node %d answered %s for package %s with status 0x%x, which the request does not allow; the node failed "
            "for it.\n",
            (int)m.node_id, pkg_p_request_type_string(op), pm_pkg_name(pkg), (unsigned)status);
    if (p_node *n = pm_find_node(pkg, m.node_id))
        n->owner_eval_status = 0;
    pm_end_cmd(pkg, cmd_id, EIO, 0, m.node_id);
}
