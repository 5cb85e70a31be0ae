// Access privileges (see hm_sec_priv.h).
#include "utils/com/hm_sec_priv.h"

#include <errno.h>
#include <netdb.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/msg/hm_net.h"
#include "utils/core/platform_vars.h"

namespace {

constexpr size_t LINE_MAX_BYTES = 4096;
constexpr const char* SEPARATORS = " \t\r\n";

struct priv_entry {
  std::string user, host;
  int level;
};

std::vector<priv_entry>& priv_cache() {
  static std::vector<priv_entry> cache;
  return cache;
}

const hm_sec_rba_source* rba_source = &hm_sec_database_source;

#define SEC_LOG(cat, level, ...) cl_clog(nullptr, (cat), (level), CL_MOD_UTL, __VA_ARGS__)

bool valid_level(int l) {
  return l == 0 || l == 10 || l == 20 || l == 30 || l == 40;
}

// One line's fields; false for a line too long to hold whole.
struct fields {
  std::string first, second;
  bool has_second = false;
};

bool read_fields(FILE* f, fields* out) {
  char line[LINE_MAX_BYTES];
  if (!fgets(line, sizeof line, f)) return false;
  size_t len = strlen(line);
  if (len == sizeof line - 1 && line[len - 1] != '\n') {
    // Skip the rest of an overlong line; it is never a match.
    int ch;
    while ((ch = fgetc(f)) != EOF && ch != '\n') {
    }
    *out = fields{};
    return true;
  }
  char* save = nullptr;
  char* a = strtok_r(line, SEPARATORS, &save);
  char* b = a ? strtok_r(nullptr, SEPARATORS, &save) : nullptr;
  *out = fields{};
  if (a) out->first = a;
  if (b) {
    out->second = b;
    out->has_second = true;
  }
  return true;
}

bool entry_matches(const fields& e, const char* user, const char* host) {
  if (e.first.empty() || e.first.size() >= HM_SEC_HOST_MAX) return false;
  if (e.has_second && e.second.size() >= HM_SEC_USER_MAX) return false;
  if (e.first[0] == '+') {
    if (!e.has_second || e.second[0] == '#') return true;
    return e.second == user;
  }
  if (e.first[0] == '#') return false;
  return e.has_second && e.second[0] != '#' && e.second == user && e.first == host;
}

// Host-equivalence trust is used only when the platform file says so.
bool host_equivalence_allowed() {
  const char* v = get_platform_var(HM_SEC_HOST_EQUIVALENCE_VAR);
  return v && strcmp(v, "1") == 0;
}

int check_filebased_security(const char* user, const char* host) {
  SEC_LOG(CL_LOG_ACTION, 3, "Validate security for communication from %s@%s\n", user, host);
  char path[PLATFORM_VAR_BUF_SIZE];
  if (get_nodelist_file(path) != 0) {
    SEC_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to resolve the hxpeerallow file path: %s\n",
            strerror(errno));
    return HM_PRIVILEGE_NONE;
  }
  FILE* f = fopen(path, "r");
  bool ok = false;
  if (!f && errno == ENOENT && host_equivalence_allowed()) {
    // Asked for explicitly: the superuser's remote-host trust stands in.
    snprintf(path, sizeof path, ".rhosts");
    SEC_LOG(CL_LOG_EXTERNAL_ERROR, 3, "hxpeerallow file not found, attempting to use ruserok().\n");
    if (hm_is_ipv6only_hostname())
      SEC_LOG(CL_LOG_EXTERNAL_ERROR, 3,
              "Hostname resolves to IPv6 addresses only, cannot use ruserok().The hxpeerallow file "
              "is required.\n");
    else
      ok = ruserok(host, 1, user, "root") == 0;
  } else if (!f) {
    if (errno == ENOENT)
      SEC_LOG(CL_LOG_EXTERNAL_ERROR, 3, "hxpeerallow file not found, access from other hosts is refused.\n");
    else
      SEC_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to open %s,%s.\n", path, strerror(errno));
  } else {
    SEC_LOG(CL_LOG_EXTERNAL_ERROR, 3, "hxpeerallow file found, path is %s.\n", path);
    fields e;
    while (!ok && read_fields(f, &e)) ok = entry_matches(e, user, host);
    fclose(f);
  }
  if (!ok) {
    SEC_LOG(CL_LOG_EXTERNAL_ERROR, 3, "Privilege lookup to %s failed for %s@%s\n", path, user, host);
    SEC_LOG(CL_LOG_EXTERNAL_ERROR, 3, "Permission denied for %s@%s in %s\n", user, host, path);
    return HM_PRIVILEGE_NONE;
  }
  if (strcmp(user, "root") == 0) {
    SEC_LOG(CL_LOG_ACTION, 3, "Root Permission granted to %s@%s.\n", user, host);
    return HM_PRIVILEGE_ROOT;
  }
  SEC_LOG(CL_LOG_ACTION, 3, "Monitor Privilege Permission granted to %s@%s.\n", user, host);
  return HM_PRIVILEGE_MONITOR;
}

}  // namespace

void hm_sec_set_rba_source(const hm_sec_rba_source* source) {
  rba_source = source ? source : &hm_sec_database_source;
}

void hm_sec_priv_clear_cache(void) { priv_cache().clear(); }

int hm_sec_lookup_privilege(const char* user, const char* host) {
  for (const priv_entry& e : priv_cache()) {
    if (e.user == user && e.host == host) {
      SEC_LOG(CL_LOG_ACTION, 2, "Found %s@%s in priv cache with priv of %d.\n", user, host, e.level);
      return e.level;
    }
  }
  SEC_LOG(CL_LOG_ACTION, 2, "Did not find %s@%s in priv cache.\n", user, host);
  if (rba_source->configured()) {
    SEC_LOG(CL_LOG_ACTION, 3, "Validate RBA security for msg from %s@%s.\n", user, host);
    int level = rba_source->privilege(user, host);
    if (level < 0) return HM_PRIVILEGE_NONE;  // database unreachable: refuse, do not cache
    // A level found only after failed lookups is answered but not kept.
    bool keep = !(level & HM_SEC_RBA_UNCACHED);
    level &= ~HM_SEC_RBA_UNCACHED;
    if (!valid_level(level)) {
      SEC_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Unknown privilege %d for %s@%s.\n", level, user, host);
      return HM_PRIVILEGE_NONE;
    }
    SEC_LOG(CL_LOG_ACTION, 3, "User %s@%s granted privileged level %d.\n", user, host, level);
    if (level == 0) SEC_LOG(CL_LOG_EXTERNAL_ERROR, 3, "Permission denied for %s@%s \n", user, host);
    if (!keep) return level;
    priv_cache().push_back({std::string(user).substr(0, HM_SEC_USER_MAX - 1),
                            std::string(host).substr(0, HM_SEC_HOST_MAX - 1), level});
    SEC_LOG(CL_LOG_ACTION, 2, "Added entry to priv cache.  Size is now %d.\n", (int)priv_cache().size());
    return level;
  }
  return check_filebased_security(user, host);
}

int hm_sec_user_has_privilege(const char* user, const char*, int needed) {
  if (needed == HM_PRIVILEGE_ROOT) return strcmp(user, "root") == 0;
  if (needed == HM_PRIVILEGE_MONITOR) return 1;
  SEC_LOG(CL_LOG_INTERNAL_ERROR, 0, "Unknown needed_privilege %d passed in\n", needed);
  return 0;
}

int hm_sec_nodelist_next_entry(FILE* f, char* host, size_t host_size, char* user, size_t user_size) {
  fields e;
  while (read_fields(f, &e)) {
    host[0] = user[0] = '\0';
    snprintf(host, host_size, "%s", e.first.c_str());
    snprintf(user, user_size, "%s", e.second.c_str());
    if (e.first.empty()) continue;
    if (e.first[0] == '+') return 1;
    if (e.has_second && e.first[0] != '#' && e.second[0] != '#') return 1;
  }
  return 0;
}

// ---- refusals

namespace {

// Per user, host and check: when the last line was logged, and how many
// refusals came since without one. Bounded: a flood of new names drops
// the oldest record (its next refusal is then logged again).
struct refusal_record {
  int64_t logged_s = 0;
  unsigned suppressed = 0;
};
constexpr size_t REFUSAL_RECORDS_MAX = 256;
using refusal_key = std::tuple<std::string, std::string, int>;

std::map<refusal_key, refusal_record>& refusals() {
  static std::map<refusal_key, refusal_record> m;
  return m;
}

int64_t monotonic_s() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec);
}

// Whether this refusal gets a line: the first of its kind, or the first
// after HM_SEC_REFUSAL_REPEAT_S; *since is the number not logged before it.
bool refusal_due(const std::string& user, const std::string& host, int check, unsigned* since) {
  auto& m = refusals();
  const int64_t now = monotonic_s();
  auto it = m.find({user, host, check});
  if (it != m.end()) {
    if (now - it->second.logged_s < HM_SEC_REFUSAL_REPEAT_S) {
      it->second.suppressed++;
      return false;
    }
    *since = it->second.suppressed;
    it->second = refusal_record{now, 0};
    return true;
  }
  if (m.size() >= REFUSAL_RECORDS_MAX) {
    auto oldest = m.begin();
    for (auto i = m.begin(); i != m.end(); ++i)
      if (i->second.logged_s < oldest->second.logged_s) oldest = i;
    m.erase(oldest);
  }
  *since = 0;
  m[{user, host, check}] = refusal_record{now, 0};
  return true;
}

// The lines of the cluster file that give user on host the role.
std::string policy_lines(const std::string& user, const std::string& host, int level) {
  return "the cluster file's lines \"USER_NAME " + user + "\", \"USER_HOST " + host + "\", \"USER_ROLE " +
         hm_sec_role_name(level) + "\" (applied with hxdeploy -C)";
}

// What refused, and what would allow it, for the privilege check.
void privilege_reason(const std::string& user, const std::string& host, int had, int needed, std::string* check,
                      std::string* why) {
  // A policy gives at most full_admin.
  const int wanted = std::min(needed, int(HM_PRIVILEGE_FULL_ADMIN));
  if (rba_source->configured()) {
    *check = "access policy check";
    const std::string given = "the applied configuration's access policies give " + user + " on " + host + " " +
                              (had > 0 ? std::string("the role ") + hm_sec_role_name(had) : std::string("no role"));
    const char* unread = " (the trusted-host file is not read once policies are applied); ";
    if (needed >= HM_PRIVILEGE_ROOT)
      *why = "the request needs root on a node of the cluster, and " + given + unread +
             "root on a node named by the cluster file's NODE_NAME lines may make it";
    else
      *why = given + " and the request needs " + hm_sec_role_name(wanted) + unread + policy_lines(user, host, wanted) +
             " would allow it";
    return;
  }
  *check = "trusted-host file check";
  char path[PLATFORM_VAR_BUF_SIZE];
  if (get_nodelist_file(path) != 0) snprintf(path, sizeof path, "%s", "$HMCONF/hxpeerallow");
  const std::string line = "'" + host + " " + user + "'";
  if (had <= HM_PRIVILEGE_NONE) {
    struct stat st {};
    const bool missing = stat(path, &st) != 0;
    *why = std::string(missing ? "there is no trusted-host file " : "it is not listed in the trusted-host file ") +
           path + "; add " + line + " to " + path + " to allow it";
    return;
  }
  // Listed: the file gives users other than root the monitor role only.
  *why = "the trusted-host file " + std::string(path) + " gives " + user + " on " + host + " the role " +
         hm_sec_role_name(had) + " and the request needs " + hm_sec_role_name(needed) +
         "; the file gives users other than root the monitor role only: access policies, " +
         policy_lines(user, host, wanted) + ", would allow it";
}

// The address of a peer address text without its port ("10.0.0.1:4711",
// "[fe80::1]:4711"); a text without one as it is.
std::string address_only(const std::string& addr) {
  if (!addr.empty() && addr[0] == '[') {
    size_t end = addr.find(']');
    return end == std::string::npos ? addr : addr.substr(1, end - 1);
  }
  size_t colon = addr.find(':');
  return colon != std::string::npos && addr.find(':', colon + 1) == std::string::npos ? addr.substr(0, colon) : addr;
}

}  // namespace

const char* hm_sec_role_name(int level) {
  switch (level) {
    case HM_PRIVILEGE_MONITOR: return "monitor";
    case HM_PRIVILEGE_PKG_ADMIN: return "package_admin";
    case HM_PRIVILEGE_FULL_ADMIN: return "full_admin";
    case HM_PRIVILEGE_ROOT: return "root";
    default: return "no role";
  }
}

void hm_sec_refusals_reset(void) { refusals().clear(); }

void hm_sec_log_refusal(int check, const char* user_in, const char* host_in, const char* addr_in, int had,
                        int needed, const char* detail_in) {
  const std::string user = user_in ? user_in : "", host = host_in ? host_in : "", addr = addr_in ? addr_in : "";
  const std::string detail = detail_in ? detail_in : "";
  unsigned since = 0;
  if (!refusal_due(user, host, check, &since)) return;
  std::string name, why;
  switch (check) {
    case HM_SEC_CHECK_PRIVILEGE:
      privilege_reason(user, host, had, needed, &name, &why);
      break;
    case HM_SEC_CHECK_IDENT_MISSING:
    case HM_SEC_CHECK_IDENT_LATE:
    case HM_SEC_CHECK_IDENT_DENIED:
      name = "ident check";
      why = (check == HM_SEC_CHECK_IDENT_MISSING ? "no ident answer from " : "the ident answer from ") +
            address_only(addr) + " port 113" +
            (check == HM_SEC_CHECK_IDENT_LATE     ? " was late"
             : check == HM_SEC_CHECK_IDENT_DENIED ? " does not confirm the user"
                                                  : "") +
            (detail.empty() ? "" : " (" + detail + ")") + "; run an ident service on " + host +
            " (the package depends on oidentd) that names the users of its connections, and let this node "
            "reach its port 113";
      break;
    default:
      name = "check " + std::to_string(check);
      why = detail;
      break;
  }
  std::string repeated;
  if (since > 0) repeated = " (" + std::to_string(since) + " more such refusals since the last line)";
  const char* fmt = "Refused %s@%s (%s) by the %s: %s.%s\n";
  SEC_LOG(CL_LOG_EXTERNAL_ERROR, 0, fmt, user.c_str(), host.c_str(), addr.c_str(), name.c_str(), why.c_str(),
          repeated.c_str());
  cl_syslog(nullptr, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UTL, fmt, user.c_str(), host.c_str(), addr.c_str(),
            name.c_str(), why.c_str(), repeated.c_str());
}
