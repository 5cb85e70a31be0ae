// File requests of the configuration-daemon stand-in (see cfgd_files.h).
#include "utils/com/support/cfgd_files.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <cstdint>

#include "utils/com/support/query_answer.h"
#include "utils/core/cf_file_local.h"
#include "config/model/cf_file_path.h"
#include "utils/com/cf_file_msg.h"
#include "utils/com/cl_com_msg.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/platform_vars.h"

namespace hmtest {

namespace {

const char kFixedDbPath[] = "/etc/hxcluster/hxclconfig";

// Expands and confines a requested path; 0 with the path to use, else the
// errno to answer.
int place(const CfgdFileOptions &o, const char *asked, bool keep_last, std::string *out)
{
    char expanded[4096];
    if (expand_platform_vars(asked, expanded, sizeof expanded) != 0)
        return EIO;
    if (strcmp(expanded, kFixedDbPath) == 0 && get_bconfig_filename(expanded) != 0)
        return EIO;
    char root[4096];
    if (!o.root.empty())
        snprintf(root, sizeof root, "%s", o.root.c_str());
    else if (get_config_dir(root) != 0)
        return EACCES;
    char resolved[PATH_MAX];
    if (cf_file_path_confined(expanded, root, keep_last ? 1 : 0, resolved, sizeof resolved) != 0)
        return errno;
    *out = resolved;
    return 0;
}

void damage(const std::string &fault, std::vector<uint8_t> &m)
{
    if (fault == "cut")
        m.resize(40);
    else if (fault == "data-len")
        hm_put_be32(m.data() + 56, (uint32_t)(m.size() + 1));
    else if (fault == "path-nul" && hm_get_be32(m.data() + 44) != 0)
        m[hm_get_be32(m.data() + 44) + hm_get_be32(m.data() + 48) - 1] = 'x';
}

std::vector<uint8_t> take(void *msg, uint32_t len)
{
    std::vector<uint8_t> v(static_cast<uint8_t *>(msg), static_cast<uint8_t *>(msg) + len);
    hm_free(msg);
    return v;
}

int write_file(const CfgdFileOptions &o, const cf_send_req &q, std::string *where)
{
    uint32_t type = q.mode & S_IFMT;
    if (type != S_IFDIR && type != S_IFREG)
        return EINVAL;
    int e = place(o, q.path, type == S_IFREG, where);
    if (e != 0)
        return e;
    cf_file_attr a{q.data_len, q.mode, q.uid, q.gid};
    return cf_mem_to_local_file(where->c_str(), q.data, q.data_len, &a, nullptr) == 0 ? 0 : errno;
}

} // namespace

std::vector<uint8_t> serve_file_request(const CfgdFileOptions &o, const uint8_t *body,
                                        uint32_t len)
{
    uint32_t op = len >= 8 ? hm_get_be32(body + 4) : 0;
    if (op == SEND_FILE_REQ) {
        cf_send_req q;
        std::string where;
        int e = cf_decode_send_req(body, len, &q) != 0 ? EPROTO : write_file(o, q, &where);
        printf("file op=4 path=%s len=%u error=%d\n", e == EPROTO ? "?" : q.path,
               e == EPROTO ? 0 : q.data_len, e);
        return build_generic_ack(op, (uint32_t)e);
    }
    cf_getf_req q;
    if (cf_decode_getf_req(body, len, &q) != 0) {
        printf("file op=%u path=? error=%d\n", op, EPROTO);
        return build_generic_ack(op, EPROTO);
    }
    std::string where;
    int e = place(o, q.path, false, &where);
    void *data = nullptr;
    size_t dlen = 0;
    cf_file_attr a{};
    if (e == 0 && q.op == GET_FILE_REQ && cf_local_file_to_mem(where.c_str(), &data, &dlen, &a,
                                                                nullptr) != 0)
        e = errno;
    if (e == 0 && q.op == GET_FILE_ATTR_REQ &&
        cf_local_file_attributes(where.c_str(), &a, nullptr) != 0)
        e = errno;
    printf("file op=%u path=%s error=%d\n", q.op, q.path, e);
    if (e != 0)
        return build_generic_ack(q.op, (uint32_t)e);
    void *m = nullptr;
    uint32_t mlen = 0;
    uint32_t rop = q.op == GET_FILE_REQ ? GET_FILE_ACK : GET_FILE_ATTR_ACK;
    int rc = cf_encode_file_reply(rop, a.mode, a.uid, a.gid, where.c_str(), data, dlen, a.size, &m,
                                  &mlen);
    e = errno;
    hm_free(data);
    if (rc != 0)
        return build_generic_ack(q.op, (uint32_t)e);
    std::vector<uint8_t> reply = take(m, mlen);
    damage(o.fault, reply);
    return reply;
}

} // namespace hmtest
