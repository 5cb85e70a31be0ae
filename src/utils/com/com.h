// Node access (`cl_com`): reaching the daemons of the nodes of a cluster.
//
// Offers: the layer's start-up and the process's IP mode (cl_com_init.h);
// cluster and node handles (cl_com_handle.h); the node search that finds
// which nodes exist, which clusters they claim and what state their
// daemons are in (cl_com_search.h, cl_com_search_pass.h, cl_com_query.h),
// with the probed-node table of what each node said (cl_com_probed.h); the
// configuration requests to a node's configuration daemon, their 32-byte
// header and the token exchange that opens every TCP connection
// (cl_com_msg.h, cl_com_token.h, cl_com_wire.h); a request sent to every
// node of a cluster (cl_com_multicast.h); the offline and online targets
// of a handle and online access to a node's cluster daemon (cl_com_target.h,
// cl_com_online.h, cl_com_local_online.h); the configuration locks that
// nodes' configuration daemons hold for a command (cf_lock.h); the access
// privileges of a requesting user on a requesting host (hm_sec_priv.h).
//
// Threads: everything runs on its caller's thread, on the framed transport
// (utils/msg/); a handle belongs to one thread at a time (it must not be
// closed by one thread while another uses it).
//
// Seams: the configuration daemon's port (cl_com_msg.h), the resolver of
// the full host name (cl_com_init.h), the effective user id of the client
// connect (cl_com_online.h), the port and the exchange of a target
// (cl_com_target.h), the connect and reply waits of the locks (cf_lock.h).
#pragma once

#include "utils/com/cf_lock.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_init.h"
#include "utils/com/cl_com_msg.h"
#include "utils/com/cl_com_multicast.h"
#include "utils/com/cl_com_online.h"
#include "utils/com/cl_com_probed.h"
#include "utils/com/cl_com_search.h"
#include "utils/com/cl_com_target.h"
#include "utils/com/cl_com_token.h"
#include "utils/com/hm_sec_priv.h"
