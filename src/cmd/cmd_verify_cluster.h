// TEMPORARY bridge while the cluster verification is built elsewhere: the
// calls the commands make of it, declared weak so that the commands build
// without it. Removed when the cluster verification is merged.
#pragma once

#include <errno.h>
#include <stdio.h>

#include "config/cf_cluster.h"
#include "utils/cl_com_handle.h"
#include "utils/cl_log.h"

int cf_verify_cluster(cl *fresh, cl *existing, int flags, int mode, cl_com_handle *clh, const char *const *names,
                      int count, cl_clogh *log) __attribute__((weak));
int configure_cluster_pr_mode(cl *c) __attribute__((weak));
void cf_check_and_remove_vmfs_conf_files(cl *fresh, cl *existing, cl_clogh *log) __attribute__((weak));
int cf_verify_dovrak_homogeneity(cl *c, cl_clogh *log) __attribute__((weak));

inline int cmd_verify_cluster(cl *fresh, cl *existing, int flags, int mode, cl_com_handle *clh,
                              const char *const *names, int count, cl_clogh *log)
{
    if (cf_verify_cluster == nullptr) {
        fprintf(stderr, "The cluster verification is not built yet.\n");
        if (clh != nullptr)
            cl_com_close_cluster(clh);
        errno = ENOSYS;
        return -1;
    }
    return cf_verify_cluster(fresh, existing, flags, mode, clh, names, count, log);
}
