// The core runtime: what every program of the system is built on.
//
// Offers: tracked allocation (hm_alloc.h); logging with modules, categories
// and levels, its outputs and the daemon log (cl_log.h, cl_log_modules.h,
// cl_dlog.h); the platform variables and standard paths (platform_vars.h);
// the two lists, the string map, bit masks, growable text buffers and the
// generic tree value yo with its text form (cl_list.h, cl_map.h,
// cl_bitmask.h, cl_var_buf.h, yo.h, yo_text.h); big-endian field access for
// every wire and file format (hm_be.h); the select loop with event queues,
// one-shot timers on the node clock and step chains (cl_select_loop.h,
// cl_event.h, cl_timer.h, node_clock.h, cl_chain.h); thread wrappers, the
// reader/writer lock and the signal masks (cl_thread.h, cl_rwlock.h,
// cl_signal.h); the daemons' common start-up and
// file locks (cl_daemon.h, cl_lockf.h); release versions, the restart limit,
// the pass-through container, the line-format lexer, the database image
// checksum, whole local files, the command error lists and the command
// log's level and file for helper tools (hm_version.h, hm_restart_limit.h,
// passthru.h, cl_lexer.h, crc.h, cf_file_local.h, cf_cmd_errors.h,
// tool_log.h).
//
// Threads: the select loop runs on the thread that calls it (the main
// thread of a daemon) and delivers the timers and the high-priority
// queues; cl_event_thread_init starts the one event thread, which delivers
// the low-priority queues; other threads are made with hm_thread_create
// (cl_thread.h, whose threaded mode hm_thread_set_threaded chooses). The
// rest runs on its caller's thread; cl_clog may be called from any thread
// (each output's record has a lock), and an event queue without a handler
// is a thread-safe mailbox.
//
// Seams: the platform file read from another path (platform_vars.h), the
// syslog outputs captured (cl_log.h), the structured output reset
// (cf_cmd_errors.h). The timers keep time on the node clock
// (node_clock.h), whose reading is a request to the safety-timer device,
// defined with that device's interface in utils/linux/deadman.cpp.
#pragma once

#include "utils/core/cf_cmd_errors.h"
#include "utils/core/cl_chain.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_list.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/cl_map.h"
#include "utils/core/cl_select_loop.h"
#include "utils/core/cl_thread.h"
#include "utils/core/cl_timer.h"
#include "utils/core/cl_var_buf.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/node_clock.h"
#include "utils/core/platform_vars.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"
