// Answers of the configuration daemon, built field by field (query_answer.h).
#include "utils/com/support/query_answer.h"

#include <string.h>

#include <cstdint>

#include "utils/com/cl_com_wire.h"

namespace hmtest {

namespace {

uint32_t fixed_part(uint32_t version)
{
    if (version >= 23)
        return 240;
    if (version >= 19)
        return 232;
    if (version >= 16)
        return 228;
    if (version >= 10)
        return 196;
    return 188;
}

void put_text(std::vector<uint8_t> &m, uint32_t at, const std::string &t)
{
    memcpy(m.data() + at, t.c_str(), t.size() + 1 > 40 ? 40 : t.size() + 1);
}

// Appends a padded text and writes its (offset, size) at pair.
void add_pair_text(std::vector<uint8_t> &m, uint32_t pair, const std::string &t)
{
    uint32_t off = (uint32_t)m.size(), n = (uint32_t)t.size() + 1;
    m.resize(off + clw::pad4(n), 0);
    memcpy(m.data() + off, t.c_str(), n);
    clw::put32(m.data(), pair, off);
    clw::put32(m.data(), pair + 4, n);
}

} // namespace

std::vector<uint8_t> build_query_answer(const QueryAnswer &a)
{
    uint32_t fixed = a.with_member_list ? fixed_part(a.version) : 168;
    std::vector<uint8_t> m(fixed, 0);
    clw::put_reply_header(m.data(), a.op, a.min_version);
    clw::put32(m.data(), 0, a.version);
    clw::put32(m.data(), 32, a.cluster_id);
    clw::put32(m.data(), 36, a.config_version);
    clw::put32(m.data(), 40, a.status);
    put_text(m, 44, a.cluster_name);
    put_text(m, 84, a.node_name);
    put_text(m, 124, a.os_release);
    uint32_t bits;
    memcpy(&bits, &a.release_float, 4);
    clw::put32(m.data(), 164, bits);
    if (!a.with_member_list)
        return m;
    clw::put32(m.data(), 168, a.node_id);
    clw::put32(m.data(), 184, a.incarnation);
    if (a.version >= 10)
        add_pair_text(m, 188, a.release);
    if (a.version >= 16) {
        add_pair_text(m, 196, a.arch);
        add_pair_text(m, 204, a.distro);
        add_pair_text(m, 212, a.distro_release);
        add_pair_text(m, 220, a.description);
    }
    if (a.version >= 19)
        clw::put32(m.data(), 228, a.boot_time);
    if (a.version >= 23)
        add_pair_text(m, 232, a.patch);
    uint32_t prev = 172;
    for (const QueryMember &mb : a.members) {
        uint32_t off = (uint32_t)m.size(), n = (uint32_t)mb.name.size() + 1;
        m.resize(off + 20 + clw::pad4(n), 0);
        clw::put32(m.data(), prev, off);
        clw::put32(m.data(), off + 4, off + 20);
        clw::put32(m.data(), off + 8, n);
        clw::put32(m.data(), off + 12, mb.node_id);
        clw::put32(m.data(), off + 16, mb.status);
        memcpy(m.data() + off + 20, mb.name.c_str(), n);
        prev = off;
    }
    return m;
}

std::vector<uint8_t> build_generic_ack(uint32_t acked_op, uint32_t error)
{
    std::vector<uint8_t> m(clw::GENERIC_ACK_LEN, 0);
    clw::put_reply_header(m.data(), clw::OP_GENERIC_ACK);
    clw::put32(m.data(), 32, acked_op);
    clw::put32(m.data(), 36, error != 0 && error != 126 ? 1 : 0);
    clw::put32(m.data(), 40, error);
    return m;
}

std::vector<uint8_t> build_version_ack(uint32_t echoed_version, uint32_t echoed_op,
                                       uint32_t version, uint32_t min_version)
{
    std::vector<uint8_t> m(40, 0);
    clw::put_reply_header(m.data(), clw::OP_VERSION_ACK, min_version);
    clw::put32(m.data(), 0, version);
    clw::put32(m.data(), 32, echoed_version);
    clw::put32(m.data(), 36, echoed_op);
    return m;
}

} // namespace hmtest
