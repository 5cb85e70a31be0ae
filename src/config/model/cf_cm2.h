// Membership timing calculator: turns a cluster's parameter map (the cluster
// yo map, or the map cf_cl_to_cm2_params_yo builds) into the timing values
// the membership protocol runs on, and answers how long a reformation takes.
//
// Callers: the membership code of hxcored (configures once, then reads the
// getters), the commands and the line writer (reformation time in seconds),
// the yo view builder (member timeout from a quiescence timeout).
//
// All times are microseconds in uint32_t; the map carries decimal seconds.
// The ratios and the current parameter set are process globals without
// locking: one thread configures and reads them.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct cl;
struct cl_clogh;
struct yo;

struct cm2_params {
  uint32_t member_timeout;
  uint32_t quiescence_timeout_extension;
  char* quorum_method;  // owned; NULL when the map has none
  int32_t members_count;
  uint32_t quorum_timeout_extension;
  uint32_t quorum_arbitration_time;
  int32_t dual_lock;
  int32_t cfs_configured;
  int32_t cfs_online_timeout_change;
  int32_t smart_quorum;
  cl_clogh* log;
};

// Ratios; initial values 0.1, 0.25, 2 and 1.
extern float amt_ratio;
extern float hb_interval_ratio;
extern int32_t quorum_acquisition_ratio;
extern int32_t qs_acquisition_ratio_for_2_nodes;

// The current parameter set, or NULL before the first configure.
extern cm2_params* config;

void cl_cm2_set_amt_ratio(float r);
void cl_cm2_set_hb_interval_ratio(float r);
// Sets both quorum acquisition ratios to r truncated toward zero.
void cl_cm2_set_quorm_acquisition_ratio(float r);
// Applies HXCORED_AGGRESSIVE_MEMBER_TIMEOUT_RATIO, HXCORED_HEARTBEAT_INTERVAL_RATIO
// and HXCORED_LOCK_ACQUISITION_RATIO when set and not empty; a value that is
// not a finite positive number is logged and ignored.
void initalize_cm2_ratios_from_env(cl_clogh* log);

// Builds a new set from map, frees the previous one, makes the new one
// current and returns it (never NULL).  A duration that is not a number or
// does not fit 32-bit microseconds is logged and left 0.
cm2_params* cm2_parameters_configure(yo* map, cl_clogh* log);
// Frees the current set; none is current afterwards.  Harmless without one.
void cm2_parameters_unconfigure(void);

// Getters on the current set; calling one without a set is a programming
// error (assertion).  Sums saturate at UINT32_MAX instead of wrapping.
uint32_t cl_cm2_get_amt_value(void);
uint32_t cm2_get_hb_interval(void);
uint32_t cm2_get_ahb_interval(void);
uint32_t cl_cm2_get_health_timeout(void);
uint32_t cm2_get_safety_time(void);
// With a map: configures from it, computes and unconfigures (no set is current
// afterwards).  Without: uses the current set.
uint32_t cl_cm2_get_quiescence_timeout(yo* map, cl_clogh* log);
// Configures from map (required), computes and unconfigures.
uint32_t cl_cm2_get_quorum_acquisition(yo* map, cl_clogh* log);

// Room for a software reset.  The survivors of a lost member find the
// safety sequence stopped a member timeout and a heartbeat interval after
// the base of their own safety deadline (the sequence-update watchdog); the
// safety time leaves them its reform time from there to that deadline, in
// which they must re-form and move the deadline on.  A software safety
// timer starts the reset of its node ahead of the deadline, so that the
// reset is complete by then; on the survivors that lead comes out of the
// same reform time.  The lead gets at most a third of it, the re-formation
// the rest.
//
// The least lead that covers a software reset (the node's processes ended,
// its addresses taken off: a few milliseconds, tens on a loaded machine).
#define CM2_RESET_LEAD_MIN_US 30000u
// The heartbeat exchanges of a re-formation at the aggressive interval
// (aligning, aligned, locking, locked), which its share must hold.
#define CM2_REFORM_EXCHANGES 4u
// The reform time of the current set: safety time - member timeout -
// heartbeat interval.
uint32_t cm2_get_reform_room(void);
// The longest lead a software safety timer may take: a third of the
// reform time; 0 (no bound of this) when the reform time is 0.
uint32_t cm2_get_reset_lead_limit(void);
// Whether the current set, at the ratios in force, leaves the reset and the
// re-formation their room: 0 when it does, when no survivors of one
// member's loss can form (two members or fewer without a cluster lock) or
// when no set is current;
// else -1 with one line in line (NUL-terminated, cut to size) that names
// the platform variables, their values, the member timeout and the
// smallest aggressive member timeout ratio that works (the largest
// heartbeat interval ratio when no aggressive ratio does).
int cm2_check_reset_room(char* line, size_t size);

// Whole seconds (rounded) that a reformation of the record takes.
int32_t cf_compute_cm_reformation_time(cl* c, cl_clogh* log);
// The same as the line writer reports it; 0xFFFFFFFF when unknown.
uint32_t cf_compute_max_reformation_duration(cl* c, cl_clogh* log);

// Sets "member_timeout" (double seconds) of map to the member timeout whose
// quiescence timeout, computed from the same map, matches quiescence_us.
// Returns 0, or -1 with errno ERANGE when no member timeout between a tenth
// of the quiescence and the whole of it brackets the wanted value (for
// instance large extensions with a small quiescence) or the search does not
// converge; the map is then unchanged.
int set_cm2_params_from_quiescence(yo* map, uint32_t quiescence_us, cl_clogh* log);
