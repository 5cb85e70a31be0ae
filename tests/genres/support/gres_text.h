// Yo texts of generic-resource tests: requests and replies (maps of
// strings) and "/generic_resources" lists.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace hmtest {

using text_pairs = std::vector<std::pair<std::string, std::string>>;

// The yo text of a map of strings, without its NUL.
std::string gres_map_text(const text_pairs &kv);
// The yo text of a list of {genres_name, genres_type} maps, without NUL.
std::string gres_config_text(const text_pairs &name_type);

} // namespace hmtest
