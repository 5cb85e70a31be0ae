// Start-up of the node access layer `cl_com`, the process's IP mode as the
// local configuration daemon reports it, and the cluster names the probed
// nodes claim.
//
// Callers: the role set-ups (cl_com_online.h and the cluster daemon's),
// commands at start (cl_com_ip_mode_check), the node search (cluster-name
// list) and programs listing clusters.
//
// Start-up and the IP-mode query run during program start, before other
// threads use the layer; the cluster-name list is read and built under
// com_lock.
#pragma once

#include <netinet/in.h>
#include <stddef.h>

#include "utils/core/cl_list.h"
#include "utils/core/cl_log.h"

#define CL_COM_PROGRAM_NAME_MAX 1024
#define CL_COM_CONFIG_FILE_MAX 4096
#define CL_COM_IP_MODE_TIMEOUT_S 30

// One entry of the cluster-name list.
struct cl_com_cluster_name {
    cl_list_node link;
    char *name;
};

#ifdef __cplusplus
extern "C" {
#endif

extern int cl_com_p_initialized; // 1 once the layer has started
extern char cl_com_p_local_hostname[40];
extern char cl_com_p_config_file[CL_COM_CONFIG_FILE_MAX];
extern char cl_com_p_program_name[CL_COM_PROGRAM_NAME_MAX];
extern cl_list cluster_name_list; // of cl_com_cluster_name

// Starts the layer once (later calls do nothing and return 0): local host
// name, configuration file path, program name (non-empty and shorter than
// 1023 characters, else an assertion failure), request header data, the
// target table (local_only: 1 for the cluster daemon and its local root
// clients) and the probed-node table. 0, or -1 leaving it not started.
int cl_com_p_init(int local_only, const char *progname, cl_clogh *log);
// Marks the layer not started (nothing is freed).
void cl_com_p_undo_init(void);
// 1 when name is the local host (compared whole, or up to the first '.'
// when either name has one).
int cl_com_p_is_local_host(const char *name);

// Asks the local configuration daemon (UDP, op 77) for the IP mode and
// sets hm_ipmode: 0, or -1 (nothing sent, no reply within 30 s, or a
// reply that is not op 78 with mode 1, 2 or 3 from the daemon's loopback
// port). The socket is always closed.
int cl_com_ip_mode_check(cl_clogh *log);
// Test seam: the daemon's UDP port (host order; 0 restores 5302) and the
// reply wait in milliseconds (0 restores 30 s).
void cl_com_ip_mode_set_for_test(in_port_t port, int timeout_ms);

// Iterates over the cluster names of the probed nodes: empty buf asks for
// the first, a name for the next; empty result: no more. EINVAL (not
// started, no buffer, unknown name), ENOMEM, ENOSPC (buf holds the first
// size bytes, unterminated). Takes com_lock.
int cl_com_get_next_cluster_name(char *buf, size_t size);

// The list behind it (com_lock held): rebuilt from the table, dropped, or
// searched.
int cl_com_p_create_cluster_name_list(void);
void cl_com_p_destroy_cluster_name_list(void);
struct cl_com_cluster_name *cl_com_p_lookup_cluster_name_list(const char *name);

#ifdef __cplusplus
}
#endif
