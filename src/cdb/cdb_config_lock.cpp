// Configuration locks for the offline database (see cdb_config_lock.h), on
// the cluster configuration model's locks.
#include "cdb/cdb_config_lock.h"

#include "utils/com/cf_lock.h"

// Nodes whose configuration daemon cannot be reached are left unprotected.
#define CDB_LOCK_CLUSTER_FLAGS 2

int cdb_config_lock_node(cl_com_handle *node, cl_clogh *log)
{
    return cf_lock_node(node, log) == 0 ? 0 : -1;
}

int cdb_config_lock_cluster(cl_com_handle *cluster, cl_clogh *log)
{
    return cf_lock_cluster(cluster, CDB_LOCK_CLUSTER_FLAGS, log);
}

void cdb_config_unlock_node(cl_com_handle *node, cl_clogh *log)
{
    cf_unlock_node(node, log);
}

void cdb_config_unlock_cluster(cl_com_handle *cluster, cl_clogh *log)
{
    cf_unlock_cluster(cluster, log);
}
