// Lock LUN and quorum-server checks of a cluster record (see
// cf_cluster_lock.h). The cluster-lock check calls them after the disk
// query has filled every node's device records. Each node names one lock
// LUN path; the paths must all lead to one disk (same device type, same
// serial number, same partition suffix) that nothing else uses. The check
// collects every partitioning and identity mismatch before it fails, so
// that each wrong node is reported; an unusable device, a device type
// that differs between nodes or a device without serial number stop it at
// once. Cost: one device lookup per node.
#include <errno.h>
#include <math.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/discovery/cf_cluster_lock.h"
#include "config/discovery/cf_cluster_lock_private.h"
#include "config/discovery/cf_network.h"
#include "config/discovery/cf_network_private.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/yo.h"

#define CNF CL_MOD_CNF

namespace cf_lock_detail {

void report(cl *c, cl_clogh *log, int category, Record where, int type, int subtype, const std::string &text)
{
    cl_clog(log, category, 0, CNF, "%s", text.c_str());
    if (!zoption || where == kNoRecord)
        return;
    char copy[CF_ERR_TEXT_SIZE];
    snprintf(copy, sizeof copy, "%s", text.c_str());
    cf_populate_cl_error_warning(cf_append<err_warn_entry>(where == kError ? c->errors : c->warnings), type, subtype,
                                 copy);
}

std::string field(const char *f, size_t size) { return std::string(f, strnlen(f, size)); }

} // namespace cf_lock_detail

using namespace cf_lock_detail;
using cf_network_detail::text;

namespace {

bool all_digits(const char *s)
{
    if (*s == '\0')
        return false;
    for (; *s; s++)
        if (*s < '0' || *s > '9')
            return false;
    return true;
}

bool begins(const char *s, const char *prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

std::string lun_path(const cf_node *n) { return field(n->node.first_lock_pv, sizeof n->node.first_lock_pv); }
std::string node_name(const cf_node *n) { return field(n->node.node_name, sizeof n->node.node_name); }
std::string ssn(const cf_device *d) { return field(d->ssn, sizeof d->ssn); }
std::string dev_file(const cf_device *d) { return field(d->name, sizeof d->name); }

void lun_error(cl *c, cl_clogh *log, const std::string &t) { error(c, log, CF_CL_ERR_QUORUM, CF_CL_ERR_SUB_LOCK_LUN, t); }

int fail(int result)
{
    errno = EINVAL;
    return result;
}

} // namespace

int is_mapper_device_not_partitioned(const char *path, int log_multipath, const char *node, cl_clogh *log)
{
    if (!begins(path, "/dev/mapper")) {
        if (log_multipath == 1)
            cl_clog(log, CL_LOG_ACTION, 1, CNF, "Multipath (Device Mapper) is not configured for the locklun %s on %s \n",
                    path, node);
        return 0;
    }
    const char *p = strrchr(path, 'p'); // there is one: "mapper"
    bool partitioned = all_digits(p + 1);
    if (!partitioned && strncmp(p, "part", 4) == 0 && p > path && (p[-1] == '_' || p[-1] == '-'))
        partitioned = all_digits(p + 4);
    if (partitioned) {
        cl_clog(log, CL_LOG_ACTION, 2, CNF, "Device %s is partitioned on %s\n", path, node);
        return 0;
    }
    cl_clog(log, CL_LOG_ACTION, 2, CNF, "Device %s is not partitioned on %s\n", path, node);
    return 1;
}

bool cf_lun_partition_suffix(const char *path, std::string *suffix)
{
    const char *s = path + strcspn(path, "_-0123456789");
    if (*s == '\0')
        return false;
    const char *from;
    if (!begins(path, CF_LUN_TYPE_MAPPER)) {
        from = strchr(s, 'd');
        if (from == nullptr)
            from = strchr(s, 'p');
        if (from == nullptr)
            from = s;
    } else {
        from = strchr(s, 'p');
        if (from == nullptr) {
            const char *last = strrchr(path, 'p');
            from = last != nullptr && all_digits(last + 1) ? last : path;
        }
    }
    *suffix = from;
    return true;
}

int cf_lun_disk_is_used(cl *c, cl_clogh *log)
{
    for (cf_node *n : cf_each<cf_node>(c->nodes)) {
        const std::string path = lun_path(n), name = node_name(n);
        cf_device *d = cf_lookup_device_by_name(n, path.c_str());
        if (d == nullptr) {
            // The disk query makes a record for every lock device it was
            // asked about; without one nothing is known of the device.
            lun_error(c, log, text("ERROR: no device record for lock LUN %s on %s\n", path.c_str(), name.c_str()));
            c->verify_counts[CF_LOCK_ERROR_COUNT]++;
            return 1;
        }
        if (d->flags & CF_DEV_UNREADABLE) {
            lun_error(c, log,
                      text("ERROR: Device %s is specified as a lock lun device, but it could not be read on node %s\n."
                           "  Please check syslog on that node, correct the problem and try again.\n",
                           path.c_str(), name.c_str()));
            c->verify_counts[CF_LOCK_ERROR_COUNT]++;
            return 1;
        }
        const char *reason = nullptr;
        if (d->disk_id[0] != '\0')
            reason = "is used by LVM";
        else if (d->flags & CF_DEV_VXVM)
            reason = "is used by VxVM";
        else if (d->flags & CF_DEV_ASM)
            reason = "is used by ASM";
        else if (d->flags & CF_DEV_FS)
            reason = "contains a file system";
        if (reason != nullptr) {
            lun_error(c, log,
                      text("ERROR: Device %s is specified as a lock lun device, but it %s on node %s.\n"
                           "  Please specify another device for lock lun.\n",
                           path.c_str(), reason, name.c_str()));
            c->verify_counts[CF_LOCK_ERROR_COUNT]++;
            return 1;
        }
        const char *warn = (d->flags & CF_DEV_BOOT) ? "is a boot device"
                           : (d->flags & CF_DEV_PARTITIONED) ? "is a partitioned device"
                                                              : nullptr;
        if (warn != nullptr) {
            report(c, log, CL_LOG_EXTERNAL_ERROR, kWarning, CF_CL_ERR_QUORUM, CF_CL_ERR_SUB_LOCK_LUN,
                   text("WARNING: Device %s is specified as a lock lun device, but it %s on node %s.\n", path.c_str(),
                        warn, name.c_str()));
            c->verify_counts[CF_WARNING_COUNT]++;
        }
    }
    return 0;
}

int cf_private_verify_lock_lun(cl *c, int, cl_clogh *log)
{
    if (cf_lun_disk_is_used(c, log) == 1)
        return fail(-1);
    auto *first = reinterpret_cast<cf_node *>(c->nodes.first);
    if (first == nullptr)
        return 0;
    const std::string fpath = lun_path(first), fname = node_name(first);
    cf_device *df = cf_lookup_device_by_name(first, fpath.c_str());
    // cf_lun_disk_is_used refused a node without its device record.
    if (ssn(df).empty()) {
        lun_error(c, log, text("ERROR: %s is not a valid device. Validation failed.\n", fpath.c_str()));
        c->verify_counts[CF_LOCK_ERROR_COUNT]++;
        return fail(-1);
    }
    std::string wf = ssn(df), fsuffix;
    bool f_parted = true;
    if (is_mapper_device_not_partitioned(fpath.c_str(), 0, fname.c_str(), log) == 1) {
        f_parted = false;
    } else if (!cf_lun_partition_suffix(fpath.c_str(), &fsuffix)) {
        cl_clog(log, CL_LOG_ACTION, 2, CNF, "Device %s is not partitioned on %s\n", fpath.c_str(), fname.c_str());
        f_parted = false;
    }

    const char *type = nullptr;
    static const char *const types[] = {CF_LUN_TYPE_CCISS, CF_LUN_TYPE_MAPPER, CF_LUN_TYPE_SD};
    bool mismatch = false;
    for (cf_node *n : cf_each<cf_node>(c->nodes)) {
        const std::string path = lun_path(n), name = node_name(n);
        if (type != nullptr) {
            if (!begins(path.c_str(), type)) {
                lun_error(c, log, "ERROR: CLUSTER_LOCK_LUN must be of same device type on all nodes\n");
                c->verify_counts[CF_LOCK_ERROR_COUNT]++;
                return fail(-1);
            }
        } else {
            for (const char *t : types)
                if (begins(path.c_str(), t)) {
                    type = t;
                    break;
                }
        }
        cf_device *d = cf_lookup_device_by_name(n, path.c_str());
        if (ssn(d).empty()) {
            lun_error(c, log, text("ERROR: %s is not a valid device. Validation failed.\n", path.c_str()));
            c->verify_counts[CF_LOCK_ERROR_COUNT]++;
            return fail(-1);
        }
        bool parted = true;
        std::string suffix;
        if (is_mapper_device_not_partitioned(path.c_str(), 1, name.c_str(), log) == 1) {
            cl_clog(log, CL_LOG_ACTION, 1, CNF, "Device %s is not partitioned on %s\n", path.c_str(), name.c_str());
            parted = false;
        } else if (!cf_lun_partition_suffix(path.c_str(), &suffix)) {
            cl_clog(log, CL_LOG_ACTION, 2, CNF, "ERROR: Device %s is not partitioned on %s\n", path.c_str(),
                    name.c_str());
            c->verify_counts[CF_LOCK_ERROR_COUNT]++;
            parted = false;
        }
        if (parted != f_parted) {
            const bool n_first = parted;
            lun_error(c, log,
                      text("ERROR: Physical lock lun device \"%s\" is partitioned on node \"%s\" whereas physical lock "
                           "lun device \"%s\" on node \"%s\" is not partitioned.\nThis inconsistency needs to be "
                           "corrected before proceeding.\n",
                           (n_first ? dev_file(d) : dev_file(df)).c_str(), (n_first ? name : fname).c_str(),
                           (n_first ? dev_file(df) : dev_file(d)).c_str(), (n_first ? fname : name).c_str()));
            c->verify_counts[CF_LOCK_ERROR_COUNT]++;
            mismatch = true;
            continue;
        }
        const std::string wn = ssn(d);
        if (wn == wf && (!parted || suffix == fsuffix))
            continue;
        const char *line = parted ? "ERROR: Physical lock lun  device \"%s\" on node \"%s\" does not correspond to the "
                                    "same device as the physical lock lun device  \"%s\" specified for node \"%s\". "
                                    "It cannot be used for cluster lock.\n"
                                  : "ERROR: Physical lock lun device \"%s\" on node \"%s\" does not correspond to the "
                                    "same device as the physical lock lun device  \"%s\" specified for node \"%s\". "
                                    "It cannot be used for cluster lock.\n";
        lun_error(c, log, text(line, dev_file(df).c_str(), fname.c_str(), dev_file(d).c_str(), name.c_str()));
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
                "ERROR: The Physical lock lun device \"%s\" on node \"%s\" has  wwn \"%s\" \n       The physical lock "
                "lun device \"%s\" on node \"%s\" has  wwn \"%s\" \n",
                dev_file(df).c_str(), fname.c_str(), wf.c_str(), dev_file(d).c_str(), name.c_str(), wn.c_str());
        c->verify_counts[CF_LOCK_ERROR_COUNT]++;
        mismatch = true;
    }
    if (mismatch)
        return fail(-1);
    cl_clog(log, CL_LOG_ACTION, 3, CNF, "Validation passed for Lock Lun device: %s\n", fpath.c_str());
    return 0;
}

int cf_private_verify_qs_lock(cl *c, int, cl_clogh *log)
{
    auto qs_error = [&](const std::string &t) {
        error(c, log, CF_CL_ERR_QUORUM, CF_CL_ERR_SUB_QS, t);
        return fail(-1);
    };
    auto *qs = reinterpret_cast<cf_qs *>(c->qs.first);
    if (qs == nullptr)
        return qs_error(text("ERROR: Missing data for Quorum Server, cluster flags: %x\n", ntohl(c->cluster.flags)));
    const char *host = yo_get_string(c->cluster_config, "quorum_server");
    if (host == nullptr || host[0] == '\0')
        return qs_error("ERROR: No host specified for Quorum Server");
    const int ips = int(qs->addrs.count);
    // A record loaded from a database may carry a server without
    // addresses; nothing could reach it.
    if (ips <= 0)
        return qs_error("ERROR: No IP address specified for Quorum Server\n");
    if (ips > CF_QS_IPS_MAX)
        return qs_error(text("ERROR: %d Quorum server IP addresses are configured.\nMaximum number of Quorum Server IP "
                             "addresses supported are %d.",
                             ips, CF_QS_IPS_MAX));
    // The interval is text of the map: parsed and bounded before it is
    // turned into microseconds, so that a negative or huge value cannot
    // wrap past the floor.
    const char *t = yo_get_string(c->cluster_config, "quorum_polling_interval");
    double s = 0;
    if (t != nullptr) {
        char *end = nullptr;
        errno = 0;
        s = strtod(t, &end);
        while (end != nullptr && (*end == ' ' || *end == '\t' || *end == '\n'))
            end++;
        if (end == t || end == nullptr || *end != '\0' || errno == ERANGE || !std::isfinite(s) ||
            s * 1000000.0 > double(UINT32_MAX) || s * 1000000.0 < double(INT32_MIN))
            return qs_error(
                text("ERROR: The Quorum Server polling interval %s is not a valid number of seconds.\n", t));
    }
    if (s <= 0)
        return qs_error(text("ERROR: The Quorum Server polling interval %d is below the minimum value %d.\n",
                             int(trunc(s * 1000000.0)), int(CF_QS_POLLING_MIN_US)));
    const uint32_t us = uint32_t(trunc(s * 1000000.0));
    if (us < CF_QS_POLLING_MIN_US)
        return qs_error(text("ERROR: The Quorum Server polling interval %d is below the minimum value %d.\n", int(us),
                             int(CF_QS_POLLING_MIN_US)));
    return 0;
}
