// Storage inventory elements of the cluster and node records: cluster volume
// groups and devices (with per-node entries), a node's volume groups with
// their physical and logical volumes, and a node's disk devices with their
// paths.  Discovery fills them; the configuration model only carries them
// and finds them (cf_lookup.h).  Identifiers are 128-character texts that
// need not end in a NUL; lookups compare their first 128 characters.
#pragma once

#include <cstdint>

#include "utils/core/cl_list.h"

enum { CF_STORAGE_ID_LEN = 128 };

struct cf_pv {
  cl_list_node link;
  char pv_id[CF_STORAGE_ID_LEN];
  char name[CF_STORAGE_ID_LEN];  // device file
  char attr[30];                 // attribute text (the disk's hardware path)
  char intf_type[40];            // interface type of the disk
};

struct cf_lv {
  cl_list_node link;
  char name[CF_STORAGE_ID_LEN];
  uint32_t number;
  uint32_t flags;       // CF_LV_*
  char mount_dir[1024];
};

enum : uint32_t { CF_LV_FS = 0x1, CF_LV_MOUNTED = 0x2 };

// A volume group as one node sees it.
struct cf_vg {
  cl_list_node link;
  char vg_id[CF_STORAGE_ID_LEN];
  char name[CF_STORAGE_ID_LEN];
  cl_list pvs;  // cf_pv
  cl_list lvs;  // cf_lv
  uint32_t flags;       // CF_VG_* (host order)
  uint32_t cluster_id;  // cluster that owns it, 0 none (host order)
  uint32_t number;      // volume-group number (host order)
  uint32_t lock_capable;  // usable as a cluster lock
};

// A volume group of the cluster, with one cf_noded per node that sees it.
struct cf_cl_vg {
  cl_list_node link;
  char vg_id[CF_STORAGE_ID_LEN];
  char name[CF_STORAGE_ID_LEN];
  cl_list pvs;     // cf_pv
  cl_list nodeds;  // cf_noded
  uint32_t flags;       // CF_CL_VG_* / CF_VG_WANT_* (host order)
  uint32_t cluster_id;  // cluster that owns it, 0 none (host order)
  uint32_t on_all_nodes;  // every node holds it (discovery)
};

// Volume-group flags.  The present state bits 0x1-0x8 are discovery's;
// the wanted bits come from the cluster file (either makes the group
// cluster aware).  A node's group (cf_vg): 0x1 exclusive, 0x2 shared, 0x4
// activated, 0x8 activated in shared mode.  A group of the cluster
// (cf_cl_vg): 0x1 held by more than one node, 0x2 exclusive, 0x4 shared,
// 0x8 activated on some node, 0x10 activated in shared mode on some node,
// and the wanted bits.
enum : uint32_t {
  CF_VG_EXCLUSIVE = 0x1,
  CF_VG_SHARED = 0x2,
  CF_VG_ACTIVATED = 0x4,
  CF_VG_ACTIVATED_SHARED = 0x8,
  CF_CL_VG_MULTI_NODE = 0x1,
  CF_CL_VG_EXCLUSIVE = 0x2,
  CF_CL_VG_SHARED = 0x4,
  CF_CL_VG_ACTIVATED = 0x8,
  CF_CL_VG_ACTIVATED_SHARED = 0x10,
  CF_VG_WANT_EXCLUSIVE = 0x20,
  CF_VG_WANT_SHARED = 0x40,
  // The keyword that named a group of the cluster file.
  CF_VG_VOLUME_GROUP = CF_VG_WANT_EXCLUSIVE,
  CF_VG_QVIRT_VOLUME_GROUP = CF_VG_WANT_SHARED,
};

// A volume group named in the cluster file (cl.ascii_vgs).
struct cf_ascii_vg {
  cl_list_node link;
  char name[40];
  uint32_t flags;  // CF_VG_WANT_* and reader marks (host order)
};

// The volume groups the packages name for one node (cl.vm_vgs).
struct cf_pkg_vg {
  cl_list_node link;
  uint32_t node_id;  // host order
  cl_list names;     // cf_pkg_vg_name
};

struct cf_pkg_vg_name {
  cl_list_node link;
  char name[40];
};

struct cf_device_path {
  cl_list_node link;
  char path[CF_STORAGE_ID_LEN];  // device file
  uint32_t node_id;              // host order
  char disk_id[CF_STORAGE_ID_LEN];
  char hw_path[30];
  char intf_type[40];
};

// A disk device of a node.
struct cf_device {
  cl_list_node link;
  char disk_id[CF_STORAGE_ID_LEN];
  char ssn[256];                 // serial number / WWID (255 characters used)
  char name[CF_STORAGE_ID_LEN];  // device file
  cl_list paths;                 // cf_device_path
  uint32_t flags;                // CF_DEV_* (only ever added to)
  uint32_t reserved;             // as the disk descriptor carried it
  char disk_name[40];
  char intf_type[40];
};

// Device flags (cf_device.flags).
enum : uint32_t {
  CF_DEV_VXVM = 0x1,
  CF_DEV_ASM = 0x2,
  CF_DEV_NOT_REAL = 0x4,
  CF_DEV_FS = 0x8,
  CF_DEV_LOCKLUN = 0x10,
  CF_DEV_BOOT = 0x20,
  CF_DEV_PARTITIONED = 0x40,
  CF_DEV_UNREADABLE = 0x80000000u,
};

// A disk device of the cluster.
struct cf_cl_device {
  cl_list_node link;
  char disk_id[CF_STORAGE_ID_LEN];
  char label[CF_STORAGE_ID_LEN];
  cl_list nodeds;  // cf_noded
  uint32_t flags;  // CF_CL_DEVICE_* (host order)
};

enum : uint32_t { CF_CL_DEVICE_FROM_FILE = 0x1 };  // a DEVICE_LABEL of the cluster file
