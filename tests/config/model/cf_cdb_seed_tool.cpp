// Writes the seed images of the cluster-load fuzz target into a directory
// (fuzz/corpus/cf_create_cl_fuzz/): small generated clusters and a few
// databases that hold the rarer objects (group-membership settings and
// groups, detached packages, peers objects, routed addresses, weights).
//
// Usage: cf_cdb_seed <directory>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "config/support/cf_cdb_builder.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  int rc = 0;
  rc |= cdbfx::generate_cluster(dir + "/two_nodes", 2, 3);
  rc |= cdbfx::generate_cluster(dir + "/five_nodes", 5, 6);
  rc |= cdbfx::generate_cluster(dir + "/one_node_no_packages", 1, 0);
  rc |= cdbfx::write_rare_objects(dir + "/rare_objects");
  // The client leaves an empty probe file beside each database it writes.
  for (const char* name : {"two_nodes", "five_nodes", "one_node_no_packages", "rare_objects"})
    unlink((dir + "/" + name + ".tmp").c_str());
  if (rc != 0) fprintf(stderr, "a seed could not be written\n");
  return rc != 0 ? 1 : 0;
}
