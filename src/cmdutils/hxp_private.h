// The status proxy's process-wide state and internal steps, shared by its
// files (hxp_proxy.cpp, hxp_fifo.cpp, hxp_compare.cpp), its benchmark and
// its tests. Programs use hxp_proxy.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "cmdutils/hxp_proxy.h"
#include "lcomm/sdbapi_msg.h"
#include "utils/core/cl_list.h"

struct cl_com_handle;

// One status-database notification, owned.
struct hxp_status_event {
  cl_list_node link;
  uint32_t node_id;
  uint32_t type;
  char* name;
  uint32_t value_length;
  void* value;
  uint32_t sequence;
  uint32_t initial_value;
};

struct hxp_state {
  int current_state = HXP_NO_CLUSTER;
  int previous_state = HXP_NO_CLUSTER;
  std::string name;
  int flags = 0;
  uint32_t status_scope_mask = 0;
  int status_priority = 0;
  hxp_callbacks callbacks{};
  cl_com_handle* node_handle = nullptr;
  int hxcored_fd = -1;
  int fifo_fd = -1;
  int fifo_write_fd = -1;
  std::string fifo_path;
  int cl_com_flags = 2;
  cl* current_cl = nullptr;
  cl* previous_cl = nullptr;
  hxp_status_event* previous_status_event = nullptr;
  cl_list pending_status_events{};
  int received_cluster_start_notification = 0;
  int hxcored_died = 0;
  int events_enabled = 0;
  // Deep copies of the record made (for the benchmark).
  uint64_t copies = 0;
};

extern hxp_state hxp;

// The event as a status entry.
cf_status_entry hxp_entry(const hxp_status_event* ev);
hxp_status_event* hxp_new_event(uint32_t node_id, uint32_t type, const char* name, const void* value,
                                uint32_t value_length, uint32_t sequence, uint32_t initial_value);
void hxp_free_event(hxp_status_event** ev);
// Record history: kind 1 copies current into previous, kind 0 moves it.
void increment_cl(int kind);
// Applies ev to the records and runs its comparison; with allow 0 an
// event whose object is not configured yet waits. ev is taken over.
void process_status_event(hxp_status_event* ev, int allow_unconfigured);

// The fifo message reader. Reads one message from fd: 1 with the type,
// pid and tag (tag_len bytes, NUL-terminated in *tag), 0 when the writers
// have all gone (end of file), -1 for a malformed message (logged; what
// is waiting in the fifo is drained), -2 when nothing was there.
struct hxp_fifo_msg {
  uint32_t type;
  uint32_t pid;
  std::string tag;
};
int hxp_read_fifo_msg(int fd, hxp_fifo_msg* out);
// The checks of a header of len bytes (words in host order) and of the
// tag bytes that followed it: 0 when well formed.
int hxp_check_fifo_header(const void* header, size_t len, size_t tag_available);
void hxp_handle_fifo_msg(const hxp_fifo_msg& m);
// The fifo "$HMRUN/proxies/<name>.<pid>": made (0600, in a directory made
// 0700) and opened, or refused with a log line when the directory is not
// root's or others may write it (no fifo then); closed; one message served.
void hxp_initialize_fifo();
void hxp_close_fifo();
void hxp_fifo_handler();

// Test seam: the proxy's start calls before_config_callback (when set)
// between its load of the configuration and the registration of its
// configuration-change callback, so that a test can commit a change in
// that window. nullptr restores the default (nothing called).
struct hxp_env {
  void (*before_config_callback)(void);
};
void hxp_set_env(const hxp_env* env);

// Change detection entry points beyond compare_status.
void compare_cluster_status(int initial);
void package_status_changed(const char* name, int initial);
