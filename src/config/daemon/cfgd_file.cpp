// File requests: SEND_FILE_REQ (op 4) writes a file or makes a directory
// here, GET_FILE_REQ (op 6) returns a file with its attributes and
// GET_FILE_ATTR_REQ (op 16) the attributes only. Paths may hold platform
// variables; the fixed database name stands for this node's database
// file. Reads follow the file rule: monitors only the database file,
// package and full administrators the $HMCONF tree and files every local
// user may read, root anything.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "utils/core/cf_file_local.h"
#include "config/daemon/cfgd.h"
#include "session/cl_req.h"
#include "utils/com/cf_file_msg.h"
#include "utils/com/cl_com_msg.h"
#include "utils/core/cl_log.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/com/hm_sec_priv.h"
#include "utils/core/platform_vars.h"

#define FLOG(cat, lvl, ...) cl_clog(nullptr, (cat), (lvl), 0, __VA_ARGS__)

namespace {

const char fixed_db_name[] = "/etc/hxcluster/hxclconfig";

uint32_t round4(size_t n) { return static_cast<uint32_t>((n + 3) & ~size_t(3)); }

std::string bconfig_filename()
{
    char buf[820];
    if (get_bconfig_filename(buf) != 0)
        return std::string();
    return buf;
}

// The request's path (NUL-terminated, offset at 44): false, with why,
// when it does not lie inside the message or does not fit the expansion
// buffer.
bool read_path(const cl_req *r, std::string *path, const char **why)
{
    uint32_t off = 0;
    const char *text;
    uint32_t n;
    if (!cl_req_u32(r, 44, &off)) {
        *why = "shorter than its fixed part";
        return false;
    }
    if (!cl_req_cstr(r, off, &text, &n)) {
        *why = "path outside the message";
        return false;
    }
    if (n >= CFGD_PATH_MAX) {
        *why = "path too long";
        return false;
    }
    path->assign(text, n);
    return true;
}

std::string expand(const std::string &path)
{
    char buf[CFGD_PATH_MAX];
    if (expand_platform_vars(path.c_str(), buf, sizeof buf) != 0)
        return std::string();
    return buf;
}

// The name handed to the local file functions, which expand again: a '$'
// left after the expansion is kept literal by quoting.
std::string literal(const std::string &path)
{
    if (path.find('$') == std::string::npos)
        return path;
    return "'" + path + "'";
}

std::string real_or_same(const std::string &path)
{
    char buf[PATH_MAX];
    if (realpath(path.c_str(), buf) == nullptr)
        return path;
    return buf;
}

// Every local user may read path: it is readable by others and every
// directory above it may be searched by others.
bool world_readable(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !(st.st_mode & S_IROTH))
        return false;
    std::string dir = path;
    for (;;) {
        size_t slash = dir.rfind('/');
        if (slash == std::string::npos || slash == 0)
            break;
        dir.resize(slash);
        if (stat(dir.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH))
            return false;
    }
    return true;
}

bool under_config_dir(const std::string &path)
{
    char buf[820];
    if (get_config_dir(buf) != 0 || buf[0] == '\0')
        return false;
    std::string dir = real_or_same(buf);
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
           path[dir.size()] == '/' && path.find("/../") == std::string::npos;
}

void warn_refused(cl_session *s, const char *what, const std::string &path)
{
    FLOG(CL_LOG_EVENT, 0,
         "WARNING: User (%s) from ip address %s does not have privileges to retrieve %s%s.  "
         "Either they are coming from a node without enhanced security or somebody may be "
         "attempting un-authorized access to this system.\n",
         s->username, s->remote_addr_str, what, path.c_str());
}

void ack(cl_session *s, uint32_t op, int error)
{
    if (cl_cproto_generic_ack(s, op, error) != 0)
        cfgd_reply_failed(s, "cl_session_send");
}

// Header and attribute words of the two replies.
std::vector<uint8_t> file_reply(uint32_t op, const std::string &path, const cf_file_attr &a,
                                uint32_t data_len)
{
    uint32_t plen = static_cast<uint32_t>(path.size() + 1);
    uint32_t data_off = 64 + round4(plen);
    std::vector<uint8_t> r(data_off + data_len, 0);
    uint8_t *p = r.data();
    hm_put_be32(p, 33);
    hm_put_be32(p + 4, op);
    hm_put_be32(p + 24, 5);
    hm_put_be32(p + 28, 33);
    hm_put_be32(p + 32, a.mode);
    hm_put_be32(p + 36, a.uid);
    hm_put_be32(p + 40, a.gid);
    hm_put_be32(p + 44, 64);
    hm_put_be32(p + 48, plen);
    memcpy(p + 64, path.c_str(), plen);
    return r;
}

} // namespace

int cfgd_send_file_req_read(const void *msg, uint32_t len, cfgd_send_file_req *out)
{
    cl_req r = cl_req_of(msg, len);
    uint32_t data_off = 0;
    *out = cfgd_send_file_req();
    if (!cl_req_u32(&r, 32, &out->mode) || !cl_req_u32(&r, 36, &out->uid) ||
        !cl_req_u32(&r, 40, &out->gid) || !cl_req_u32(&r, 52, &data_off) ||
        !cl_req_u32(&r, 56, &out->data_len)) {
        out->why = "shorter than its fixed part";
        return EINVAL;
    }
    if (!read_path(&r, &out->path, &out->why))
        return EINVAL;
    if (!cl_req_bytes(&r, data_off, out->data_len, &out->data)) {
        out->why = "data outside the message";
        return EINVAL;
    }
    return 0;
}

int cfgd_file_path_req_read(const void *msg, uint32_t len, cfgd_file_path_req *out)
{
    cl_req r = cl_req_of(msg, len);
    *out = cfgd_file_path_req();
    return read_path(&r, &out->path, &out->why) ? 0 : EINVAL;
}

int config_daemon_user_has_file_privileges(const char *path, int level)
{
    if (level >= HM_PRIVILEGE_ROOT)
        return 1;
    if (level > HM_PRIVILEGE_MONITOR) {
        // Links are followed: what counts is the file that would be read.
        std::string p = real_or_same(path);
        return under_config_dir(p) || world_readable(p) ? 1 : 0;
    }
    if (level == HM_PRIVILEGE_MONITOR) {
        std::string db = bconfig_filename();
        if (db.empty()) {
            FLOG(CL_LOG_EXTERNAL_ERROR, 0, "Error with get_bconfig_filename\n");
            return 0;
        }
        return db == path || real_or_same(db) == path ? 1 : 0;
    }
    return 0;
}

void send_file(cl_session *s, void *msg, uint32_t len)
{
    cfgd_send_file_req req;
    if (cfgd_send_file_req_read(msg, len, &req) != 0) {
        FLOG(CL_LOG_EXTERNAL_ERROR, 0, "Malformed file request from %s: %s.\n", s->hostname,
             req.why);
        ack(s, SEND_FILE_REQ, EINVAL);
        return;
    }
    uint32_t mode = req.mode, uid = req.uid, gid = req.gid, data_len = req.data_len;
    const uint8_t *data = req.data;
    std::string path = expand(req.path);
    if (path.empty()) {
        FLOG(CL_LOG_EXTERNAL_ERROR, 0, "Error in expand_platform_vars from %s\n", req.path.c_str());
        ack(s, SEND_FILE_REQ, EIO);
        return;
    }
    if (path == fixed_db_name) {
        path = bconfig_filename();
        if (path.empty()) {
            FLOG(CL_LOG_EXTERNAL_ERROR, 0, "Error calling get_bconfig_filename\n");
            ack(s, SEND_FILE_REQ, EIO);
            return;
        }
    }
    FLOG(CL_LOG_ACTION, 1, "Updating file %s for node %s\n", path.c_str(), s->hostname);
    int error = 0;
    if ((mode & S_IFMT) == S_IFDIR) {
        mode_t perm = mode & 07777;
        size_t i = 0;
        while (i < path.size() && path[i] == '/')
            i++;
        for (; i < path.size() && error == 0; i++) {
            if (path[i] != '/' || path[i - 1] == '/')
                continue;
            std::string ancestor = path.substr(0, i);
            if (mkdir(ancestor.c_str(), perm) == 0) {
                FLOG(CL_LOG_ACTION, 0, "Created directory %s\n", ancestor.c_str());
            } else if (errno != EEXIST) {
                error = errno;
                FLOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to make directory %s, %s\n",
                     ancestor.c_str(), strerror(error));
            }
        }
        if (error == 0) {
            if (mkdir(path.c_str(), perm) == 0) {
                FLOG(CL_LOG_ACTION, 0, "Created directory %s for node %s\n", path.c_str(),
                     s->hostname);
            } else if (errno != EEXIST) {
                error = errno;
                FLOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to make directory %s, %s\n", path.c_str(),
                     strerror(error));
            }
            if (error == 0 && lchown(path.c_str(), uid, gid) != 0)
                FLOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to change owner to %d for directory %s: %s\n",
                     (int)uid, path.c_str(), strerror(errno));
        }
    } else if ((mode & S_IFMT) == S_IFREG) {
        cf_file_attr a{data_len, mode, uid, gid};
        if (cf_mem_to_local_file(literal(path).c_str(), data, data_len, &a, nullptr) != 0) {
            error = errno ? errno : EIO;
            FLOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to write %s, %s\n", path.c_str(),
                 strerror(error));
        } else {
            FLOG(CL_LOG_ACTION, 0, "Updated file %s for node %s (length = %d).\n", path.c_str(),
                 s->hostname, (int)data_len);
        }
    } else {
        FLOG(CL_LOG_EXTERNAL_ERROR, 0, "Unknown file type %x\n", (unsigned)(mode & S_IFMT));
        error = EINVAL;
    }
    ack(s, SEND_FILE_REQ, error);
}

void get_file(cl_session *s, void *msg, uint32_t len)
{
    cfgd_file_path_req req;
    if (cfgd_file_path_req_read(msg, len, &req) != 0) {
        FLOG(CL_LOG_EXTERNAL_ERROR, 0, "Malformed file request from %s: %s.\n", s->hostname,
             req.why);
        ack(s, GET_FILE_REQ, EINVAL);
        return;
    }
    std::string path = expand(req.path);
    if (path == fixed_db_name) {
        path = bconfig_filename();
        if (path.empty()) {
            FLOG(CL_LOG_EXTERNAL_ERROR, 0, "Error with get_bconfig_filename\n");
            ack(s, GET_FILE_REQ, EIO);
            return;
        }
    }
    path = real_or_same(path);
    if (path.empty() || !config_daemon_user_has_file_privileges(path.c_str(), s->privilege)) {
        warn_refused(s, "file ", path);
        ack(s, GET_FILE_REQ, EACCES);
        return;
    }
    FLOG(CL_LOG_ACTION, 1, "Reading file %s for node %s.\n", path.c_str(), s->hostname);
    // A file larger than any reply may carry is refused before it is read
    // (its length would not fit the reply's 32-bit word).
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<uint64_t>(st.st_size) > CF_FILE_SIZE_MAX) {
        FLOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to read %s, %lld bytes exceed the largest file (%u bytes)\n",
             path.c_str(), static_cast<long long>(st.st_size), CF_FILE_SIZE_MAX);
        ack(s, GET_FILE_REQ, EFBIG);
        return;
    }
    void *data = nullptr;
    size_t dlen = 0;
    cf_file_attr a{};
    if (cf_local_file_to_mem(literal(path).c_str(), &data, &dlen, &a, nullptr) != 0) {
        int e = errno ? errno : EIO;
        FLOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to read %s, %s\n", path.c_str(), strerror(e));
        ack(s, GET_FILE_REQ, e);
        return;
    }
    if (dlen > CF_FILE_SIZE_MAX) {
        hm_free(data);
        FLOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to read %s, it grew past the largest file (%u bytes)\n",
             path.c_str(), CF_FILE_SIZE_MAX);
        ack(s, GET_FILE_REQ, EFBIG);
        return;
    }
    std::vector<uint8_t> r = file_reply(GET_FILE_ACK, path, a, static_cast<uint32_t>(dlen));
    uint32_t data_off = static_cast<uint32_t>(r.size() - dlen);
    hm_put_be32(r.data() + 52, data_off);
    hm_put_be32(r.data() + 56, static_cast<uint32_t>(dlen));
    if (dlen > 0)
        memcpy(r.data() + data_off, data, dlen);
    hm_free(data);
    if (cl_session_send(s, r.data(), static_cast<uint32_t>(r.size())) != 0)
        cfgd_reply_failed(s, "cl_msg_tcp_send");
}

void get_file_attributes(cl_session *s, void *msg, uint32_t len)
{
    cfgd_file_path_req req;
    if (cfgd_file_path_req_read(msg, len, &req) != 0) {
        FLOG(CL_LOG_EXTERNAL_ERROR, 0, "Malformed file request from %s: %s.\n", s->hostname,
             req.why);
        ack(s, GET_FILE_ATTR_REQ, EINVAL);
        return;
    }
    std::string path = expand(req.path);
    if (path.empty() || !config_daemon_user_has_file_privileges(path.c_str(), s->privilege)) {
        warn_refused(s, "file attributes for ", path);
        ack(s, GET_FILE_ATTR_REQ, EACCES);
        return;
    }
    FLOG(CL_LOG_ACTION, 1, "Getting file attributes for file %s for node %s.\n", path.c_str(),
         s->hostname);
    cf_file_attr a{};
    // The attributes are read from the expanded path as it is: unlike the
    // read and the write, this call expands nothing, so a quoted name
    // would not be found.
    if (cf_local_file_attributes(path.c_str(), &a, nullptr) != 0) {
        int e = errno ? errno : EIO;
        FLOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to read %s, %s\n", path.c_str(), strerror(e));
        ack(s, GET_FILE_ATTR_REQ, e);
        return;
    }
    std::vector<uint8_t> r = file_reply(GET_FILE_ATTR_ACK, real_or_same(path), a, 0);
    hm_put_be32(r.data() + 56, a.size);
    if (cl_session_send(s, r.data(), static_cast<uint32_t>(r.size())) != 0)
        cfgd_reply_failed(s, "cl_msg_tcp_send");
}
