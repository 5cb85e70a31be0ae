// Kind mark and status part of a generic resource map (see genres_status.h).
#include "config/model/genres_status.h"

void genres_set_genres_type_to_yo(yo* map, int kind) {
  if (map == nullptr) return;
  yo_set_string(map, "genres_type", kind == GENRES_TYPE_SIMPLE ? "simple" : "extended");
}

void genres_delete_genres_status(yo* map, void*) {
  if (map == nullptr || !yo_is_map(map)) return;
  yo* status = yo_map_get(map, "per_node_status");
  if (status != nullptr) yo_delete(&status);
}
