// Vocabularies of the structured error output: the names of error types
// and subtypes of clusters, nodes and packages, and the package types of
// module scripts and of script messages (see cf_clfile.h).
#include <cstring>

#include "config/clfile/cf_clfile.h"

namespace {

template <size_t N>
const char* name_of(const char* const (&table)[N], int n) {
  return n >= 1 && static_cast<size_t>(n) <= N && table[n - 1] != nullptr ? table[n - 1] : "";
}

const char* const kClTypes[] = {
    "Network",  "Quorum",   "Storage",         "Service",       "Resource",
    "Timeout and other params", "Security", "VMFS Parameters", "Miscellaneous",
};

const char* const kClSubtypes[] = {
    "Heartbeat",    "Stationary",    "Subnet",       "Interface",
    "IP monitor",   "Polling target", "Lock lun",    "Quorum server",
    "Lock VG",      "Lock disk",     "Volume group", "Service",
    "Capacity",     "Configuration parameters", "Access control policy", "User validation",
    "Host",         "Miscellaneous",
};

const char* const kNodeTypes[] = {
    "Network", "Storage", "Quorum", "Service", "Resource", "Miscellaneous",
};

// Subtype 10 has no name.
const char* const kNodeSubtypes[] = {
    "Interface", "Subnet", "Polling target", "Volume group", "Physical volume", "Lock lun",
    "Quorum server", "Service", "Capacity", nullptr, "Miscellaneous",
};

const char* const kPkgTypes[] = {
    "Package Startup Parameters", "Resource Parameters", "Toolkit Parameters",
    "Replication Parameters",     "Site Controller Parameters", "Package Dependency",
    "Security",                   "Event Notifications",  "Miscellaneous",
};

const char* const kPkgSubtypes[] = {
    "Startup Parameters",
    "Failover Parameters",
    "Package Weights",
    "Timeout and Log Parameters",
    "Storage",
    "File System",
    "Network",
    "Persistent Reservation",
    "Service",
    "External Script",
    "External Pre Script",
    "Generic Resource",
    "Oracle Toolkit",
    "NFS Toolkit",
    "Apache Toolkit",
    "Sybase Toolkit",
    "Tellmar Toolkit",
    "Varrow Replication Parameters",
    "Host Based Replication Parameters",
    "Site Controller Parameters",
    "Package Dependency",
    "Access Control Policy",
    "Email",
    "VMFS Parameters",
    "Pellit Toolkit",
    "Miscellaneous",
};

struct pkg_kind {
  int type;
  int subtype;
};

constexpr pkg_kind kPkgMisc = {9, 26};

struct script_row {
  const char* name;
  pkg_kind kind;
};

const script_row kScripts[] = {
    {"hm/volume_group.sh", {2, 5}},      {"hm/filesystem.sh", {2, 6}},
    {"hm/package_ip.sh", {2, 7}},        {"hm/pr_cntl.sh", {2, 8}},
    {"hm/service.sh", {2, 9}},           {"hm/external.sh", {2, 10}},
    {"hm/external_pre.sh", {2, 11}},     {"hm/vmfs.sh", {2, 24}},
    {"hm/vmfs_end_val.sh", {2, 24}},     {"oracle/tkit_module.sh", {3, 13}},
    {"nfs/tkit_module.sh", {3, 14}},     {"nfs/lock_migration.sh", {3, 14}},
    {"apache/tkit_module.sh", {3, 15}},  {"sybasetoolkit/haase.sh", {3, 16}},
    {"sybasetoolkit/hadra.sh", {3, 16}}, {"sybasetoolkit/hars.sh", {3, 16}},
    {"dts/varrowrc.sh", {4, 18}},        {"ext/lonreach.sh", {4, 19}},
    {"ext/lonreach_val.sh", {4, 19}},    {"hm/sc.sh", {5, 20}},
};

pkg_kind script_kind(const char* name) {
  if (name == nullptr) return kPkgMisc;
  for (const script_row& r : kScripts)
    if (strcmp(r.name, name) == 0) return r.kind;
  if (strstr(name, "sap") != nullptr) return {3, 17};
  if (strstr(name, "mssql") != nullptr) return {3, 25};
  return kPkgMisc;
}

// Tested in this order: the first text found anywhere in the message wins.
const script_row kMessages[] = {
    {"WARNING: Filesystem -", {2, 6}},
    {"WARNING: Package_ip -", {2, 7}},
    {"WARNING: NFS toolkit -", {3, 14}},
    {"WARNING: Oracle toolkit -", {3, 13}},
    {"WARNING: spanmirror -", {4, 18}},
};

pkg_kind message_kind(const char* text) {
  if (text == nullptr) return kPkgMisc;
  for (const script_row& r : kMessages)
    if (strstr(text, r.name) != nullptr) return r.kind;
  return kPkgMisc;
}

}  // namespace

const char* get_cl_type_str(int type) { return name_of(kClTypes, type); }
const char* get_cl_subtype_str(int subtype) { return name_of(kClSubtypes, subtype); }
const char* get_node_type_str(int type) { return name_of(kNodeTypes, type); }
const char* get_node_subtype_str(int subtype) { return name_of(kNodeSubtypes, subtype); }
const char* get_pkg_type_str(int type) { return name_of(kPkgTypes, type); }
const char* get_pkg_subtype_str(int subtype) { return name_of(kPkgSubtypes, subtype); }

int get_pkg_type_from_scriptname(const char* name) { return script_kind(name).type; }
int get_pkg_subtype_from_scriptname(const char* name) { return script_kind(name).subtype; }
int get_pkg_type_from_message(const char* text) { return message_kind(text).type; }
int get_pkg_subtype_from_message(const char* text) { return message_kind(text).subtype; }
