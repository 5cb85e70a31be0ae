#include "cmdcln/support/cmdsrv_peer.h"

#include <gtest/gtest.h>

#include "cmdcln/support/cs_wire.h"
#include "lcomm/cl_local.h"
#include "utils/com/cl_com_init.h"
#include "utils/com/cl_com_search.h"
#include "utils/support/cl_com_table.h"

namespace hmtest {

CmdsrvPeer::CmdsrvPeer(bool scripted)
{
    EXPECT_EQ(0, cl_com_p_init(0, "cmdcln_test", nullptr));
    valid_target_mask = CL_COM_ALL_TARGETS;
    cl_com_p_search_count = 1; // no search of the nodes before opening a target
    com_clear_table();
    node_ = cl_com_p_add_pnode("alpha", nullptr, nullptr);
    node_->valid_targets = CL_COM_ALL_TARGETS;
    node_->refcount = 1;
    handle_.magic_number = CL_COM_NODE_MAGIC;
    handle_.pnode = node_;
    local_pnode = node_;
    if (scripted)
        server_.serve_with(LCOMM_SERVICE_CMDSRV, [this](const std::string &) {
            std::lock_guard<std::mutex> g(mu_);
            if (script_.empty())
                return cs_wire(CsWire{});
            std::string r = script_[next_ < script_.size() ? next_ : script_.size() - 1];
            ++next_;
            return r;
        });
    reconnect();
}

CmdsrvPeer::~CmdsrvPeer()
{
    if (node_->online_conn.open)
        cl_local_cl_disconnect(node_->online_conn.fd, nullptr);
    node_->online_conn.open = 0;
    node_->online_conn.fd = -1;
    com_clear_table();
}

void CmdsrvPeer::reconnect()
{
    if (node_->online_conn.open)
        cl_local_cl_disconnect(node_->online_conn.fd, nullptr);
    ASSERT_EQ(0, cl_local_cl_connect_path(&fd_, server_.path().c_str(), nullptr));
    node_->online_conn.open = 1;
    node_->online_conn.fd = fd_;
    node_->online_conn.refs = 0;
    node_->valid_targets = CL_COM_ALL_TARGETS;
}

void CmdsrvPeer::script(const std::vector<std::string> &replies)
{
    std::lock_guard<std::mutex> g(mu_);
    script_ = replies;
    next_ = 0;
}

std::vector<std::string> CmdsrvPeer::requests()
{
    std::vector<std::string> out;
    for (const LcommFrame &f : server_.frames())
        if (f.hdr.op == LCOMM_OP_REQUEST && f.hdr.service_id == LCOMM_SERVICE_CMDSRV)
            out.push_back(f.data);
    return out;
}

} // namespace hmtest
