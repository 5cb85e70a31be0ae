#include "utils/support/cl_com_table.h"

#include <string.h>

#include <cstdint>

#include "utils/com/cl_com_init.h"
#include "utils/com/cl_com_search.h"
#include "utils/com/cl_com_target.h"
#include "utils/core/hm_be.h"
#include "utils/msg/hm_net.h"

namespace hmtest {

namespace {

void copy(char *dst, const std::string &src, size_t size)
{
    strncpy(dst, src.c_str(), size - 1);
    dst[size - 1] = 0;
}

} // namespace

void com_clear_table()
{
    for (cl_list_node *n = private_nodes.first; n != nullptr; n = n->next) {
        pnode *p = reinterpret_cast<pnode *>(n);
        while (p->siblings.first != nullptr) {
            pnode_x *x = reinterpret_cast<pnode_x *>(p->siblings.first);
            x->sibling->inlinks--;
            cl_list_delete(&p->siblings, x);
        }
    }
    while (private_nodes.first != nullptr) {
        pnode *p = reinterpret_cast<pnode *>(private_nodes.first);
        p->refcount = 0;
        cl_com_p_delete_private_node(p, nullptr);
    }
    cl_com_p_destroy_cluster_name_list();
    local_pnode = nullptr;
}

void ComTable::SetUp()
{
    ASSERT_EQ(0, cl_com_p_init(0, "cl_com_test", nullptr));
    valid_target_mask = CL_COM_ALL_TARGETS;
    cl_com_p_search_count = 1;
    com_clear_table();
}

void ComTable::TearDown()
{
    com_clear_table();
}

std::string ComTable::local()
{
    return cl_com_p_local_hostname;
}

cqi com_self(const std::string &name, const char *cluster, uint32_t cluster_id,
             uint32_t config_version, uint32_t flags)
{
    cqi r = {};
    copy(r.node_name, name, sizeof r.node_name);
    copy(r.reporter_name, name, sizeof r.reporter_name);
    copy(r.cluster_name, cluster ? cluster : "", sizeof r.cluster_name);
    r.cluster_id = cluster_id;
    r.config_version = config_version;
    r.flags = flags;
    r.checked_targets = r.valid_targets = CL_COM_ALL_TARGETS;
    strcpy(r.release_version, "A.12.20.00");
    strcpy(r.os_release, "Linux");
    r.cfg_msg_version = 33;
    r.addr_af = PROTO_NONE;
    return r;
}

cqi com_mention(const std::string &reporter, const std::string &node, uint32_t flags,
                uint32_t node_id)
{
    cqi r = {};
    copy(r.node_name, node, sizeof r.node_name);
    copy(r.reporter_name, reporter, sizeof r.reporter_name);
    r.flags = flags;
    r.node_id = node_id;
    r.addr_af = PROTO_NONE;
    return r;
}

void com_apply(std::initializer_list<cqi> recs)
{
    for (const cqi &r : recs)
        ASSERT_EQ(0, cl_com_p_process_node_info(&r, nullptr)) << r.reporter_name << "/" << r.node_name;
}

std::vector<uint8_t> com_frame(const uint8_t *body, size_t len)
{
    std::vector<uint8_t> f(12 + len);
    const uint8_t head[8] = {0x9A, 0x72, 0x36, 0x01, 0xCB, 0x61, 0x00, 0x0C};
    memcpy(f.data(), head, 8);
    hm_put_be32(&f[8], (uint32_t)len);
    if (len > 0)
        memcpy(f.data() + 12, body, len);
    return f;
}

} // namespace hmtest
