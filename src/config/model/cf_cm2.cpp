// Membership timing calculator (see cf_cm2.h).  The formulas use
// single-precision arithmetic where the membership protocol does, so every
// node computes bit-identical values from the same map.
#include "config/model/cf_cm2.h"

#include <errno.h>
#include <arpa/inet.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>

#include "config/model/cf_cm1.h"
#include "config/model/cf_cluster.h"
#include "config/model/cf_yo_view.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/platform_vars.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

float amt_ratio = 0.1f;
float hb_interval_ratio = 0.25f;
int32_t quorum_acquisition_ratio = 2;
int32_t qs_acquisition_ratio_for_2_nodes = 1;
cm2_params* config = nullptr;

namespace {

constexpr uint32_t HB_INTERVAL_CAP_US = 1000000;
constexpr uint32_t DUAL_LOCK_ACQUISITION_US = 13000000;
constexpr int BISECTION_ROUNDS_MAX = 100;

#define CLM_ACTION(log, level, ...) cl_clog((log), CL_LOG_ACTION, (level), CL_MOD_CLM, __VA_ARGS__)
#define CNF_ACTION(log, level, ...) cl_clog((log), CL_LOG_ACTION, (level), CL_MOD_CNF, __VA_ARGS__)

uint32_t sat_add(uint64_t a, uint64_t b) { return (uint32_t)std::min<uint64_t>(a + b, UINT32_MAX); }

bool is_true(const yo* v) {
  const char* s = v ? yo_string_get(v) : nullptr;
  return s && strcasecmp(s, "true") == 0;
}

// Decimal seconds to microseconds, rounded.  Values that are not numbers or
// do not fit 32 bits are refused so they cannot wrap into short timeouts.
bool read_seconds(const yo* v, const char* key, uint32_t* out, cl_clogh* log) {
  const char* s = v ? yo_string_get(v) : nullptr;
  if (!s) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CLM, "cl_cm2_params: %s is not a text\n", key);
    return false;
  }
  char* end = nullptr;
  double sec = strtod(s, &end);
  double us = nearbyint(sec * 1000000.0);
  if (end == s || !(us >= 0.0) || us > (double)UINT32_MAX) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CLM,
            "cl_cm2_params: %s value \"%s\" is out of range\n", key, s);
    return false;
  }
  *out = (uint32_t)us;
  return true;
}

struct configure_ctx {
  cm2_params* p;
  yo* quorum_disks;
  yo* cfs_online;
};

void apply_key(yo* v, const char* key, void* arg) {
  auto* ctx = static_cast<configure_ctx*>(arg);
  cm2_params* p = ctx->p;
  cl_clogh* log = p->log;
  if (strcasecmp(key, "member_timeout") == 0) {
    if (read_seconds(v, key, &p->member_timeout, log))
      CLM_ACTION(log, 3, "cl_cm2_params: setting member timeout to %d\n", p->member_timeout);
  } else if (strcasecmp(key, "quiescence_timeout_extension") == 0) {
    if (read_seconds(v, key, &p->quiescence_timeout_extension, log))
      CLM_ACTION(log, 3, "cl_cm2_params: setting quiescence timeout extension to %d\n",
                 p->quiescence_timeout_extension);
  } else if (strcasecmp(key, "quorum_method") == 0) {
    const char* s = yo_string_get(v);
    if (s) {
      free(p->quorum_method);
      p->quorum_method = strdup(s);
      CLM_ACTION(log, 3, "cl_cm2_params: setting quorum method to %s\n", s);
    }
  } else if (strcasecmp(key, "quorum_timeout_extension") == 0) {
    if (read_seconds(v, key, &p->quorum_timeout_extension, log))
      CLM_ACTION(log, 3, "cl_cm2_params: setting quorum timeout extension to %d\n",
                 p->quorum_timeout_extension);
  } else if (strcasecmp(key, "quorum_arbitration_time") == 0) {
    if (read_seconds(v, key, &p->quorum_arbitration_time, log))
      CLM_ACTION(log, 3, "cl_cm2_params: setting quorum arbitration time to %d\n",
                 p->quorum_arbitration_time);
  } else if (strcasecmp(key, "smart_quorum") == 0) {
    p->smart_quorum = is_true(v);
    CLM_ACTION(log, 3, "cl_cm2_params: setting smart quorum enabled flag to %d\n", p->smart_quorum);
  } else if (strcasecmp(key, "cfs_configured") == 0) {
    if (is_true(v)) {
      p->cfs_configured = 1;
      CLM_ACTION(log, 3, "cl_cm2_params: setting cfs configured flag\n");
    }
  } else if (strcasecmp(key, "members") == 0) {
    if (yo_is_list(v)) {
      p->members_count = yo_list_size(v);
      CLM_ACTION(log, 3, "cl_cm2_params: setting members count to %d\n", p->members_count);
    }
  } else if (strcasecmp(key, "quorum_disks") == 0) {
    ctx->quorum_disks = v;
  } else if (strcasecmp(key, "cfs_online_timeout_changes") == 0) {
    ctx->cfs_online = v;
  }
}

cm2_params* current(void) {
  CL_CASSERT(nullptr, CL_MOD_CLM, NULL != config);
  return config;
}

bool method_is(const cm2_params* p, const char* m) {
  return p->quorum_method && strcasecmp(p->quorum_method, m) == 0;
}

uint32_t amt_of(const cm2_params* p) { return (uint32_t)((float)p->member_timeout * amt_ratio); }

uint32_t hb_of(const cm2_params* p) {
  uint32_t hb = (uint32_t)((float)p->member_timeout * hb_interval_ratio);
  return std::min(hb, HB_INTERVAL_CAP_US);
}

uint32_t quorum_acquisition_of(cm2_params* p) {
  uint32_t amt = amt_of(p);
  uint64_t base = 0;
  if (method_is(p, "server")) {
    base = (uint64_t)amt * (uint32_t)(p->members_count <= 2 ? qs_acquisition_ratio_for_2_nodes
                                                            : quorum_acquisition_ratio);
  } else if (method_is(p, "lun") || method_is(p, "lvm")) {
    if (p->dual_lock) {
      base = DUAL_LOCK_ACQUISITION_US;
      p->quorum_timeout_extension = 0;
      p->quorum_arbitration_time = 0;
    } else {
      base = (uint64_t)amt * (uint32_t)quorum_acquisition_ratio;
    }
  }
  uint32_t q = sat_add(std::min<uint64_t>(base, UINT32_MAX), p->quorum_timeout_extension);
  if (p->smart_quorum == 1) q = sat_add(q, p->quorum_arbitration_time);
  return q;
}

// The reform time of p at the ratios in force, without the calculator's
// log lines: quorum acquisition, plus 3 x AMT above two members.
uint32_t reform_of(cm2_params* p) {
  uint32_t qa = quorum_acquisition_of(p);
  return p->members_count > 2 ? sat_add(qa, 3ull * amt_of(p)) : qa;
}

uint32_t ahb_of(const cm2_params* p) {
  return std::min((uint32_t)((float)amt_of(p) * hb_interval_ratio), HB_INTERVAL_CAP_US);
}

uint32_t safety_time_of(cm2_params* p) {
  uint32_t amt = amt_of(p);
  uint32_t hb = hb_of(p);
  uint32_t qa = quorum_acquisition_of(p);
  uint32_t reform = reform_of(p);
  uint32_t safety = sat_add(sat_add(p->member_timeout, hb), reform);
  CLM_ACTION(p->log, 3,
             "CM2 parameters calculator; members_count:%d,  member_timeout:%d, amt_value:%d, "
             "quorum_acquisition_time:%d, heartbeat_interval:%d, reform_time:%d, safety_time:%d\n",
             p->members_count, p->member_timeout, amt, qa, hb, reform, safety);
  return safety;
}

uint32_t quiescence_of(cm2_params* p) {
  uint32_t q = sat_add(safety_time_of(p), p->quiescence_timeout_extension);
  CLM_ACTION(p->log, 3, "CM2 parameters; quiescence_timeout:%d\n", q);
  return q;
}

// The survivors of one member's loss can form: more than two members
// (a majority of them is left), or a cluster lock that one can take.
bool survivors_can_form(const cm2_params* p) {
  return p->members_count > 2 || method_is(p, "server") || method_is(p, "lun") || method_is(p, "lvm");
}

// The reset's lead (a third of the reform time) and the re-formation's
// exchanges (the rest) both fit.
bool reset_room_fits(cm2_params* p) {
  uint32_t room = reform_of(p), lead = room / 3;
  return lead >= CM2_RESET_LEAD_MIN_US && room - lead >= (uint64_t)CM2_REFORM_EXCHANGES * ahb_of(p);
}

// The value of *ratio nearest to `from` in [from, to] at which p fits, to
// four decimals; -1 when it does not fit at `to`.  Whether p fits must
// change once along the way (from not fitting to fitting).  The ratio is
// restored.
double boundary_ratio(cm2_params* p, float* ratio, double from, double to) {
  const float saved = *ratio;
  auto fits_at = [&](double r) {
    *ratio = (float)r;
    return reset_room_fits(p);
  };
  double found = -1;
  if (fits_at(to)) {
    double bad = from, good = to;
    for (int i = 0; i < 60; i++) {
      double mid = (bad + good) / 2;
      (fits_at(mid) ? good : bad) = mid;
    }
    const double step = to > from ? 0.0001 : -0.0001;
    found = nearbyint(good * 10000.0) / 10000.0;
    for (int i = 0; i < 100 && !fits_at(found); i++) found += step;
    for (int i = 0; i < 100 && fits_at(found - step); i++) found -= step;
  }
  *ratio = saved;
  return found;
}

void override_ratio(cl_clogh* log, const char* var, const char* what, void (*set)(float)) {
  const char* s = get_platform_var(var);
  if (!s || !*s) return;
  char* end = nullptr;
  double d = strtod(s, &end);
  float f = (float)d;
  if (end == s || !isfinite(f) || f <= 0.0f) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "Ignoring %s value \"%s\".\n", var, s);
    return;
  }
  set(f);
  CNF_ACTION(log, 0, what, f);
}

}  // namespace

void cl_cm2_set_amt_ratio(float r) { amt_ratio = r; }
void cl_cm2_set_hb_interval_ratio(float r) { hb_interval_ratio = r; }
void cl_cm2_set_quorm_acquisition_ratio(float r) {
  quorum_acquisition_ratio = (int32_t)r;
  qs_acquisition_ratio_for_2_nodes = (int32_t)r;
}

void initalize_cm2_ratios_from_env(cl_clogh* log) {
  override_ratio(log, "HXCORED_AGGRESSIVE_MEMBER_TIMEOUT_RATIO",
                 "Overriding aggressive member timeout ratio with %f.\n", cl_cm2_set_amt_ratio);
  override_ratio(log, "HXCORED_HEARTBEAT_INTERVAL_RATIO",
                 "Overriding heartbeat interval ratio with %f.\n", cl_cm2_set_hb_interval_ratio);
  override_ratio(log, "HXCORED_LOCK_ACQUISITION_RATIO",
                 "Overriding quorum acquistion ratio with %f.\n", cl_cm2_set_quorm_acquisition_ratio);
}

cm2_params* cm2_parameters_configure(yo* map, cl_clogh* log) {
  yo_log(log, CL_LOG_ACTION, 4, CL_MOD_CLM, map);
  auto* p = static_cast<cm2_params*>(calloc(1, sizeof(cm2_params)));
  CL_CASSERT(log, CL_MOD_CLM, NULL != p);
  p->log = log;
  configure_ctx ctx{p, nullptr, nullptr};
  if (map && yo_is_map(map)) yo_map_each(map, apply_key, &ctx);
  p->dual_lock = method_is(p, "lvm") && ctx.quorum_disks && yo_is_list(ctx.quorum_disks) &&
                 yo_list_size(ctx.quorum_disks) == 2;
  CLM_ACTION(log, 3, "cl_cm2_params: setting lvm dual lock to %d\n", p->dual_lock);
  if (p->cfs_configured) {
    p->cfs_online_timeout_change = is_true(ctx.cfs_online);
    CLM_ACTION(log, 3, "cl_cm2_params: setting cfs online timeout change to %d\n",
               p->cfs_online_timeout_change);
  }
  if (p->dual_lock) {
    p->quorum_timeout_extension = 0;
    p->quorum_arbitration_time = 0;
  }
  if (p->cfs_configured && !p->cfs_online_timeout_change && p->members_count <= 3)
    p->members_count = 4;
  cm2_parameters_unconfigure();
  config = p;
  return p;
}

void cm2_parameters_unconfigure(void) {
  if (!config) return;
  free(config->quorum_method);
  free(config);
  config = nullptr;
}

uint32_t cl_cm2_get_amt_value(void) { return amt_of(current()); }
uint32_t cm2_get_hb_interval(void) { return hb_of(current()); }
uint32_t cm2_get_ahb_interval(void) { return ahb_of(current()); }
uint32_t cl_cm2_get_health_timeout(void) { return sat_add(hb_of(current()), amt_of(current())); }
uint32_t cm2_get_safety_time(void) { return safety_time_of(current()); }

uint32_t cl_cm2_get_quiescence_timeout(yo* map, cl_clogh* log) {
  if (!map) return quiescence_of(current());
  uint32_t q = quiescence_of(cm2_parameters_configure(map, log));
  cm2_parameters_unconfigure();
  return q;
}

uint32_t cl_cm2_get_quorum_acquisition(yo* map, cl_clogh* log) {
  CL_CASSERT(log, CL_MOD_CLM, NULL != map);
  uint32_t q = quorum_acquisition_of(cm2_parameters_configure(map, log));
  cm2_parameters_unconfigure();
  return q;
}

uint32_t cm2_get_reform_room(void) { return reform_of(current()); }

uint32_t cm2_get_reset_lead_limit(void) { return reform_of(current()) / 3; }

int cm2_check_reset_room(char* line, size_t size) {
  cm2_params* p = config;
  if (!p || !survivors_can_form(p) || reset_room_fits(p)) return 0;
  const uint32_t room = reform_of(p);
  char fix[160];
  double amt_min = boundary_ratio(p, &amt_ratio, amt_ratio, 1.0);
  if (amt_min > 0) {
    snprintf(fix, sizeof fix, "the smallest HXCORED_AGGRESSIVE_MEMBER_TIMEOUT_RATIO that works is %.4f", amt_min);
  } else {
    double hb_max = boundary_ratio(p, &hb_interval_ratio, hb_interval_ratio, 0.0001);
    if (hb_max > 0)
      snprintf(fix, sizeof fix, "the largest HXCORED_HEARTBEAT_INTERVAL_RATIO that works is %.4f", hb_max);
    else
      snprintf(fix, sizeof fix, "no HXCORED_AGGRESSIVE_MEMBER_TIMEOUT_RATIO up to 1 works: raise the member timeout");
  }
  snprintf(line, size,
           "HXCORED_AGGRESSIVE_MEMBER_TIMEOUT_RATIO %g and HXCORED_HEARTBEAT_INTERVAL_RATIO %g with a member "
           "timeout of %g s leave the survivors of a lost member %.1f ms before their own safety deadline, too "
           "little for the software reset (a third of it, at least %u ms) and their re-formation (the rest, at "
           "least %u aggressive heartbeat intervals); %s.\n",
           (double)amt_ratio, (double)hb_interval_ratio, p->member_timeout / 1e6, room / 1000.0,
           CM2_RESET_LEAD_MIN_US / 1000, CM2_REFORM_EXCHANGES, fix);
  return -1;
}

int32_t cf_compute_cm_reformation_time(cl* c, cl_clogh* log) {
  if (c->cluster_config && ntohl(c->cluster.membership_version) > 3) {
    initalize_cm2_ratios_from_env(log);
    yo* params = cf_cl_to_cm2_params_yo(c, log);
    int32_t q = (int32_t)cl_cm2_get_quiescence_timeout(params, log);
    yo_delete(&params);
    return (q + 500000) / 1000000;
  }
  compute_cm1_timeouts(c, log);
  return (int32_t)((ntohl(c->cluster.quiescence_timeout) + 500000u) / 1000000u);
}

uint32_t cf_compute_max_reformation_duration(cl* c, cl_clogh* log) {
  uint32_t version = ntohl(c->cluster.membership_version);
  if (version <= 2) compute_cm1_timeouts(c, log);
  if (!c->cluster_config || version <= 3) {
    uint32_t q = ntohl(c->cluster.quiescence_timeout);
    return q == 0 ? 0xFFFFFFFFu : (q + 500000u) / 1000000u;
  }
  return (uint32_t)cf_compute_cm_reformation_time(c, log);
}

namespace {

// Replaces the entry whatever its kind, so a stored map of another shape
// cannot trip the setter.
void set_seconds(yo* map, double seconds) {
  char text[64];
  snprintf(text, sizeof text, "%.9f", seconds);
  yo_map_set(map, "member_timeout", yo_string_create(text));
}

double quiescence_for(yo* map, double member_timeout_s, cl_clogh* log) {
  set_seconds(map, member_timeout_s);
  return (int32_t)cl_cm2_get_quiescence_timeout(map, log) / 1000000.0;
}

}  // namespace

int set_cm2_params_from_quiescence(yo* map, uint32_t quiescence_us, cl_clogh* log) {
  double q = quiescence_us / 1000000.0;
  CNF_ACTION(log, 2, "Calcluating cm2 params from quiescence %u (%gs)\n", quiescence_us, q);
  // Search on a copy so that a failed search leaves the caller's map as it was.
  yo* work = yo_duplicate(map);
  double tolerance = q / 1000.0;
  double left = q / 10.0, right = q;
  double f_left = quiescence_for(work, left, log);
  double f_right = quiescence_for(work, right, log);
  if (!(f_left < q && q < f_right)) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_CNF,
            "No member timeout gives quiescence %gs (%gs at %gs, %gs at %gs).\n", q, f_left, left,
            f_right, right);
    yo_delete(&work);
    errno = ERANGE;
    return -1;
  }
  CNF_ACTION(log, 2, "Approximating member timeout for quiescence=%g\n", q);
  double mid = 0, f_mid = 0;
  unsigned loops = 0;
  for (;;) {
    ++loops;
    mid = (left + right) / 2.0;
    f_mid = quiescence_for(work, mid, log);
    CNF_ACTION(log, 2, "left=(%g,%g), right=(%g,%g), mid=(%g, %g)\n", left, f_left, right, f_right,
               mid, f_mid);
    if (fabs(f_mid - q) <= tolerance) break;
    if (loops >= BISECTION_ROUNDS_MAX) {
      cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_CNF,
              "member timeout approximation did not converge (%u loops)\n", loops);
      yo_delete(&work);
      errno = ERANGE;
      return -1;
    }
    if (f_mid > q) {
      right = mid;
      f_right = f_mid;
    } else {
      left = mid;
      f_left = f_mid;
    }
  }
  CNF_ACTION(log, 2, "member timeout approximation converged (%u loops)\n", loops);
  double result = mid, f_result = f_mid;
  if (fabs(f_left - q) <= fabs(f_mid - q)) {
    result = left;
    f_result = f_left;
  } else if (fabs(f_right - q) <= fabs(f_mid - q)) {
    result = right;
    f_result = f_right;
  }
  yo_delete(&work);
  set_seconds(map, result);
  CNF_ACTION(log, 1, "Setting member_timeout=%g, quiescence=%g\n", result, f_result);
  return 0;
}
