// Platform variables of /etc/hxcluster.conf and the standard paths.
//
// The file names the system's directories (HMCONF, HMRUN, HMSBIN, HMLBIN,
// HMLIB ...) and a few switches (HM_TEST_LIB, per-daemon log settings) as
// NAME=value lines; there are no built-in defaults. It is read on first use
// and again after destroy_platform_vars. Paths written with $NAME are
// expanded through it.
//
// Before set_platform_var_threaded the functions take no lock and must be
// used from one thread.
#pragma once

#include <cstdio>

#include "utils/core/cl_list.h"

#define PLATFORM_VAR_BUF_SIZE 820
#define PLATFORM_VAR_MAX_LINES 499
#define PLATFORM_VAR_FILE "/etc/hxcluster.conf"

// Value of the first entry named name, owned by the map and valid until it
// is forgotten; NULL for a name that is not letters, digits and '_', an
// unknown name, or a file that cannot be loaded.
const char *get_platform_var(const char *name);
// Expands $NAME references of path into buf (size bytes). Returns 0, or -1
// with errno ENOENT (unknown variable, also '$' not followed by a name) or
// ENAMETOOLONG (the result does not fit buf); on failure buf is empty.
// A text in single quotes is copied without expansion.
int expand_platform_vars(const char *path, char *buf, size_t size);
// Forgets the map; the next use reads the file again.
void destroy_platform_vars(void);
// Creates the mutex that guards the map from then on.
void set_platform_var_threaded(void);
// 0 when the process may read the platform file, else the errno of
// access(R_OK); copies the file's path into buf when given (820 bytes).
int check_conf_file_access(char *buf);

// Standard paths: each expands a fixed text into buf (820 bytes) and
// returns expand_platform_vars' result.
int get_config_dir(char *buf);          // $HMCONF
int get_run_dir(char *buf);             // $HMRUN
int get_bconfig_filename(char *buf);    // $HMCONF/hxclconfig
int get_nodelist_file(char *buf);       // $HMCONF/hxpeerallow
int get_lock_file(char *buf);           // $HMCONF/config.lck
int get_hxnotdisk_file(char *buf);      // $HMCONF/hxnotdisk.conf
int get_hxignoretypes_file(char *buf);  // $HMCONF/hxignoretypes.conf
int get_pd_file(char *buf);             // $HMCONF/hmlxpdf.txt

// Writes the process id as "%u\n" into the (expanded) path, mode 0644.
// Returns 0, or -1 with errno (logged).
int cl_write_pid_file(const char *path);
// Removes the (expanded) file; unlink's result.
int cl_clear_pid_file(const char *path);

// The map layer under these functions.
struct platform_var_entry {
    cl_list_node links;
    char *name;  // PLATFORM_VAR_BUF_SIZE bytes
    char *value; // PLATFORM_VAR_BUF_SIZE bytes
};
struct platform_var_map {
    cl_list entries;
    int populated;
};
void init_platform_var_map(platform_var_map *map);
// 0, or -1 on a bad line, the line limit, or a file that cannot be opened
// (logged); a failed population leaves the map empty. Populating a
// populated map is an assertion failure.
int populate_map_from_filename(platform_var_map *map, const char *path);
int populate_map_from_file(platform_var_map *map, FILE *fp);
platform_var_entry *find_entry_by_env_name(platform_var_map *map, const char *name);
int get_entry_value(platform_var_entry *entry, char *buf);
void destroy_platform_var_map(platform_var_map *map);
void destroy_platform_var_map_entry(platform_var_entry *entry);

// Test seam: read the variables from path instead of /etc/hxcluster.conf
// (NULL restores it) and forget the loaded map. Product code never calls it.
void platform_vars_set_file_for_test(const char *path);
