#include "cmdutils/support/status_values.h"

#include <arpa/inet.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>

#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/passthru.h"

namespace sv {

Value::Value(uint32_t gsize, uint32_t n, uint32_t isize)
{
    void *pt = alloc_passthru(gsize, n, isize);
    uint32_t size = pt_get_size(pt);
    auto *base = static_cast<uint8_t *>(pt);
    if (gsize != 0)
        goff_ = uint32_t(static_cast<uint8_t *>(pt_get_global(pt)) - base);
    for (uint32_t i = 0; i < n; i++)
        ioff_.push_back(uint32_t(static_cast<uint8_t *>(pt_get_item(pt, i)) - base));
    bytes_.assign(base, base + size);
    hm_free(pt);
}

Value &Value::g(uint32_t off, uint32_t v)
{
    hm_put_be32(&bytes_[goff_ + off], v);
    return *this;
}

Value &Value::gtext(uint32_t off, const std::string &text)
{
    return gbytes(off, text.data(), uint32_t(text.size()));
}

Value &Value::gbytes(uint32_t off, const void *p, uint32_t len)
{
    memcpy(&bytes_[goff_ + off], p, len);
    return *this;
}

Value &Value::item(uint32_t i, uint32_t off, uint32_t v)
{
    hm_put_be32(&bytes_[ioff_.at(i) + off], v);
    return *this;
}

Value cluster_status(uint32_t incarnation, uint32_t coordinator, std::initializer_list<NodeState> nodes)
{
    Value v(64, uint32_t(nodes.size()), 112);
    v.g(4, 3).g(8, 1).g(12, incarnation).g(20, coordinator);
    uint32_t i = 0;
    for (const NodeState &n : nodes) {
        v.item(i, 4, 3).item(i, 8, 1).item(i, 16, n.node).item(i, 20, n.state).item(i, 68, 7);
        i++;
    }
    return v;
}

Value cm_status(std::initializer_list<NodeState> nodes)
{
    Value v(0, uint32_t(nodes.size()), 24);
    uint32_t i = 0;
    for (const NodeState &n : nodes) {
        v.item(i, 4, 1).item(i, 8, 1).item(i, 16, n.node).item(i, 20, n.state);
        i++;
    }
    return v;
}

Value pkg_status(uint32_t owner, uint32_t state, uint32_t global, std::initializer_list<PkgNode> nodes,
                 uint32_t version)
{
    Value v(44, uint32_t(nodes.size()), 48);
    v.g(4, version).g(8, 1).g(20, owner).g(24, state).g(28, global);
    uint32_t i = 0;
    for (const PkgNode &n : nodes) {
        v.item(i, 4, version).item(i, 8, 1).item(i, 16, n.node).item(i, 20, n.local_flags).item(i, 24, n.state);
        i++;
    }
    return v;
}

Value if_status(uint32_t version, uint32_t status, const std::string &a, const std::string &b)
{
    Value v(80, 0, 0);
    v.g(4, version).g(32, status).g(72, 1).g(76, 2);
    if (!a.empty())
        v.gtext(36, a.substr(0, 16)).gtext(52, b.substr(0, 16));
    return v;
}

Value ip_status(const std::string &addr, uint32_t pkg_id, uint32_t status)
{
    Value v(44, 0, 0);
    in_addr a{};
    inet_pton(AF_INET, addr.c_str(), &a);
    v.gbytes(32, &a, 4).g(36, pkg_id).g(40, status);
    return v;
}

Value service_status(uint32_t status, uint32_t pid, uint32_t limit, uint32_t count)
{
    Value v(40, 0, 0);
    v.g(4, 3).g(24, pid).g(28, status).g(32, limit).g(36, count);
    return v;
}

Value subnet_status(uint32_t if_id, uint32_t status)
{
    Value v(24, 0, 0);
    v.g(4, 1).g(16, if_id).g(20, status);
    return v;
}

cf_status_entry entry(uint32_t node, uint32_t type, const char *name, const Value &v)
{
    return cf_status_entry{node, type, name, uint32_t(v.bytes().size()), v.bytes().data(), 0, 0};
}

} // namespace sv
