// What the quorum module's configuration (quorum_config.cpp) and its
// votes and resolution (quorum.cpp) share. Other modules use quorum.h.
#pragma once

#include <stdint.h>

#include <string>

#include "quorum/quorum.h"

#define QLOG(log, cat, lvl, ...) cl_clog((log), (cat), (lvl), CL_MOD_QRM, __VA_ARGS__)

extern cl_quorum_config *active_config;
extern cl_list2 *prior_quorum_member_ids; // the basis
extern cl_list2 *prior_quorum_site_ids;   // its sites, under site quorum
extern cl_list2 *joining_ids;
extern cl_list2 *active_ids;
// Registered lock devices by type (server, lvm, lun; others null).
extern const cl_quorum_device *quorum_devices[CL_QUORUM_TYPE_COUNT];

void quorum_free_config(cl_quorum_config **config);
// Recomputes prior_quorum_site_ids from the basis.
void quorum_recompute_basis_sites(cl_clogh *log);
// Logs an id list: "%s ids: %s\n", or "%s is empty\n".
void quorum_log_ids(int level, const char *what, cl_list2 *ids, cl_clogh *log);

// Strict unsigned decimal of at most 32 bits (no sign, no spaces, not empty).
bool quorum_parse_u32(const char *text, uint32_t *out);
