// Parsed configuration-database path names, for the loaders of the cluster
// record: "/nodes/n1/networks" has the three elements "nodes", "n1" and
// "networks"; "/" has none.  The path is copied once and cut in place, so
// every element is a zero-terminated text owned by the cdb_name.
#pragma once

struct cdb_name {
  char* copy;
  int element_count;
  char** elements;
};

// A new parsed name of path (which begins with '/'); free with
// destroy_cdb_name.  Empty elements (doubled or trailing '/') are kept out.
cdb_name* create_cdb_name(const char* path);
int get_cdb_name_element_count(const cdb_name* name);
// Element index, which must be below the count (misuse stops the process).
const char* get_cdb_name_element(const cdb_name* name, int index);
// Frees name; null is ignored.
void destroy_cdb_name(cdb_name* name);
