// Volume-group query and lock-device initialisation request (see
// cfgd_storage.h). vgdisplay runs without a shell, each group name an
// argument of its own after "--", so no name is taken as an option.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/model/cf_desc_chain.h"
#include "config/daemon/cfgd.h"
#include "config/daemon/cfgd_storage.h"
#include "config/verify/cf_verify.h"
#include "session/cl_req.h"
#include "utils/com/cl_com_msg.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"

extern char **environ;

#define XLOG(cat, lvl, ...) cl_clog(nullptr, (cat), (lvl), 0, __VA_ARGS__)

namespace {

// The group's name as LVM knows it: after the last "/".
std::string lvm_name(const cfgd_vgd &vg)
{
    char name[41];
    memcpy(name, vg.data() + 4, 40);
    name[40] = '\0';
    const char *slash = strrchr(name, '/');
    return slash ? slash + 1 : name;
}

std::string raw_name(const cfgd_vgd &vg)
{
    char name[41];
    memcpy(name, vg.data() + 4, 40);
    name[40] = '\0';
    return name;
}

// Copies text into a field of size bytes, always leaving it terminated.
void put_text(uint8_t *field, size_t size, const std::string &text)
{
    memset(field, 0, size);
    memcpy(field, text.data(), text.size() < size ? text.size() : size - 1);
}

// Runs vgdisplay for groups [first, first + n): its output, "" when it
// could not be run.
std::string run_vgdisplay(const std::vector<cfgd_vgd> &vgs, size_t first, size_t n)
{
    std::string path = cfgd_find_in_path("vgdisplay");
    if (path.empty()) {
        XLOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to run vgdisplay: not found in the search path\n");
        return std::string();
    }
    std::vector<std::string> args = {"vgdisplay", "-C",        "--noheadings",
                                     "--separator", "|",       "-o",
                                     "vg_name,pv_count,vg_uuid,pv_name", "--"};
    for (size_t i = first; i < first + n; i++)
        args.push_back(raw_name(vgs[i]));
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    char out_name[] = "/tmp/hxcfgd_vg.XXXXXX";
    int fd = mkostemp(out_name, O_CLOEXEC);
    if (fd < 0) {
        XLOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to open temp file, %s\n", strerror(errno));
        return std::string();
    }
    int status = 127;
    std::string out;
    if (fork_cmd(path.c_str(), argv.data(), environ, out_name, 1, &status, nullptr) == 0) {
        char buf[4096];
        ssize_t got;
        off_t at = 0;
        while ((got = pread(fd, buf, sizeof buf, at)) > 0) {
            out.append(buf, size_t(got));
            at += got;
        }
    }
    close(fd);
    unlink(out_name);
    return out;
}

} // namespace

char *trimnewline(char *text)
{
    if (text != nullptr) {
        char *nl = strchr(text, '\n');
        if (nl)
            *nl = '\0';
    }
    return text;
}

std::string cfgd_find_in_path(const char *program)
{
    const char *path = getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/sbin:/sbin:/usr/bin:/bin";
    size_t at = 0;
    while (at <= dirs.size()) {
        size_t colon = dirs.find(':', at);
        if (colon == std::string::npos)
            colon = dirs.size();
        std::string dir = dirs.substr(at, colon - at);
        at = colon + 1;
        if (dir.empty() || dir[0] != '/')
            continue; // a relative entry would depend on the working directory
        std::string full = dir + "/" + program;
        struct stat st;
        if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(full.c_str(), X_OK) == 0)
            return full;
    }
    return std::string();
}

int cfgd_lvm_req_read(const void *msg, uint32_t len, cfgd_lvm_req *out)
{
    out->vgs.clear();
    out->why = nullptr;
    cl_req r = cl_req_of(msg, len);
    uint32_t first = 0, n = 0;
    if (!cl_req_u32(&r, 0, &out->version) || !cl_req_u32(&r, 32, &first) ||
        !cl_req_u32(&r, 36, &n)) {
        out->why = "message too short";
        return EINVAL;
    }
    if (n == 0)
        return 0;
    if (n > CFGD_DESC_MAX) {
        out->why = "too many volume-group descriptors";
        return EINVAL;
    }
    uint64_t size = 0;
    if (n == 1) {
        size = cf_get_vgd_copy_size(msg, len);
    } else {
        if (!cl_req_fits(&r, first, 68)) {
            out->why = "first volume-group descriptor outside the message";
            return EINVAL;
        }
        uint32_t next = hm_get_be32(r.msg + first), pvs = hm_get_be32(r.msg + first + 56),
                 lvs = hm_get_be32(r.msg + first + 64);
        uint32_t end = 0;
        if (pvs == 0 && lvs == 0) {
            end = next;
        } else {
            for (uint32_t o : {pvs, lvs})
                if (o > first && (end == 0 || o < end))
                    end = o;
        }
        size = end > first ? end - first : 0;
    }
    if (size == 0) {
        out->why = "first volume-group descriptor without a size";
        return EINVAL;
    }
    if (size > CFGD_VGD_SIZE)
        size = CFGD_VGD_SIZE;
    std::vector<uint32_t> offs;
    switch (cf_desc_chain_walk(r.msg, r.len, first, n, uint32_t(size), 0, &offs)) {
    case CF_CHAIN_OK:
        break;
    case CF_CHAIN_OUTSIDE:
        out->why = "volume-group descriptor outside the message";
        return EINVAL;
    case CF_CHAIN_BACKWARD:
        out->why = "volume-group chain does not move forward";
        return EINVAL;
    }
    for (uint32_t at : offs) {
        cfgd_vgd slot{};
        memcpy(slot.data(), r.msg + at, size);
        out->vgs.push_back(slot);
    }
    return 0;
}

void cfgd_vgdisplay_parse(const std::string &output, const std::vector<cfgd_vgd> &vgs,
                          size_t first, size_t n, std::vector<cfgd_vg_answer> *answers)
{
    size_t pos = 0;
    long current = -1;
    std::string current_name;
    while (pos < output.size()) {
        // Pieces of at most 255 characters, as a line reader of 256 bytes.
        size_t nl = output.find('\n', pos);
        size_t end = nl == std::string::npos ? output.size() : nl + 1;
        if (end - pos > 255)
            end = pos + 255;
        std::string line = output.substr(pos, end - pos);
        pos = end;
        size_t skip = line.find_first_not_of(" \t");
        if (skip == std::string::npos)
            continue;
        line.erase(0, skip);
        std::unique_ptr<char, decltype(&hm_free)> name(getToken(line.c_str(), '|', 0), hm_free);
        std::unique_ptr<char, decltype(&hm_free)> count(getToken(line.c_str(), '|', 1), hm_free);
        std::unique_ptr<char, decltype(&hm_free)> id(getToken(line.c_str(), '|', 2), hm_free);
        std::unique_ptr<char, decltype(&hm_free)> pv(getToken(line.c_str(), '|', 3), hm_free);
        if (!name)
            continue;
        if (current < 0 || current_name != name.get()) {
            current = -1;
            for (size_t i = first; i < first + n; i++)
                if (lvm_name(vgs[i]) == name.get()) {
                    current = long(i);
                    current_name = name.get();
                    break;
                }
            if (current < 0)
                continue;
        }
        cfgd_vg_answer &a = (*answers)[size_t(current)];
        if (a.lines == 0) {
            long c = count ? strtol(count.get(), nullptr, 10) : 0;
            if (c < 0)
                c = 0;
            if (c > CFGD_DESC_MAX) {
                XLOG(CL_LOG_EXTERNAL_ERROR, 0,
                     "Volume group %s: vgdisplay reports %ld physical volumes, taking %d\n",
                     name.get(), c, CFGD_DESC_MAX);
                c = CFGD_DESC_MAX;
            }
            a.reported = true;
            a.pv_count = uint32_t(c);
            a.pvs.assign(a.pv_count, std::string());
            if (id)
                a.vg_id = id.get();
        }
        std::string pv_name = pv ? trimnewline(pv.get()) : "";
        if (a.filled < a.pv_count)
            a.pvs[a.filled++] = pv_name;
        XLOG(CL_LOG_ACTION, 5, "VG[%d] %s num_pvd[%d] %d VG_ID_STR %s pvd[%d][%d] %s\n",
             (int)current, name.get(), (int)current, (int)a.pv_count, a.vg_id.c_str(),
             (int)current, (int)a.lines, pv_name.c_str());
        a.lines++;
    }
}

std::vector<uint8_t> cfgd_lvm_reply(const std::vector<cfgd_vgd> &vgs,
                                    const std::vector<cfgd_vg_answer> &answers)
{
    size_t total = CFGD_VG_FIXED;
    for (size_t i = 0; i < vgs.size(); i++)
        total += CFGD_VGD_SIZE + CFGD_PVD_SIZE * (answers[i].reported ? answers[i].pv_count : 0);
    std::vector<uint8_t> b(total, 0);
    hm_put_be32(&b[0], 33);
    hm_put_be32(&b[4], LVM_QUERY_ACK);
    hm_put_be32(&b[24], 5);
    hm_put_be32(&b[28], 33);
    hm_put_be32(&b[32], CFGD_VG_FIXED);
    hm_put_be32(&b[36], uint32_t(vgs.size()));
    size_t at = CFGD_VG_FIXED;
    for (size_t i = 0; i < vgs.size(); i++) {
        uint8_t *d = &b[at];
        memcpy(d, vgs[i].data(), CFGD_VGD_SIZE);
        const cfgd_vg_answer &a = answers[i];
        size_t pv_at = at + CFGD_VGD_SIZE;
        hm_put_be32(d + 56, uint32_t(pv_at));
        if (a.reported) {
            hm_put_be32(d + 60, a.pv_count);
            if (!a.vg_id.empty())
                put_text(d + 80, 128, a.vg_id);
            for (uint32_t k = 0; k < a.pv_count; k++) {
                uint8_t *pv = &b[pv_at];
                pv_at += CFGD_PVD_SIZE;
                hm_put_be32(pv, k + 1 < a.pv_count ? uint32_t(pv_at) : 0);
                put_text(pv + 4, 128, a.pvs[k]);
            }
        }
        hm_put_be32(d + 64, uint32_t(pv_at));
        hm_put_be32(d, i + 1 < vgs.size() ? uint32_t(pv_at) : 0);
        at = pv_at;
    }
    return b;
}

void lvm_query(cl_session *s, void *msg, uint32_t len)
{
    cl_req r = cl_req_of(msg, len);
    uint32_t op = 0;
    cl_req_u32(&r, 4, &op);
    CL_CASSERT(nullptr, CL_MOD_UNK, op == LVM_QUERY_REQ);
    cfgd_lvm_req req;
    if (cfgd_lvm_req_read(msg, len, &req) != 0) {
        XLOG(CL_LOG_ACTION, 0, "Malformed volume group query from node %s: %s\n", s->hostname,
             req.why);
        if (cl_cproto_generic_ack(s, LVM_QUERY_REQ, EINVAL) != 0)
            cfgd_reply_failed(s, "cl_session_send");
        return;
    }
    XLOG(CL_LOG_ACTION, 3, "Received request from node %s to query %d volume groups\n",
         s->hostname, (int)req.vgs.size());
    std::vector<cfgd_vg_answer> answers(req.vgs.size());
    for (size_t first = 0; first < req.vgs.size(); first += CFGD_VG_RUN) {
        size_t n = req.vgs.size() - first < CFGD_VG_RUN ? req.vgs.size() - first : CFGD_VG_RUN;
        std::string out = run_vgdisplay(req.vgs, first, n);
        cfgd_vgdisplay_parse(out, req.vgs, first, n, &answers);
    }
    std::vector<uint8_t> reply = cfgd_lvm_reply(req.vgs, answers);
    if (cl_session_send(s, reply.data(), uint32_t(reply.size())) != 0)
        cfgd_reply_failed(s, "cl_msg_tcp_send");
}

int cfgd_init_lock_req_read(const void *msg, uint32_t len, std::string *path)
{
    cl_req r = cl_req_of(msg, len);
    const char *text;
    uint32_t n;
    if (!cl_req_cstr(&r, CFGD_LOCK_PATH_OFF, &text, &n))
        return EINVAL;
    path->assign(text, n);
    return 0;
}

void init_cluster_lock_device(cl_session *s, void *msg, uint32_t len)
{
    cl_req r = cl_req_of(msg, len);
    uint32_t op = 0;
    cl_req_u32(&r, 4, &op);
    CL_CASSERT(nullptr, CL_MOD_UNK, op == INIT_CLUSTER_LOCK_REQ);
    init_stats();
    std::string path;
    if (cfgd_init_lock_req_read(msg, len, &path) != 0) {
        XLOG(CL_LOG_ACTION, 0,
             "Malformed lock device request from node %s: the device path leaves the message\n",
             s->hostname);
        if (cl_cproto_generic_ack(s, INIT_CLUSTER_LOCK_REQ, EINVAL) != 0)
            cfgd_reply_failed(s, "cl_session_send");
        return;
    }
    XLOG(CL_LOG_ACTION, 0, "Initializing cluster lock device %s for node %s\n", path.c_str(),
         s->hostname);
    std::vector<uint8_t> reply(static_cast<uint8_t *>(msg), static_cast<uint8_t *>(msg) + len);
    hm_put_be32(&reply[4], INIT_CLUSTER_LOCK_ACK);
    memset(&reply[16], 0, 8);
    clock_t t0 = stats_ticks();
    if (cl_session_send(s, reply.data(), uint32_t(reply.size())) != 0) {
        cfgd_reply_failed(s, "cl_session_send");
        return;
    }
    disk_stats.msg += (unsigned long)(stats_ticks() - t0);
    log_stats(nullptr, CL_LOG_ACTION, 1, 0, "init lock");
}
