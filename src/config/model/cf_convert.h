// Two helpers of remote runs: the environment a remote daemon start passes
// on (TZ and LANG of this process), and running the database conversion
// tool on one node.
//
// Callers: the cluster start, the configuration daemon's node start and
// its database sync between nodes of different releases.
#pragma once

#include "utils/core/cl_log.h"

// Longest "NAME=value" text an environment entry may have.
#define CF_ENV_TEXT_MAX 4095

// Fills envp (capacity slots, the closing NULL included) from index 0 with
// "TZ=..." and "LANG=..." of this process, each only when set and not
// empty, then a NULL. 0, or -1 when they do not fit ("envp array is too
// small (%d) in cf_start_cluster\n"; the array is freed). unused must be
// NULL.
int gather_env(void *unused, char **envp, int capacity, cl_clogh *log);
// Adds "name=value" at *index when the variable is set, not empty and its
// text fits CF_ENV_TEXT_MAX; *index moves on. 0, or -1 when the array has
// no room for it and the closing NULL.
int get_env_var(const char *name, char **envp, int capacity, int *index);
// Puts a copy of text at envp[*index] and moves *index on. 0.
int add_str(char **envp, int *index, const char *text);
// Frees every text of a NULL-terminated array and clears its slots.
void free_env(char **envp);

// Runs argv (argv[0] is the program) on node through its configuration
// daemon, with no environment, and waits for it. 0 when it ran and exited
// with 0; -1 with errno: EINVAL for a missing argument, the remote run's
// error, or EIO for a non-zero exit status (logged).
int convert_cdb_file(char *const argv[], const char *node, cl_clogh *log);
