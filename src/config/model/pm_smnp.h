// The special multi-node package table: the two system multi-node packages
// of the outside cluster volume manager and file system, known by a fixed
// table (names, directories, pre-shutdown check service, version-check
// command), and its two lookups.  The package readers and writer, the
// configuration-file reader and the node commands name the volume-manager
// package through it; the cluster daemon keeps its own copy.
//
// Runs in the caller's thread; pm_smnp_cvm_package_name starts shell
// commands and waits for them.
#pragma once

#include <stdint.h>

// One row of the table.  Columns 3 and 4 are for messages and the platform's
// software inventory.
struct pm_smnp_config {
  const char* name;               // package name
  const char* dir;                // where its files live
  const char* description;        // product, in messages
  const char* product;            // installed-software name
  const char* conf_file;          // package configuration file
  const char* control_script;
  const char* pre_shutdown_service;
  const char* pre_shutdown_script;
  uint32_t pre_shutdown_timeout_us;
  const char* kind;               // "STORAGE_GROUP"
  const char* version_check;      // shell command; exit 0 when the version fits
};

enum { PM_SMNP_CONFIG_COUNT = 2 };
extern const pm_smnp_config pm_smnp_configs[PM_SMNP_CONFIG_COUNT];

// The row whose package name equals name exactly, or NULL.
const pm_smnp_config* pm_smnp_lookup(const char* name);

// The package name of the first row (in table order) of kind
// "STORAGE_GROUP" whose configuration file opens for reading and whose
// version-check command, run through /bin/sh, exits 0; NULL when none does.
// A row whose file does not open runs no command.  Nothing is cached: every
// call tests the files and runs the commands again.
const char* pm_smnp_cvm_package_name(void);

// Test seam: a directory put in front of the table's configuration files and
// version-check commands (NULL: none, the table as it is).  The directory
// must not contain a single quote.
void pm_smnp_set_root_for_test(const char* dir);
