// cf_trans_lock: a process on a cluster node that takes the cluster lock by
// transaction, for the lock tests.
//
//   cf_trans_lock CLUSTER ID GO_FILE [helper]
//
// It finds the cluster CLUSTER (id ID) through the node search (its
// /etc/hxcluster.conf names HMRUN) and reaches the cluster daemon over its
// local socket, as root on a cluster node does. It locks and prints
// "locked rc=<r> not_locked=<n> errno=<e> busy=<count of the in-progress
// message>"; without a transaction it then connects to the database once
// more and prints "reconnect rc=<r>"; then waits (at most 60 s) until
// GO_FILE exists, unlocks (with "helper": through the roll-back helper on
// the handle, printing "rollback rc=<r>"), prints "unlocked" and exits.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "config/model/cf_trans_lock.h"
#include "config/support/cf_store_sample.h"
#include "lcomm/cl_local.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_init.h"
#include "utils/com/cl_com_online.h"
#include "utils/com/cl_com_search.h"
#include "utils/msg/cl_msg.h"
#include "utils/support/log_capture.h"

namespace {

const char kBusy[] =
    "There appears to be a configuration operation in progress.\nAttempting the operation again may succeed.\n";

}  // namespace

int main(int argc, char** argv) {
  bool helper = argc == 5 && strcmp(argv[4], "helper") == 0;
  if (argc != 4 && !helper) {
    fprintf(stderr, "usage: cf_trans_lock CLUSTER ID GO_FILE [helper]\n");
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const char* name = argv[1];
  const char* go = argv[3];
  cl_msg_init(1, nullptr);
  if (cl_com_am_generic_client("cf_trans_lock", nullptr) != 0) {
    printf("start failed errno=%d\n", errno);
    return 3;
  }
  cl_com_search(CL_COM_SEARCH_LOCAL_CLUSTER, nullptr, 0, nullptr, 0, nullptr);
  // As root on the node: the cluster daemon over its local socket.
  cl_com_p_online_connect_func = cl_local_online_connect;
  cl_com_p_online_disconnect_func = cl_local_cl_disconnect;
  cl_com_p_on_local_online_root_target = 1;
  cl* c = storefx::new_cluster(name, uint32_t(strtoul(argv[2], nullptr, 10)));
  int not_locked = -1;
  cl_config_handle* h = nullptr;
  int rc, err, busy;
  {
    hmtest::LogCapture log;
    rc = cf_lock_cluster_if_online(c, &not_locked, &h, nullptr);
    err = rc == 0 ? 0 : errno;
    busy = log.count(kBusy);
  }
  printf("locked rc=%d not_locked=%d errno=%d busy=%d\n", rc, not_locked, err, busy);
  if (h == nullptr) {
    // Nothing may be left connected: one connection per process.
    cl_com_handle* clh = cl_com_open_cluster(name, nullptr, nullptr);
    cl_config_handle* again = nullptr;
    int r = clh != nullptr ? cl_config_connect(clh, &again, 1, nullptr, nullptr) : -2;
    printf("reconnect rc=%d\n", r);
    cl_config_disconnect(&again, nullptr);
    if (clh != nullptr) cl_com_close_cluster(clh);
  }
  for (int i = 0; i < 600 && access(go, F_OK) != 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (helper && h != nullptr) {
    cl_com_handle* clh = cl_config_get_trans_com_handle(h);
    int r = cf_transaction_rollback(&h, nullptr);
    printf("rollback rc=%d handle=%s\n", r, h == nullptr ? "gone" : "kept");
    if (clh != nullptr) cl_com_close_cluster(clh);
  } else {
    cf_unlock_cluster_if_online(not_locked, &h, nullptr);
  }
  printf("unlocked\n");
  cf_destroy_cluster(&c);
  return 0;
}
