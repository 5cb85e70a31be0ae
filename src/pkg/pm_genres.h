// Generic resources of packages on the owner side: the status callbacks of
// the type-26 entries that the generic-resource daemon keeps on this node,
// what a change means for each package that lists the resource, and the
// generic-resource part of the owner evaluation and of a package start.
//
// Configuration: "/generic_resources" holds the yo text of a list of
// resource maps {"genres_name", "genres_type" ("simple" or extended),
// "pkgs": [{"pkg_name", "eval_type", "up_criteria"}]}. It is read whole on
// every use (a change, an owner evaluation, a start): a database lookup
// and a parse, cheap next to the script runs and notifications they
// decide. A value that cannot be read is logged and counts as no
// configured resources.
//
// Entries: a passthru whose global part carries, big-endian, the state at
// offset 16 (0 uninitialised, 1 down, 2 up, 5 detached) and an extended
// resource's value at offset 20. A short or inconsistent value, or a state
// outside those four, is logged and ignored.
//
// A "before_package_start" resource decides whether this node is eligible
// (notifications NOT_ELIGIBLE / OWNERSHIP, reason 15); going down under a
// package running here fails it with FAIL_WAIT. A "during_package_start"
// resource is checked when the package starts and, going down under the
// running package, disables this node for it (NODE_DISABLE_FAIL_WAIT).
// Changes wait while the package manager re-forms, while the package's
// configuration changes, and while the package is in a transitional state
// here; a replayed change names its package and touches only that one.
//
// All of it runs on the package manager's queue.
#pragma once

#include <stdint.h>

#include "pkg/pm_private.h"
#include "utils/core/yo.h"

// States of a type-26 entry.
#define PM_GENRES_UNINITIALIZED 0
#define PM_GENRES_DOWN 1
#define PM_GENRES_UP 2
#define PM_GENRES_DETACHED 5

// Offsets in the entry's global part.
#define PM_GENRES_STATE_OFFSET 16
#define PM_GENRES_VALUE_OFFSET 20

// Registers for every type-26 entry of this node (priority 50, all names)
// on "Package manager Main": 0 or the store's error. pm_init stops the
// daemon on an error.
int pm_create_genres_callbacks(void);

// The CL_STATUS_EVENT of a type-26 entry: owns the event; acknowledges it
// to the store unless it is held until a reformation ends.
void pm_genres_status_event(cl_event *event);

// One change as a yo map {"genres_name", "genres_status_event_state",
// "genres_status_event_value", "genres_status_event_pkg_id" (-1 every
// package, else that package alone)}, evaluated for every package that
// lists the resource. The yo stays the caller's.
void pm_genres_process_status_event(yo *status_event);

// The CL_PRIVATE_EVENT of kind PM_PRIVATE_GENRES (a held change replayed
// for one package): processes its yo, then deletes it and the event.
void pm_genres_private_event(cl_event *event);

// 1 when every generic resource of the package lets it run on this node,
// else 0. skip_during_start: resources evaluated during the start are not
// looked at. severity 1 logs with the prefix "Warning", others "ERROR".
// Installed as the pm_genres_check_package member of the parts table.
int pm_genres_check_package_here(pm_package *pkg, int skip_during_start, int severity);

// The configured resource list as a new yo (the caller frees it), or null
// when there is none or it cannot be read (logged).
yo *pm_get_genres_yo(void);

// The status (PM_GENRES_DOWN / PM_GENRES_UP) of one resource for one
// package: its state (simple) or the verdict of the package's up_criteria
// on its value (extended). 1 with *status when the entry could be read,
// else 0 (logged, with the prefix).
int pm_get_genres_status(const char *name, int type, const char *up_criteria, const char *eval_type,
                         const char *pkg_name, int *status, const char *prefix);
