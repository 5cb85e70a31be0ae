// The configuration database as the role-based source of access
// privileges (hm_sec_priv.h): policies are configured when this node's
// database file exists, is not empty and holds "/acps"; a user's level is
// the role the stored policies give (cdb_direct.h), asked again after a
// refresh when the database cannot be reached.
#include <sys/stat.h>
#include <time.h>

#include <cerrno>

#include "cdb/hm_sec_cdb.h"
#include "config/model/cdb_direct.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/com/hm_sec_priv.h"
#include "utils/core/platform_vars.h"

namespace {

// Whether policies are configured depends only on the database file, and
// answering it means loading the whole image: the last answer is kept for
// the same file (device, inode, size, change and modification times) for
// at most a second, which also covers a rewrite in place that the coarse
// file timestamps cannot show.
struct file_identity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};
  bool operator==(const file_identity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

struct configured_answer {
  bool valid = false;
  file_identity id;
  timespec at{};
  int answer = 0;
};

constexpr long ANSWER_LIFE_NS = 1000000000L;

bool younger_than_life(const timespec& at, const timespec& now) {
  long long ns = (now.tv_sec - at.tv_sec) * 1000000000LL + (now.tv_nsec - at.tv_nsec);
  return ns >= 0 && ns < ANSWER_LIFE_NS;
}

int configured() {
  static configured_answer last;
  char path[PLATFORM_VAR_BUF_SIZE];
  struct stat st;
  if (get_bconfig_filename(path) != 0 || stat(path, &st) != 0 || st.st_size <= 0) {
    last.valid = false;
    return 0;
  }
  file_identity id{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (last.valid && last.id == id && younger_than_life(last.at, now)) return last.answer;
  int found = 0;
  if (hm_sec_rba_lookup(nullptr, "/acps", &found) == 0) {
    last = configured_answer{true, id, now, found == 1};
    return found == 1;
  }
  // An unreadable database is asked again, after a refresh, and the answer
  // is not remembered.
  last.valid = false;
  return hm_sec_is_rba_configured_with_retry(nullptr) == 1;
}

struct ask {
  const char* user;
  const char* host;
  int priv;
};

int attempt(cl_com_handle* node, void* arg) {
  auto* a = static_cast<ask*>(arg);
  return cdb_get_rolebased_privilege_with_return(node, a->user, a->host, nullptr,
                                                 CDB_ACP_TARGET_CLUSTER, &a->priv, nullptr);
}

// The level of user on host, -1 when the policies could not be read, or a
// level ORed with HM_SEC_RBA_UNCACHED when it took more than one attempt.
int privilege(const char* user, const char* host) {
  ask a{user, host, 0};
  int failed = 0;
  int rc = hm_sec_with_refresh(nullptr, "ACP", attempt, &a, 1, &failed);
  if (rc != 0) return -1;
  // The role is a stored word: one outside the levels' range must not pass
  // for a level with the no-cache mark (it is refused as unknown instead).
  if (a.priv < 0 || a.priv > 0xFFFF) a.priv = 0xFFFF;
  cl_clog(nullptr, CL_LOG_ACTION, 3, CL_MOD_UTL, "ACP privilege (%d) for user (%s) from node (%s)\n",
          a.priv, user, host);
  return failed ? (a.priv | HM_SEC_RBA_UNCACHED) : a.priv;
}

}  // namespace

const hm_sec_rba_source hm_sec_database_source = {configured, privilege};
