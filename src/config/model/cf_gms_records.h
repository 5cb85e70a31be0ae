// The group-membership elements of the cluster record: the configured
// groups with their primaries, built from their stored objects. The
// cluster record's loader and the commands' group list (cmdutils/cf_gms.h)
// build them alike, so both lists hold the same elements. Caller's thread,
// no locks.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "cdb/cdb_object.h"
#include "config/model/cf_cluster.h"
#include "utils/core/cl_list.h"
#include "utils/core/cl_log.h"

// Builders of the list elements from a stored object (values shorter than
// the element's copy are copied as far as they go). Null without a value.
cf_gms_group *cf_add_gms_group_object(cl_list *groups, cl_config_object *o, cl_clogh *log);
cf_gms_primary *cf_add_gms_primary_object(cl_list *primaries, cl_config_object *o,
                                          cl_clogh *log);

// The group's name (up to 32 bytes at its value's name offset) into out of
// size bytes, terminated.
void cf_gms_group_name(const cf_gms_group *g, char *out, size_t size);
// The primary's id, the node its member runs on and, between the two,
// the member's process id.
uint32_t cf_gms_primary_id(const cf_gms_primary *p);
uint32_t cf_gms_primary_node_id(const cf_gms_primary *p);
uint32_t cf_gms_primary_pid(const cf_gms_primary *p);
