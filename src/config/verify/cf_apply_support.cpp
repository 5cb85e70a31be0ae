// Helpers of the apply (see cf_apply_private.h): the temporary records of
// added and removed nodes, the applied-version step, the wait for the
// nodes' new configuration version, the undo of a volume-group marking
// and of an offline commit that reached only some nodes.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cdb/cdb_node_file.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/discovery/cf_cluster_lock.h"
#include "config/discovery/cf_discovery.h"
#include "config/verify/cf_apply.h"
#include "config/verify/cf_apply_private.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"

#define CNF CL_MOD_CNF

namespace cf_apply_detail {

cl *cf_temp_record(const cl *from, const char *name)
{
    auto *t = static_cast<cl *>(hm_alloc(sizeof(cl)));
    t->cluster = from->cluster;
    if (name != nullptr)
        snprintf(t->cluster.cluster_name, sizeof t->cluster.cluster_name, "%s", name);
    memcpy(t->hm_version, from->hm_version, sizeof t->hm_version);
    memcpy(t->os_release, from->os_release, sizeof t->os_release);
    return t;
}

void cf_temp_add_node(cl *t, const cf_node *n)
{
    auto *m = cf_append<cf_node>(t->nodes);
    m->node = n->node;
    m->flags = n->flags;
    m->config_message_version = n->config_message_version;
    m->cluster_id = n->cluster_id;
    m->cluster_config_version = n->cluster_config_version;
    memcpy(m->cluster_name, n->cluster_name, sizeof m->cluster_name);
    memcpy(m->hm_version, n->hm_version, sizeof m->hm_version);
    memcpy(m->os_release, n->os_release, sizeof m->os_release);
}

void cf_apply_cmd_error(cl_clogh *log, int level, const std::string &text)
{
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, level, CNF, "%s", text.c_str());
    if (zoption)
        cf_populate_cmd_misc_error(text.c_str());
}

int cf_apply_applied_version(cl_config_handle *h, cl_clogh *log)
{
    auto fn = cf_apply_hooks_in_use()->applied_version;
    return fn != nullptr ? fn(h, log) : cdb_add_applied_version_op_to_trans(h, log);
}

void cf_apply_report_timeout(cl_clogh *log)
{
    static const char a[] = "\n hxdeploy cancelled due to 5 minutes timeout", b[] = "\n or connection dropped.\n",
                      c[] = " Attempting the operation again may succeed.\n";
    fputs(a, stdout);
    fputs(b, stdout);
    fputs(c, stdout);
    fflush(stdout);
    if (zoption)
        cf_populate_cmd_misc_error((std::string(a) + b + c).c_str());
    cl_clog(log, CL_LOG_ACTION, 1, CNF, "Apply cancelled due to timeout or connection dropped.\n");
}

int cf_wait_config_version(cl_com_handle *clh, uint32_t version, cl_clogh *log)
{
    for (int round = 0; round < CF_APPLY_WAIT_ROUNDS; round++) {
        if (round > 0)
            sleep(CF_APPLY_VERSION_WAIT_S);
        if (cf_private_refresh_cluster_handle(clh, log) == 0 && cl_com_see_cluster_config_version(clh) > version)
            return 0;
    }
    return -1;
}

int VgMarks::mark(cl *c, int flags, cl_clogh *log)
{
    before_.clear();
    for (cf_cl_vg *vg : cf_each<cf_cl_vg>(c->cl_vgs))
        before_.push_back({vg, vg->flags & (CF_CL_VG_EXCLUSIVE | CF_CL_VG_SHARED), vg->cluster_id});
    done_ = true;
    return cf_private_init_cluster_vgs(c, flags, log);
}

void VgMarks::undo(cl *c, cl_clogh *log)
{
    if (!done_)
        return;
    done_ = false;
    std::vector<uint32_t> wanted;
    bool any = false;
    for (const Mark &m : before_) {
        wanted.push_back(m.vg->flags & (CF_VG_WANT_EXCLUSIVE | CF_VG_WANT_SHARED));
        m.vg->flags &= ~uint32_t(CF_VG_WANT_EXCLUSIVE | CF_VG_WANT_SHARED);
        m.vg->flags |= ((m.flags & CF_CL_VG_EXCLUSIVE) ? uint32_t(CF_VG_WANT_EXCLUSIVE) : 0u) |
                       ((m.flags & CF_CL_VG_SHARED) ? uint32_t(CF_VG_WANT_SHARED) : 0u);
        if ((m.vg->flags & (CF_CL_VG_EXCLUSIVE | CF_CL_VG_SHARED)) != m.flags) {
            any = true;
            cl_clog(log, CL_LOG_ACTION, 0, CNF,
                    "Volume group %s was marked by this configuration change: giving it its previous state back\n",
                    m.vg->name);
        }
    }
    if (any && cf_private_init_cluster_vgs(c, CF_INIT_VGS_QUIET, log) != 0)
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
                "Unable to give the volume groups marked by this configuration change their previous state.\nUse "
                "vgchange with the \"-c\" argument to correct them.\n");
    for (size_t i = 0; i < before_.size(); i++) {
        Mark &m = before_[i];
        m.vg->flags = (m.vg->flags & ~uint32_t(CF_VG_WANT_EXCLUSIVE | CF_VG_WANT_SHARED)) | wanted[i];
    }
    before_.clear();
}

void NodeFiles::save(cl_com_handle *clh, cl_clogh *log)
{
    files_.clear();
    char name[CL_COM_NAME_MAX] = "";
    while (cl_com_get_next_node_name(clh, name, sizeof name) == 0 && name[0]) {
        File f;
        f.node = name;
        if (cl_com_handle *nh = cl_com_open_node(clh, name, nullptr, log)) {
            void *buf = nullptr;
            size_t len = 0;
            if (cdb_node_file_read(nh, kCdbFile, &buf, &len, &f.attr, log) == 0) {
                f.saved = f.present = true;
                if (buf != nullptr)
                    f.bytes.assign(static_cast<unsigned char *>(buf), static_cast<unsigned char *>(buf) + len);
            } else if (errno == ENOENT) {
                f.saved = true;
            }
            hm_free(buf);
            cl_com_close_node(nh);
        }
        files_.push_back(std::move(f));
    }
}

int NodeFiles::restore(cl_com_handle *clh, cl_clogh *log)
{
    static const cf_file_attr kNewFile = {0, 0100600, 0, 0};
    int lost = 0;
    for (File &f : files_) {
        bool ok = false;
        if (f.saved) {
            if (cl_com_handle *nh = cl_com_open_node(clh, f.node.c_str(), nullptr, log)) {
                void *buf = nullptr;
                size_t len = 0;
                int rc = cdb_node_file_read(nh, kCdbFile, &buf, &len, nullptr, log);
                const bool absent = rc != 0 && errno == ENOENT;
                if (rc == 0 || absent) {
                    const bool same = absent ? !f.present || f.bytes.empty()
                                             : len == f.bytes.size() && (len == 0 || memcmp(buf, f.bytes.data(), len) == 0);
                    ok = same;
                    if (!same) {
                        ok = cdb_node_file_write(nh, kCdbFile, f.bytes.data(), f.bytes.size(),
                                                 f.present ? &f.attr : &kNewFile, log) == 0;
                        if (ok)
                            cl_clog(log, CL_LOG_ACTION, 0, CNF,
                                    "Wrote the previous configuration file back to node %s.\n", f.node.c_str());
                    }
                }
                hm_free(buf);
                cl_com_close_node(nh);
            }
        }
        if (!ok) {
            lost++;
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
                    "Unable to write the configuration file of node %s: the configuration change was not applied.\n",
                    f.node.c_str());
            if (zoption)
                cf_cmd_misc_errorf("Unable to write the configuration file of node %s: the configuration change "
                                   "was not applied.\n",
                                   f.node.c_str());
        }
    }
    return lost;
}

} // namespace cf_apply_detail
