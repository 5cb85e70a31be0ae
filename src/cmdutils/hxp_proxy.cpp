// The status proxy's states, its records and its connection to the local
// cluster daemon (see hxp_proxy.h).
//
// The configuration of the local cluster is loaded with cf_get_cluster on
// the local node's handle, local-only (the cluster daemon's database when
// it runs, else this node's file; the local node's entry completed from
// the node layer, no other node asked): a record whose local node is no
// longer configured, or that lacks the membership timing, is refused.
#include <errno.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include <arpa/inet.h>

#include "cdb/cl_config.h"
#include "cdb/cl_config_callback.h"
#include "cmdutils/cf_status.h"
#include "cmdutils/hxp_private.h"
#include "config/model/cf_cache.h"
#include "cmdutils/cf_get_cluster.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_records.h"
#include "lcomm/cl_local.h"
#include "sdbapi/cl_sdb_client.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_search.h"
#include "utils/com/cl_com_target.h"
#include "utils/core/cl_log.h"
#include "utils/core/hm_alloc.h"
#include "utils/msg/hm_net.h"
#include "utils/core/platform_vars.h"

#define HXP CL_MOD_HXP

hxp_state hxp;
hxp_callbacks hxp_callbacks_cntl_dmn{};
uint32_t running_analytics_daemon = 0;

void hxp_process_config_event();
void hxp_cluster_start_message();

namespace {

constexpr uint32_t DEFAULT_SCOPE = ~((1u << 5) | (1u << 9) | (1u << 10));  // all but 6, 10, 11

bool in_scope(uint32_t type) {
  uint32_t mask = hxp.status_scope_mask != 0 ? hxp.status_scope_mask : DEFAULT_SCOPE;
  return (mask >> (type - 1)) & 1;
}

std::string local_name() {
  char buf[256] = "";
  hm_gethostname(buf, sizeof buf);
  return buf;
}

// Searches the local node and opens its handle; null when not found.
cl_com_handle* find_local_node() {
  cl_com_search(hxp.cl_com_flags, nullptr, 0, nullptr, 0, nullptr);
  std::string me = local_name();
  return cl_com_open_node(nullptr, me.c_str(), nullptr, nullptr);
}

bool configured(cl_com_handle* nh) { return nh != nullptr && cl_com_see_cluster_id(nh) != 0; }
bool running(cl_com_handle* nh) { return nh != nullptr && cl_com_cluster_running(nh); }

// Whether the local configuration daemon accepts on its TCP port (the
// port of the configuration target, as every connection of the node layer
// uses it; 127.0.0.1, else ::1). Until it does, a search for the local
// node could only wait out its time-out: the proxy looks again a second
// later instead, and a stop request is seen meanwhile.
bool local_cfgd_accepts() {
  const in_port_t port = target_table[CL_COM_OFFLINE_TARGET].port;
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = port;
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = port;
  v6.sin6_addr = in6addr_loopback;
  const std::pair<const sockaddr*, socklen_t> to[] = {{reinterpret_cast<const sockaddr*>(&v4), socklen_t(sizeof v4)},
                                                      {reinterpret_cast<const sockaddr*>(&v6), socklen_t(sizeof v6)}};
  for (const auto& [addr, len] : to) {
    int fd = socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    // The loopback answers a connect at once: accepted or refused.
    int rc = connect(fd, addr, len);
    close(fd);
    if (rc == 0) return true;
  }
  return false;
}

bool stop_requested() { return hxp.callbacks.stop_requested != nullptr && hxp.callbacks.stop_requested() != 0; }

// Sleeps seconds, in slices of 100 ms between which the stop request is
// looked at; true when the daemon is to stop.
bool pause_unless_stopped(unsigned seconds) {
  for (unsigned slice = 0; slice < seconds * 10; slice++) {
    if (stop_requested()) return true;
    usleep(100 * 1000);
  }
  return stop_requested();
}

// Leaves the node handle null only when the daemon is to stop (its loop
// ends before the next event).
void reset_node_handle() {
  if (hxp.node_handle != nullptr) cl_com_close_node(hxp.node_handle);
  hxp.node_handle = nullptr;
  while ((hxp.node_handle = find_local_node()) == nullptr) {
    cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, 0, HXP, "Unable to find the local node, retrying\n");
    if (pause_unless_stopped(1)) return;
  }
}

void destroy_record(cl** c) {
  if (*c != nullptr) cf_destroy_cluster(c);
  *c = nullptr;
}

void destroy_pending_status_events() {
  while (auto* ev = static_cast<hxp_status_event*>(cl_list_dequeue(&hxp.pending_status_events)))
    hxp_free_event(&ev);
}

void initialize_cluster_state(cl* c) {
  bool up = running(hxp.node_handle);
  c->flags &= ~0x37u;
  c->coordinator_id = 0;
  c->incarnation = 0;
  c->flags |= up ? CF_CL_UP : CF_CL_FROM_CDB;
  cf_node* n = cf_lookup_local_node(c);
  if (n == nullptr) return;
  n->flags &= ~0xf7fu;
  if (up) {
    n->flags |= CF_NODE_UP | CF_NODE_LOCAL | CF_NODE_CLUSTER_RUNNING;
    return;
  }
  n->flags |= CF_NODE_DOWN | CF_NODE_LOCAL | CF_NODE_NO_CLUSTER;
  cf_node* was = hxp.previous_cl != nullptr ? cf_lookup_local_node(hxp.previous_cl) : nullptr;
  if (was != nullptr && (was->flags & CF_NODE_UP)) n->flags |= (was->flags & CF_NODE_HALTED) ? CF_NODE_HALTED : CF_NODE_FAILED;
}

int get_cluster_configuration() {
  if (hxp.node_handle == nullptr || hxp.current_state == HXP_NO_CLUSTER || hxp.current_cl != nullptr) return -1;
  cl* c = nullptr;
  if (cf_get_cluster(hxp.node_handle, &c, CF_GET_LOCAL_CONFIG, nullptr) != 0) {
    cl_clog(nullptr, CL_LOG_ACTION, 3, HXP, "Failed to get cluster configuration\n");
    return -1;
  }
  hxp.current_cl = c;
  initialize_cluster_state(c);
  if (hxp.callbacks.config_loaded != nullptr) hxp.callbacks.config_loaded(c);
  return 0;
}

void cluster_deleted() {
  if (hxp.node_handle != nullptr) cl_com_close_node(hxp.node_handle);
  hxp.node_handle = nullptr;
  hxp.current_state = HXP_NO_CLUSTER;
  cl_clog(nullptr, CL_LOG_ACTION, 1, HXP, "Changed state to NO_CLUSTER\n");
}

void cluster_created() {
  hxp.current_state = HXP_CLUSTER_CONFIGURED;
  cl_clog(nullptr, CL_LOG_ACTION, 1, HXP, "Changed state to CLUSTER_CONFIGURED\n");
  for (int attempt = 1; attempt <= 100; attempt++) {
    reset_node_handle();
    if (hxp.node_handle == nullptr) return;  // asked to stop
    if (!configured(hxp.node_handle)) {
      cl_clog(nullptr, CL_LOG_ACTION, 3, HXP, "No cluster configured\n");
      cluster_deleted();
      return;
    }
    if (get_cluster_configuration() == 0) return;
    if (attempt == 100) {
      cl_clog(nullptr, CL_LOG_ACTION, 1, HXP, "Failed to get cluster configuration\n");
      cluster_deleted();
      return;
    }
    if (pause_unless_stopped(1)) return;
    cl_clog(nullptr, CL_LOG_ACTION, 1, HXP, "Unable to get cluster configuration, retrying\n");
  }
}

void hm_status_handler(cl_sdb_callback* cb);
int hm_config_handler(cl_config_handle*, cl_config_event*);

void cluster_stopped();

void unregister_status() {
  if (hxp.flags & HXP_NO_STATUS) return;
  for (uint32_t t = 1; t <= 26; t++)
    if (in_scope(t) && hxp.node_handle != nullptr)
      if (int rc = cl_sdb_delete_callback_local_only(hxp.node_handle, t, nullptr, hm_status_handler,
                                                     uint32_t(hxp.status_priority), CL_SDB_CB_ALL_NAMES);
          rc != 0 && rc != CL_SDB_E_NO_CALLBACK)  // gone with the connection already
        cl_clog(nullptr, CL_LOG_ACTION, 1, HXP, "Failed to de-register %d with hxcored (%d)\n", int(t), rc);
}

void config_event_slot();

constexpr char kAppliedVersion[] = "/applied_configuration_version";

hxp_env env{};

// Whether a configuration was applied since the record was loaded: the
// applied version, the object the change callback watches, against the
// one the record was loaded with, both the stored word. Read through h,
// on the cluster daemon, once the callback is registered: an apply after
// this read comes as a callback.
bool configuration_moved(cl_config_handle* h) {
  if (hxp.current_cl == nullptr) return false;
  uint32_t now = 0;
  cl_config_object_set* set = cl_config_lookup(h, kAppliedVersion, 0, nullptr);
  cl_config_object* co = set != nullptr ? cl_config_first_object(set) : nullptr;
  int size = co != nullptr && cl_config_get_value(co) != nullptr ? cl_config_get_value_size(co) : 0;
  if (size > 0) memcpy(&now, cl_config_get_value(co), size < int(sizeof now) ? size_t(size) : sizeof now);
  if (set != nullptr) cl_config_destroy_object_set(set);
  if (now == hxp.current_cl->applied_config_version) return false;
  cl_clog(nullptr, CL_LOG_ACTION, 1, HXP,
          "The configuration changed (applied version %u, loaded %u) before its change callback was registered\n",
          now, hxp.current_cl->applied_config_version);
  return true;
}

// Loads the configuration again in place of the record, for a change that
// came before the change callback. The record keeps its run-time state:
// the cluster daemon has only just been reached, and that state comes from
// the status callbacks registered next, not from the daemon running (a
// record marked up here would take the cluster's coming up for no change).
// No comparison runs: the load changes no status, so no node, cluster or
// package event comes of it (the relay's metrics-daemon control acts on
// the cluster events); slot 3 tells the caller of the new configuration.
// A load that fails keeps the record.
void reload_keeping_state() {
  increment_cl(0);
  if (get_cluster_configuration() != 0) {
    cl_clog(nullptr, CL_LOG_ACTION, 1, HXP, "Keeping the configuration loaded before\n");
    hxp.current_cl = hxp.previous_cl;
    hxp.previous_cl = nullptr;
    increment_cl(1);
    return;
  }
  cf_copy_cluster_state(hxp.previous_cl, hxp.current_cl, nullptr);
  config_event_slot();
}

void cluster_started() {
  int fd = -1, rc = -1;
  bool loaded = false;
  for (int attempt = 1; attempt <= 100; attempt++) {
    reset_node_handle();
    if (hxp.node_handle == nullptr) return;
    if (running_analytics_daemon && !loaded && hxp.current_cl != nullptr) {
      cf_load_status(hxp.node_handle, hxp.current_cl, 0x45500, nullptr);
      loaded = true;
    }
    rc = cl_com_open_target(hxp.node_handle, CL_COM_ONLINE_TARGET, 0, &fd, nullptr, nullptr);
    if (rc == 0 || errno != ENOENT || attempt == 100) break;
    if (pause_unless_stopped(1)) return;
    cl_clog(nullptr, CL_LOG_ACTION, 1, HXP, "Unable to contact hxcored, retrying\n");
  }
  if (rc != 0) {
    cl_clog(nullptr, CL_LOG_ACTION, 0, HXP, "Failed to contact hxcored\n");
    return;
  }
  hxp.hxcored_fd = fd;
  hxp.callbacks.add_fd(fd);
  hxp.current_state = HXP_LISTENING_FOR_STATUS;
  cl_clog(nullptr, CL_LOG_ACTION, 1, HXP, "Changed state to LISTENING_FOR_STATUS (fd %d) flag=%x\n", fd, hxp.flags);
  if (hxp.flags & (HXP_RUN_BY_HXCORED | HXP_CONFIG_CALLBACK)) {
    if (env.before_config_callback != nullptr) env.before_config_callback();
    cl_config_handle* h = nullptr;
    int crc = cl_config_connect(hxp.node_handle, &h, 1, nullptr, nullptr);
    if (crc == 0)
      crc = cl_config_create_callback(h, "HXRelay Callback", kAppliedVersion, 0, hm_config_handler, nullptr, 2,
                                      nullptr);
    // A change committed between the record's load and the registration
    // gives no callback: it is taken now.
    bool moved = crc == 0 && configuration_moved(h);
    if (h != nullptr) cl_config_disconnect(&h, nullptr);
    if (crc != 0) {
      cl_clog(nullptr, CL_LOG_ACTION, 1, HXP, "Failed to register configuration callback with hxcored (%d)\n", crc);
      destroy_record(&hxp.current_cl);
      cluster_stopped();
      return;
    }
    if (moved) reload_keeping_state();
  }
  if (hxp.flags & HXP_NO_STATUS) return;
  for (uint32_t t = 1; t <= 26; t++) {
    if (!in_scope(t)) continue;
    int src = cl_sdb_set_callback(hxp.node_handle, t, nullptr, hm_status_handler, nullptr,
                                  uint32_t(hxp.status_priority), "hxrelay", nullptr,
                                  CL_SDB_CB_INITIAL_VALUE | CL_SDB_CB_ALL_NAMES);
    if (src != 0) {
      cl_clog(nullptr, CL_LOG_ACTION, 1, HXP, "Failed to register %d with hxcored (%d)\n", int(t), src);
      destroy_record(&hxp.current_cl);
      cluster_stopped();
      return;
    }
  }
}

void cluster_stopped() {
  hxp.current_state = HXP_CLUSTER_CONFIGURED;
  cl_clog(nullptr, CL_LOG_EVENT, 1, HXP, "Changed state to CLUSTER_CONFIGURED\n");
  if (hxp.hxcored_fd >= 0) {
    hxp.callbacks.remove_fd(hxp.hxcored_fd);
    cl_com_close_target(hxp.node_handle, CL_COM_ONLINE_TARGET, hxp.hxcored_fd, CL_COM_RELEASE_CLOSE, nullptr);
    hxp.hxcored_fd = -1;
  }
  unregister_status();
  reset_node_handle();
  if (hxp.node_handle == nullptr) return;
  hxp.received_cluster_start_notification = 0;
  if (hxp.callbacks.node_stopped != nullptr) hxp.callbacks.node_stopped(0);
  destroy_pending_status_events();
  if (get_cluster_configuration() != 0) cluster_deleted();
}

void transfer_cluster_state() {
  cf_node* o = hxp.previous_cl != nullptr ? cf_lookup_local_node(hxp.previous_cl) : nullptr;
  cf_node* n = hxp.current_cl != nullptr ? cf_lookup_local_node(hxp.current_cl) : nullptr;
  if (o != nullptr && n != nullptr && (o->flags & CF_NODE_UP) && (n->flags & CF_NODE_UP))
    cf_copy_cluster_state(hxp.previous_cl, hxp.current_cl, nullptr);
}

void config_event_slot() {
  if (hxp.callbacks.config_event != nullptr) hxp.callbacks.config_event(1, hxp.previous_cl, hxp.current_cl);
}

void process_pending_status_events() {
  while (auto* ev = static_cast<hxp_status_event*>(cl_list_dequeue(&hxp.pending_status_events))) {
    process_status_event(ev, 1);
    hxp_free_event(&hxp.previous_status_event);
  }
}

void hm_status_handler(cl_sdb_callback* cb) {
  if (hxp.current_state != HXP_LISTENING_FOR_STATUS || cb == nullptr) return;
  hxp_status_event* ev =
      hxp_new_event(cb->node_id, cb->type, cb->name, cb->value, cb->value_length, cb->change_time, cb->initial_value);
  cl_clog(nullptr, CL_LOG_ACTION, 3, HXP, "hx_proxy received status cb for sdb value type %d with name %s\n",
          int(cb->type), cb->name != nullptr ? cb->name : "");
  process_status_event(ev, 0);
}

int hm_config_handler(cl_config_handle*, cl_config_event*) {
  hxp_process_config_event();
  return 0;
}

void hm_socket_handler() {
  if (hxp.current_state != HXP_LISTENING_FOR_STATUS) return;
  hxp.hxcored_died = 0;
  int fd = hxp.hxcored_fd;
  bool lost = !cl_local_has_conn(fd) || cl_local_cl_deliver_callbacks(fd, 0, nullptr) != 0;
  if (!lost) return;
  cl_clog(nullptr, CL_LOG_ACTION, 1, HXP, "Received cluster stopped notification\n");
  if (!hxp.hxcored_died) increment_cl(0);
  if (hxp.current_state == HXP_LISTENING_FOR_STATUS) cluster_stopped();
  compare_status(nullptr);
}

}  // namespace

void hxp_set_env(const hxp_env* e) { env = e != nullptr ? *e : hxp_env{}; }

cf_status_entry hxp_entry(const hxp_status_event* ev) {
  return cf_status_entry{ev->node_id, ev->type, ev->name, ev->value_length, ev->value, ev->sequence, ev->initial_value};
}

hxp_status_event* hxp_new_event(uint32_t node_id, uint32_t type, const char* name, const void* value,
                                uint32_t value_length, uint32_t sequence, uint32_t initial_value) {
  auto* ev = static_cast<hxp_status_event*>(hm_alloc(sizeof(hxp_status_event)));
  memset(ev, 0, sizeof *ev);
  ev->node_id = node_id;
  ev->type = type;
  ev->name = hm_strdup(name != nullptr ? name : "");
  ev->value_length = value != nullptr ? value_length : 0;
  if (ev->value_length != 0) {
    ev->value = hm_alloc(ev->value_length);
    memcpy(ev->value, value, ev->value_length);
  }
  ev->sequence = sequence;
  ev->initial_value = initial_value;
  return ev;
}

void hxp_free_event(hxp_status_event** ev) {
  if (ev == nullptr || *ev == nullptr) return;
  hm_free((*ev)->name);
  hm_free((*ev)->value);
  hm_free(*ev);
  *ev = nullptr;
}

void increment_cl(int kind) {
  destroy_record(&hxp.previous_cl);
  if (kind == 1) {
    if (hxp.current_cl != nullptr && cf_duplicate_cluster(hxp.current_cl, &hxp.previous_cl, nullptr) == 0)
      hxp.copies++;
  } else {
    hxp.previous_cl = hxp.current_cl;
    hxp.current_cl = nullptr;
  }
  hxp_free_event(&hxp.previous_status_event);
  hxp.previous_state = hxp.current_state;
}

void process_status_event(hxp_status_event* ev, int allow) {
  if (hxp.current_cl == nullptr) {
    hxp_free_event(&ev);
    return;
  }
  if (hxp.previous_status_event != nullptr) {
    if (hxp.previous_cl != nullptr) {
      cf_status_entry pe = hxp_entry(hxp.previous_status_event);
      cf_update_status(hxp.previous_cl, &pe, 1, nullptr);
    }
    hxp_free_event(&hxp.previous_status_event);
  } else {
    increment_cl(1);
  }
  cf_status_entry e = hxp_entry(ev);
  int rc = cf_update_status(hxp.current_cl, &e, allow, nullptr);
  if (rc == 2 && !allow) {
    cl_clog(nullptr, CL_LOG_ACTION, 1, HXP,
            "Postponing delivery of status event for %s because we haven't seen its configuration yet\n", ev->name);
    cl_list_enqueue(&hxp.pending_status_events, ev);
    return;
  }
  if (rc != 0) {
    // Peer data the record cannot take: the event goes, the proxy stays.
    cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, 0, HXP,
            "Dropping status event for %s (type %u, %u bytes) from node %u: it could not be applied (%d)\n", ev->name,
            ev->type, ev->value_length, ev->node_id, rc);
    hxp_free_event(&ev);
    return;
  }
  hxp.previous_state = hxp.current_state;
  hxp.previous_status_event = ev;
  compare_status(&e);
}

void hxp_process_config_event() {
  increment_cl(0);
  if (hxp.current_state == HXP_NO_CLUSTER) {
    cl_clog(nullptr, CL_LOG_ACTION, 1, HXP, "The cluster has been created\n");
    cluster_created();
    config_event_slot();
    compare_status(nullptr);
  } else {
    if (!running(hxp.node_handle)) reset_node_handle();
    if (hxp.node_handle == nullptr) return;  // asked to stop
    if (!configured(hxp.node_handle)) {
      cl_clog(nullptr, CL_LOG_ACTION, 1, HXP, "The cluster has been deleted\n");
      cluster_deleted();
      config_event_slot();
      compare_status(nullptr);
    } else if (get_cluster_configuration() == 0) {
      transfer_cluster_state();
      config_event_slot();
      compare_status(nullptr);
      process_pending_status_events();
    } else if (hxp.current_state == HXP_LISTENING_FOR_STATUS) {
      if (hxp.flags & HXP_NOTE_HXCORED_DIED) hxp.hxcored_died = 1;
      cluster_stopped();
    } else {
      cl_clog(nullptr, CL_LOG_ACTION, 1, HXP, "The cluster could have been deleted\n");
      cluster_deleted();
      config_event_slot();
    }
  }
  hxp_free_event(&hxp.previous_status_event);
}

void hxp_cluster_start_message() {
  hxp.received_cluster_start_notification = 1;
  if (hxp.current_state != HXP_CLUSTER_CONFIGURED) {
    cl_clog(nullptr, CL_LOG_ACTION, 1, HXP,
            "Ignoring cluster starting notification since cluster is not configured on this node\n");
    return;
  }
  increment_cl(1);
  cluster_started();
  compare_status(nullptr);
}

int hxp_init(const char* name, const hxp_callbacks* callbacks, int flags, uint32_t scope, int priority, void*) {
  hxp.name = name != nullptr ? name : "";
  hxp.flags = flags;
  hxp.status_scope_mask = scope;
  hxp.status_priority = priority;
  hxp.callbacks = *callbacks;
  hxp_callbacks_cntl_dmn = *callbacks;
  int rc;
  if (flags & HXP_RUN_BY_HXCORED) {
    hxp.cl_com_flags = 1;
    rc = cf_init2(CF_INIT_ONLINE_ROOT, hxp.name.c_str());
  } else {
    hxp_initialize_fifo();
    rc = cf_init2(0, hxp.name.c_str());
  }
  if (rc == 0) {
    int s = cl_sdb_init();
    if (s != 0 && s != CL_SDB_E_ALREADY) rc = s;
  }
  if (rc != 0) {
    cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, HXP, "Failed to initialize Hexmoor interfaces, %s\n",
            strerror(rc > 0 && rc < 6000 ? rc : errno));
    return -1;
  }
  char db[PLATFORM_VAR_BUF_SIZE];
  struct stat st{};
  bool quiet = expand_platform_vars("$HMCONF/hxclconfig", db, sizeof db) != 0 || stat(db, &st) != 0 || st.st_size == 0;
  if (quiet) cl_clog_suspend_global_output();
  unsigned wait = 1;
  cl_com_handle* nh;
  // A daemon that hxcored starts finds hxcfgd up; another (the status
  // relay, started at boot) may come before it.
  const bool before_cfgd = !(flags & HXP_RUN_BY_HXCORED);
  for (;;) {
    bool cfgd_up = !before_cfgd || local_cfgd_accepts();
    if (cfgd_up && (nh = find_local_node()) != nullptr) break;
    if (pause_unless_stopped(cfgd_up ? wait : 1)) {
      if (quiet) cl_clog_resume_global_output();
      cl_clog(nullptr, CL_LOG_ACTION, 0, HXP, "Asked to stop while waiting for the local node\n");
      errno = EINTR;
      return -1;
    }
    if (cfgd_up && wait < 32) wait *= 2;
  }
  if (quiet) cl_clog_resume_global_output();
  hxp.node_handle = nh;
  if (configured(nh)) {
    cluster_created();
    if (hxp.current_state == HXP_CLUSTER_CONFIGURED && running(hxp.node_handle)) cluster_started();
  } else {
    cl_com_close_node(nh);
    hxp.node_handle = nullptr;
  }
  hxp.events_enabled = 1;
  return 0;
}

void hxp_shutdown() {
  hxp_close_fifo();
  if (hxp.hxcored_fd >= 0) {
    hxp.callbacks.remove_fd(hxp.hxcored_fd);
    cl_com_close_target(hxp.node_handle, CL_COM_ONLINE_TARGET, hxp.hxcored_fd, CL_COM_RELEASE_CLOSE, nullptr);
    hxp.hxcored_fd = -1;
  }
  destroy_record(&hxp.current_cl);
  destroy_record(&hxp.previous_cl);
  hxp_free_event(&hxp.previous_status_event);
  unregister_status();
  destroy_pending_status_events();
  if (hxp.node_handle != nullptr) cl_com_close_node(hxp.node_handle);
  hxp.node_handle = nullptr;
  hxp.name.clear();
  hxp.events_enabled = 0;
}

void hxp_fd_handler(int fd) {
  if (fd < 0) return;
  if (fd == hxp.fifo_fd)
    hxp_fifo_handler();
  else if (fd == hxp.hxcored_fd)
    hm_socket_handler();
}

void hxp_fdset_handler(fd_set* set) {
  if (hxp.fifo_fd >= 0 && FD_ISSET(hxp.fifo_fd, set)) hxp_fifo_handler();
  if (hxp.hxcored_fd >= 0 && FD_ISSET(hxp.hxcored_fd, set)) hm_socket_handler();
}

int hxp_get_current_state() { return hxp.current_state; }
cl* hxp_get_current_cluster() { return hxp.current_cl; }

void hxp_add_to_status_scope_mask(uint32_t* mask, uint32_t type) {
  if (type == 0) return;
  if (type > 32) {
    cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, HXP, "status type %u is beyond the scope mask\n", type);
    abort();
  }
  *mask |= 1u << (type - 1);
}
