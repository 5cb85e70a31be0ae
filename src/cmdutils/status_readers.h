// Small readers for programs that inspect the cluster without building a
// cluster record: single fields of status database entries (passthru
// values: a global part and equal-sized items), a few configuration
// database objects, node id to name, and the texts of quorum-server status
// and state.
//
// Status entries come from the cluster daemon: every reader checks that
// the part or item holds the field it reads and answers 22 (or the
// documented empty value) instead of reading past. Results: 0; 2 the part
// is not of the expected type, or the node is unknown; 3 the entry's
// version predates the field; 22 the minimum-version word is newer than
// this reader, an index is out of range, or the field lies outside the
// part; -1 a configuration database step failed (logged, module UTL).
//
// Configuration readers open and close their own database connection on
// the caller's handle (null: this node's file); a process holds one
// connection at a time, so they must not be called while it holds one.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct cl_com_handle;

// Part types of the cluster status entry and the membership state entry.
#define ST_CL_GLOBAL_TYPE 100
#define ST_CL_NODE_TYPE 101
#define ST_CM_NODE_TYPE 102
// Newest minimum-version words these readers understand.
#define ST_CL_READER_LEVEL 3
#define ST_PKG_READER_LEVEL 5
#define ST_GMS_READER_LEVEL 1
// Names and their buffers.
#define ST_NODE_NAME_LEN 40
#define ST_CL_NAME_LEN 40
#define ST_IF_NAME_LEN 16
#define ST_PKG_OLD_ITEM_SIZE 24

// ---- cluster status entry
int get_cl_name(cl_com_handle *clh, void *entry, char *out);
int get_cl_name2(void *entry, char *out, size_t size);
int get_cl_id(void *entry, uint32_t *out);
int get_cl_coordinator(void *entry, uint32_t *out);
uint32_t get_cl_incarnation(void *entry);   // 0 when the field is missing
uint32_t get_cl_num_nodes(void *entry);
int get_node_in_cluster(cl_com_handle *clh, void *entry, uint32_t index, char *out);
int get_node_status(void *entry, uint32_t index, uint32_t *out);
int get_cl_node_id(void *entry, uint32_t index, uint32_t *out);
int get_cl_node_name(void *entry, uint32_t index, char *out, size_t size);
int get_cl_node_new(void *entry, uint32_t index, uint32_t *out);

// ---- membership state entry
int get_cm_state(void *entry, uint32_t index, uint32_t *out);

// ---- group membership and package status entries
int validate_gms_status_version(void *entry);
// The group-membership state (the global part's fifth word); EINVAL when
// the part is too short for it.
int get_gms_state(void *entry, uint32_t *out);
int validate_pkg_version(void *entry);
int get_pkg_owner(cl_com_handle *clh, void *entry, char *out);
uint32_t get_pkg_owner_id(void *entry);     // 0 when the field is missing
uint32_t get_pkg_state(void *entry);        // 0 when the field is missing
const char *convert_state(uint32_t state);  // "not owned" ... "halting", "unknown"
uint32_t get_pkg_global_flags(void *entry); // 0 when the field is missing
uint32_t get_pkg_num_nodes(void *entry);
int get_p_node_name(cl_com_handle *clh, void *entry, uint32_t index, char *out);
// The item's node id; -1 with errno EINVAL for a newer entry, an index out
// of range or a short item.
long get_p_node_id(void *unused, void *entry, uint32_t index);
int get_p_node_local_flags(void *entry, uint32_t index, uint32_t *out);
int get_p_node_local_state(void *entry, uint32_t index, uint32_t *out);
int get_p_node_p_state(void *entry, uint32_t index, uint32_t *out);

// ---- interface, subnet and service status entries (0 / empty when the
// field is missing)
void get_if_status(void *entry, char *name, uint32_t *status);
uint32_t get_subnet_status(void *entry);
uint32_t get_serv_status(void *entry);
// 0 for entries of version 2 or lower, whose field is then also set to 0.
uint32_t get_serv_restart_limit(void *entry);
uint32_t get_serv_restart_count(void *entry);

// ---- quorum-server status: static words from the global part of size
// bytes ("unknown" when it does not hold the fields)
const char *cf_qs_status(const void *global, size_t size);
const char *cf_qs_state(const void *global, size_t size);

// ---- configuration readers
// 0 and the name of the node with that id (out holds ST_NODE_NAME_LEN
// bytes); 2 when no node has it; else the summary read's failure.
int get_cdb_node_name(cl_com_handle *clh, uint32_t node_id, char *out);
// The cluster's lock flags exactly as stored (network order) and its lock
// volume group names: 0 or -1.
int get_cdb_cluster_lock(cl_com_handle *clh, uint32_t *flags, char *first, size_t first_size,
                         char *second, size_t second_size);
// The node's lock device names for the cluster flags as stored: 0, 22
// (node id 0), or the node lookup's failure.
int get_cdb_node_lock(cl_com_handle *clh, const char *node, uint32_t cluster_flags, char *first,
                      size_t first_size, char *second, size_t second_size);
int get_cdb_node_number_nif(cl_com_handle *clh, const char *node);
int get_node_num_nifs(cl_com_handle *clh, const char *node);
// For the node's first n interfaces: names (16 bytes each), hardware paths
// (32 bytes each) and roles ("PRIMARY" with an address, else "STANDBY";
// static texts). 0, -1, 22 (fewer interfaces than n), or a lookup failure.
int get_cdb_node_nifs_list(cl_com_handle *clh, const char *node, int n, char (*names)[16],
                           char (*hw_paths)[32], const char **roles);
// New copies (hm_free) of "/cluster/gms" (1040 bytes) and of the first
// quorum server (68 bytes): 0 or -1.
int get_cdb_gms_config(cl_com_handle *clh, void **out);
int get_cdb_qs_config(cl_com_handle *clh, void **out);
