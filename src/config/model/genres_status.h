// The kind mark and the per-node status part of one generic resource map
// (an element of the cluster's generic-resource list: "genres_name",
// "pkgs", and at run time "per_node_status").
#pragma once

#include "utils/core/yo.h"

enum : int {
  GENRES_TYPE_SIMPLE = 1,
  GENRES_TYPE_EXTENDED = 2,
};

// Writes "genres_type" = "simple" (kind 1) or "extended" (any other kind).
void genres_set_genres_type_to_yo(yo* map, int kind);
// Deletes the "per_node_status" part of the map when it has one; unused is
// not read.
void genres_delete_genres_status(yo* map, void* unused);
