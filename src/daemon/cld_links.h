// Links of the start and shutdown chains that hxcored runs for its
// assistant daemons: the logging daemon, the network monitor, the
// file-assist link (dfa/dfa.h) and the agent daemons. Each has the
// chain-link signature (chain, link, user data); the shutdown links get
// cld_shutdown_flags.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "utils/core/cl_chain.h"
#include "utils/core/cl_log_hooks.h"

void cld_hxjournald_start(cl_chain *chain, cl_chain_link *link, void *data);
void cld_hxjournald_shutdown(cl_chain *chain, cl_chain_link *link, void *data);

void ns_monitor_start(cl_chain *chain, cl_chain_link *link, void *data);
void ns_shutdown(cl_chain *chain, cl_chain_link *link, void *data);
// Forgets the link state and its queue (tests).
void ns_reset(void);

void dfa_start(cl_chain *chain, cl_chain_link *link, void *data);
void dfa_shutdown(cl_chain *chain, cl_chain_link *link, void *data);

void hxgresd_start(cl_chain *chain, cl_chain_link *link, void *data);
void hxdrilld_start(cl_chain *chain, cl_chain_link *link, void *data);
void hxreservd_start(cl_chain *chain, cl_chain_link *link, void *data);
void hxgresd_shutdown(cl_chain *chain, cl_chain_link *link, void *data);
void hxdrilld_shutdown(cl_chain *chain, cl_chain_link *link, void *data);
void hxreservd_shutdown(cl_chain *chain, cl_chain_link *link, void *data);
// Asks hxgresd to publish the status of every generic resource again.
void repopulate_status_hxgresd(void);
// Kills the agents and forgets the links (tests); the restart suspension
// back to its length.
void cld_agents_reset(void);
// How long an agent's restarts stay suspended (tests; 0: the usual
// HM_RESTART_SUSPEND_S).
void cld_agents_set_restart_suspend_for_test(uint32_t secs);

// ---- the logging daemon's registration and forwarding

// Request and reply layout, and the constants: utils/core/cl_log_hooks.h.

// The token the logging daemon must present (random 32 bits, chosen once).
uint32_t hxjournald_token(void);
// Checks a registration request of len received bytes and builds the
// 36-byte reply. Accepted: the port and incarnation are stored and
// forwarding is switched on. Returns the reply type, or 0 for a request
// shorter than 36 bytes (refused without a reply).
int hxjournald_register(const void *req, size_t len, unsigned char reply[HXJOURNALD_REG_LEN]);
// The replacement of syslog while the logging daemon is registered: one
// type-6 datagram to the loopback at the registered port.
void hxjournald_syslog(const char *tag, int priority, const char *text);
// Forwarding off, port 0 (the logging daemon halted or restarted); the
// log file is written directly again.
void hxjournald_suspend(void);
// The logging daemon's service entry changed (status 0 unknown, 1 halted,
// 2 running; its restart count): forwarding stops when it halted, or when
// it restarted since it registered, until it registers again.
void hxjournald_service_status(int status, int restart_count);
