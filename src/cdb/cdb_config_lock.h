// Configuration locks for the offline database: the lock of a node
// ("$HMCONF/config.lck", held through its configuration daemon) or of every
// node of a cluster. Callers: cl_config_p_lock / cl_config_p_unlock
// (cdb_offline.h) only.
// They are the cluster configuration model's locks (utils/com/cf_lock.h).
#pragma once

#include "utils/com/cl_com_handle.h"
#include "utils/core/cl_log.h"

// 0 when this process holds the lock afterwards, else -1 with errno.
int cdb_config_lock_node(cl_com_handle *node, cl_clogh *log);
// Every node of the cluster; nodes whose daemon cannot be reached are
// skipped. 0 or -1 with errno.
int cdb_config_lock_cluster(cl_com_handle *cluster, cl_clogh *log);
// Release what this process holds; others are left alone.
void cdb_config_unlock_node(cl_com_handle *node, cl_clogh *log);
void cdb_config_unlock_cluster(cl_com_handle *cluster, cl_clogh *log);
