// Package dependencies (pm_dep.cpp) and the package environment file
// (pm_pkgenv.cpp).
//
// Records. Each package keeps one pm_dependency per object below
// /pkgs/<package>/dependencies, in the order of the database lookup,
// loaded at start by pm_load_pkg_dep_config. A dependency value is four
// network-order words: +0 the package depended on, +4 not read, +8 the
// dependency id, +12 flags (0x1 same node, 0x2 any node, 0x4 different
// node, 0x8 all nodes: the first of these bits in that order wins; 0x10
// the other package must be down). Values of twelve bytes (older writers)
// read as a same-node dependency; shorter ones are corrupt and fail the
// load with their line.
//
// Status entries. Each dependency has a status entry of type 18 on every
// node, "<package>|<dependency>", holding the placement engine's verdict
// per node as a passthru value: a 20-byte global part {0, 1, 1,
// pkg_incarnation, dependency id} and one 24-byte item per node {0, 1, 1,
// pkg_incarnation, node id, 1 satisfied / 0}, all network order. The
// coordinator sets its own entry and sends the value to every other member
// as UPDATE_SDB_REQ sub-op 1 (the value at offset 68, length in word 9,
// offset in word 10; no reply); the members store it (pm_owner_setting.cpp).
//
// All of it runs on the event thread of "Package manager Main".
#pragma once

#include <stdint.h>

#include <string>

#include "pkg/pm_private.h"

struct pe_dependee;
struct bconfig_p_dep;

// Loads the package's dependency records (emptying the list first) and
// creates their status entries on this node; also takes the package's
// priority and successor halt time-out from its /pkgs value (word 8 at
// most 1, as older writers left it: both 0; else from offsets 2116 and
// 2120). 0, or -1 after its line: the package value cannot be read, a
// dependency value is corrupt or has no location bit, or an entry cannot
// be created. A package without dependencies loads with none and 0.
int pm_load_pkg_dep_config(pm_package *pkg);
// The location of the dependency from the value's flags into dep: 0, or
// -1 with "Illegal DEPENDENCY_LOCATION specified for the package
// dependency %s.\n" when none of the four location bits is set.
int pm_set_dep_location(pm_dependency *dep, const bconfig_p_dep *value);
// The package's record of that dependency id / of that name, or none.
pm_dependency *pm_find_pkg_dependency(pm_package *pkg, uint32_t dependency_id);
pm_dependency *pm_lookup_dep(cl_list *dependencies, const char *name);
// Frees the record's name and the record (none: nothing); the caller has
// taken it off its list.
void pm_del_pkg_dep_elem(pm_dependency *dep);
// The record's status entry "<package>|<dependency>" (type 18) on this
// node: created or deleted. 0, or -1 after its lines.
int pm_create_dep_sdb_entry(pm_package *pkg, pm_dependency *dep);
int pm_delete_dep_sdb_entry(pm_package *pkg, pm_dependency *dep);
// The same for every record of the package, going on after a failure: 0,
// or the last failure (-1).
int pm_create_dep_sdb_entries(pm_package *pkg);
int pm_delete_dep_sdb_entries(pm_package *pkg);

// ---- the pm_parts members of this part

// Publishes one dependency's per-node result (the coordinator, after a
// placement evaluation): this node's entry, then UPDATE_SDB_REQ sub-op 1
// to every other member (11, nobody else to address, is not an error).
// The package must hold a record of the dependee's id; an entry that
// cannot be set stops the daemon (its peers would read a stale verdict).
void pm_publish_pkg_dep_status(pm_package *pkg, pe_dependee *dep);
// The number of packages this package depends on that are in maintenance
// (0 without dependencies; -1 when the database cannot be read), their
// names appended to names (when given) as "A, B".
int pm_count_dependees_in_maintenance(pm_package *pkg, std::string *names);
// 1 when the package may keep running here after maintenance: the owner
// evaluation (switching not checked, maintenance overridden) passes and
// every service of the package is fine; else 0.
int pm_check_pkg_health(pm_package *pkg);

// ---- the environment file (pm_pkgenv.cpp)

// Writes $HMRUN/pkgenv/<package>.env from the package's attribute map
// (/pkgs/<package>/config) and prefixes (/pkgs/<package>/prefixes),
// through the file-assist link, mode 0644 (the scripts source it). 0:
// queued, or nothing to write (no attribute map, no prefixes, or no
// converter of the maps in this build, logged once); -1: a name that
// cannot name a file ("/", ".." or empty), a map that cannot be read, or
// no text from the converter (each logged; nothing written).
int pm_write_pkg_env_info(const char *package_name);
// The text pm_write_pkg_env_info writes, made from the maps as this
// process's database holds them (the cluster daemon's own, or else the
// node's database file): 1 with *text; 0 and -1 as pm_write_pkg_env_info
// (0: nothing to write).
int pm_read_pkg_env_text(const char *package_name, std::string *text);
// Queues text whole (without a terminating NUL) as the package's
// environment file, mode 0644: 0, or -1 when the name cannot name a file
// or $HMRUN cannot be expanded (logged, nothing written). The queueing's
// own refusal is not examined.
int pm_write_pkg_env_file(const char *package_name, const std::string &text);
// The text of the environment file made from the maps: 1 with *text; -1
// when the converter makes none.
int pm_pkg_env_text(yo *attributes, yo *prefixes, std::string *text);
