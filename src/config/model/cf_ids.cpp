// Ids and names of new packages and clusters (see cf_records.h).
//
// A package id is its number (low 9 bits, unique in the record) plus the
// time in seconds mod 256 times 512.  A cluster id is drawn from the
// kernel's random source: two clusters made at the same second on
// different hosts must not share the low 16 bits, which go into the
// persistent-reservation keys (id << 16 | node) of shared disks; a draw is
// repeated while a known cluster (library records, the cache, the clusters
// the last node search saw) has the same low 16 bits.
#include <arpa/inet.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "config/model/cf_cache.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_records.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_init.h"
#include "utils/core/cl_log.h"
#include "utils/msg/hm_net.h"

#define CNF CL_MOD_CNF

namespace {

cf_id_source source{};

time_t id_now() { return source.now != nullptr ? source.now() : time(nullptr); }

ssize_t system_random(void* buf, size_t len) {
  for (int tries = 0; tries < 8; tries++) {
    ssize_t n = getrandom(buf, len, 0);
    if (n == static_cast<ssize_t>(len)) return n;
    if (n < 0 && errno != EINTR && errno != EAGAIN) break;
  }
  return -1;
}

// Random 32 bits; when the source fails, a mix of the clock, the process
// id and a counter (logged), which still differs between calls.
uint32_t random_word(cl_clogh* log) {
  uint32_t w = 0;
  ssize_t n = source.random != nullptr ? source.random(&w, sizeof w) : system_random(&w, sizeof w);
  if (n == static_cast<ssize_t>(sizeof w)) return w;
  static uint64_t counter = 0;
  cl_clog(log, CL_LOG_INTERNAL_ERROR, 1, CNF, "No random source for a cluster id (%s); using the clock\n",
          strerror(errno));
  uint64_t x = (static_cast<uint64_t>(time(nullptr)) << 32) ^ (static_cast<uint64_t>(getpid()) << 16) ^ ++counter;
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return static_cast<uint32_t>(x);
}

void add_ids(std::vector<uint32_t>& ids, const cl_list& records) {
  for (cl* c : cf_each<cl>(records)) ids.push_back(ntohl(c->cluster.cluster_id));
}

// The ids of the clusters the last node search saw (none before a search).
void add_searched_ids(std::vector<uint32_t>& ids, cl_clogh* log) {
  char name[64] = "";
  for (int guard = 0; guard < 4096; guard++) {
    if (cl_com_get_next_cluster_name(name, sizeof name) != 0 || name[0] == '\0') return;
    cl_com_handle* clh = cl_com_open_cluster(name, nullptr, log);
    if (clh == nullptr) continue;
    ids.push_back(cl_com_see_cluster_id(clh));
    cl_com_close_cluster(clh);
  }
}

bool low16_taken(const std::vector<uint32_t>& ids, uint32_t id) {
  for (uint32_t t : ids)
    if ((t & 0xffff) == (id & 0xffff)) return true;
  return false;
}

bool cluster_name_taken(const char* name) {
  auto named = [&](const cl_list& l) {
    return cf_find<cl>(l, [&](cl* c) { return strncmp(c->cluster.cluster_name, name, sizeof c->cluster.cluster_name) == 0; }) !=
           nullptr;
  };
  return named(cdb_cache) || named(cls);
}

}  // namespace

void cf_set_id_source(const cf_id_source* src) { source = src != nullptr ? *src : cf_id_source{}; }

uint32_t cf_private_get_unique_pkg_id(cl* c, void*) {
  uint32_t highest = 0;
  for (pkg* p : cf_each<pkg>(c->pkgs)) {
    uint32_t n = ntohl(p->pkg.pkg_id) & CF_PKG_NUMBER_MASK;
    if (n > highest) highest = n;
  }
  uint32_t number = highest + 1;
  if (number > CF_PKG_NUMBER_MAX) {
    auto used = [&](uint32_t n) {
      return cf_find<pkg>(c->pkgs, [&](pkg* p) { return (ntohl(p->pkg.pkg_id) & CF_PKG_NUMBER_MASK) == n; }) != nullptr;
    };
    for (number = 1; number <= CF_PKG_NUMBER_MAX && used(number); number++) {
    }
    // More packages than numbers: the package limit (300) was not kept.
    if (number > CF_PKG_NUMBER_MAX) CL_CABORT(CNF, "no free package number");
  }
  return number + static_cast<uint32_t>(id_now() % 256) * 512;
}

int cf_find_next_package(cl* c, pkg** out) {
  if (out == nullptr) cl_cassfail(nullptr, CNF, "(NULL != pkg)", HM_FILE, __LINE__);
  uint32_t id = cf_private_get_unique_pkg_id(c, nullptr);
  pkg* p = cf_append<pkg>(c->pkgs);
  char name[sizeof p->pkg.pkg_name];
  snprintf(name, sizeof name, "%s%d", "pkg", static_cast<int>(id));
  // At most one name per package is taken, so this ends.
  for (int i = 1; cf_lookup_package_by_name(c, name) != nullptr; i++) snprintf(name, sizeof name, "%s%d", "pkg", i);
  p->pkg.pkg_id = htonl(id);
  memcpy(p->pkg.pkg_name, name, sizeof name);
  p->pkg.flags = htonl(BCONFIG_PKG_AUTO_RUN);
  snprintf(p->pkg.run_script, sizeof p->pkg.run_script, "%s/%s/control.sh", "$HMCONF", name);
  snprintf(p->pkg.halt_script, sizeof p->pkg.halt_script, "%s/%s/control.sh", "$HMCONF", name);
  *out = p;
  return 0;
}

uint32_t cf_private_get_unique_cluster_id(cl_clogh* log) {
  std::vector<uint32_t> known;
  add_ids(known, cdb_cache);
  add_ids(known, cls);
  add_searched_ids(known, log);
  uint32_t id = 0;
  // Fewer than 65536 known ids leave a free low half; the bound only
  // stops a broken random source.
  for (int draws = 0; draws < 1 << 20; draws++) {
    id = CF_CLUSTER_ID_MIN + (random_word(log) & 0x7fffffff);
    if (!low16_taken(known, id)) return id;
  }
  cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF, "No cluster id apart from the %zu known clusters\n", known.size());
  return id;
}

int cf_find_next_cluster(cl** out, cl_clogh* log) {
  if (out == nullptr) {
    errno = EINVAL;
    return -1;
  }
  char host[MAX_HOST_NAME_LENGTH];
  int rc = source.hostname != nullptr ? source.hostname(host, sizeof host) : hm_gethostname(host, sizeof host);
  if (rc != 0) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Unable to get local hostname\n");
    return -1;
  }
  host[strcspn(host, ".")] = '\0';
  host[40] = '\0';  // a cluster is named after at most 40 characters
  bool short_host = strlen(host) <= 30;
  char name[40];
  if (short_host)
    snprintf(name, sizeof name, "%s_cluster", host);
  else
    snprintf(name, sizeof name, "%.39s", host);
  uint32_t id = cf_private_get_unique_cluster_id(log);
  for (int i = 1; cluster_name_taken(name); i++) {
    if (i > 9) {
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Unable to find an unused cluster name for host %s\n", host);
      return -1;
    }
    if (short_host)
      snprintf(name, sizeof name, "%.30s%s%d", host, "_cluster", i);
    else
      snprintf(name, sizeof name, "%.38s%d", host, i);
  }
  cl* c = cf_append<cl>(cls);
  c->cluster.cluster_id = htonl(id);
  memcpy(c->cluster.cluster_name, name, sizeof name);
  c->cluster.membership_version = htonl(4);
  c->cluster.max_configured_packages = htonl(300);
  *out = c;
  return 0;
}
