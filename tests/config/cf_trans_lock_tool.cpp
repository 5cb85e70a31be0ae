// cf_trans_lock: a second process that takes the cluster lock by
// transaction of cluster c1, for the lock tests.
//
//   cf_trans_lock CONF GO_FILE
//
// Reads its platform variables from CONF (HMRUN names the stand-in cluster
// daemon), sees this node running c1 in its probed-node table, locks, and
// prints "locked rc=<r> not_locked=<n> errno=<e>"; then waits (at most
// 60 s) until GO_FILE exists, unlocks, prints "unlocked" and exits.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "config/cf_trans_lock.h"
#include "config/support/cf_store_sample.h"
#include "lcomm/cl_local.h"
#include "utils/cl_com_init.h"
#include "utils/cl_com_online.h"
#include "utils/cl_com_probed.h"
#include "utils/cl_com_search.h"
#include "utils/platform_vars.h"
#include "utils/support/cl_com_table.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: cf_trans_lock CONF GO_FILE\n");
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  platform_vars_set_file_for_test(argv[1]);
  if (cl_com_p_init(0, "cf_trans_lock", nullptr) != 0) return 3;
  valid_target_mask = CL_COM_ALL_TARGETS;
  cl_com_p_search_count = 1;
  // The client reaches the cluster daemon over its local socket.
  cl_com_p_online_connect_func = cl_local_online_connect;
  cl_com_p_online_disconnect_func = cl_local_cl_disconnect;
  cl_com_p_on_local_online_root_target = 1;
  hmtest::com_apply({hmtest::com_self(cl_com_p_local_hostname, "c1", 7, 1)});
  cl* c = storefx::new_cluster("c1", 7);
  int not_locked = -1;
  cl_config_handle* h = nullptr;
  int rc = cf_lock_cluster_if_online(c, &not_locked, &h, nullptr);
  printf("locked rc=%d not_locked=%d errno=%d\n", rc, not_locked, rc == 0 ? 0 : errno);
  for (int i = 0; i < 600 && access(argv[2], F_OK) != 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  cf_unlock_cluster_if_online(not_locked, &h, nullptr);
  printf("unlocked\n");
  cf_destroy_cluster(&c);
  return 0;
}
