// Package subnets on this node: the network monitor publishes one status
// entry per subnet (type 4 IPv4, named by the dotted address; type 13
// IPv6, named by its text form), whose global part carries, big-endian,
// the id of the interface that carries the subnet here at byte 16 and the
// status at byte 20 (0 not known yet, 1 down, 2 up).
//
// A change of such an entry is turned, for every package that names the
// subnet and may run here, into one check: eligibility reported to the
// coordinator (not eligible with reason 6, or ownership), and, on the
// owner of a running package, a failover when the subnet went down or
// moved to an interface of another subnet (a local switch, tolerated when
// the package allows local LAN failover). Changes wait while a
// reformation runs (pm_postponed_owner_events), while the package's
// online change runs (pm_postponed_events) and, when they would stop the
// package, while its owner starts or reconfigures it
// (p_owner_status_events; a later "up" on an eligible node discards
// them).
//
// An entry whose value cannot be read, whose name is no address, or whose
// status is not 0, 1 or 2 is logged and ignored; so is a failed lookup of
// this node's address records (the running package is left alone, the
// owner evaluation refuses).
#pragma once

#include <stdint.h>

#include "pkg/pm_private.h"

struct cl_event;

// One change for one package (the data of a postponed form). The address
// is kept as the entry named it, in network order: 4 bytes for IPv4, 16
// for IPv6.
struct pm_subnet_check_rec {
    uint32_t package_id;
    uint32_t status;        // 1 down, 2 up
    unsigned char subnet[16];
    uint32_t net_id;
    uint32_t interconnect;  // 1: the package names it as cluster interconnect
};

#define PM_SUBNET_STATUS_UNINITIALIZED 0
#define PM_SUBNET_STATUS_DOWN 1
#define PM_SUBNET_STATUS_UP 2

// The package's configured subnet with that address, or none.
const bc_p_subnet *bc_lookup_p_subnet(const bc_pkg *conf, uint32_t subnet_host_order);
const bc_p_subnet6 *bc_lookup_p_subnet6(const bc_pkg *conf, const unsigned char subnet[16]);

// Registers for every type-4, then every type-13 entry of this node on
// "Package manager Main"; a refusal is the fatal stop of pm_init.
void pm_create_subnet_callbacks(void);
// The CL_STATUS_EVENT of a type-4 / type-13 entry (owns the event).
void pm_subnet_status_event(cl_event *event);
void pm_subnet6_status_event(cl_event *event);
// One package's reaction; take ownership of the record.
void pm_subnet_check(pm_subnet_check_rec *rec);
void pm_subnet6_check(pm_subnet_check_rec *rec);
// A postponed form (CL_PRIVATE_EVENT of kind PM_PRIVATE_SUBNET /
// PM_PRIVATE_SUBNET6; owns the event): runs its check.
void pm_subnet_check_event(cl_event *event);
void pm_subnet6_check_event(cl_event *event);
// The subnet part of the owner evaluation: 1 when every configured subnet
// lets the package run here, else 0 (installed in pm_parts).
int pm_owner_check_subnet_status(pm_package *pkg);
int pm_owner_check_subnet6_status(pm_package *pkg);
