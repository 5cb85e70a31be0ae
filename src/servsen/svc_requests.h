// The requests of hxprocd, the service daemon of a node: local commands
// (hxsvcstart, hxsvcstop) and scripts send them on its root socket
// $HMRUN/.hxprocd.root.socket (named for HXPROCD_NAME), one framed yo
// text per request; the cluster daemon sends the same requests on the
// assistant-daemon channel. The daemon is servsen/hxprocd.h.
//
// Service requests (yo maps named by "op"): "run", "halt",
// "reset_restart_count", "start_maintenance", "stop_maintenance"; each is
// answered once, in order, with {result, [service_list], service_name,
// op}; results are errno values: 0, 2 no such service, 5 did not
// terminate, 10 a halt is under way, 13 "path" not executable, 17 already
// active, 19 "path" cannot be examined, 22 a malformed request (no
// service_name, no sdb_type, no package_name for type 25, an environment
// of more than 64 entries or an element that is no text, a name the
// status database cannot hold, an unknown op), or a fork's errno. A halt
// is answered when the service has ended (SIGTERM to its process group,
// SIGKILL after the halt time-out unless bit 0 of service_flags, one
// more second, then 5).
#pragma once

#define HXPROCD_NAME "hxprocd"
