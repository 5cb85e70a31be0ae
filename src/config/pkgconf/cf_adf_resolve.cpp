// Where module files live and which file a module name means: resolution
// below $HMCONF/modules, the version suffix, the checks of the file and its
// directory (mode, owner), the name of a module reached through a link to a
// file elsewhere, and entering a module in a module list.
//
// The checked file is the file read: the directory is opened first, the
// file is opened inside it without following a link, and the size, mode
// and owner checks run with fstat on those descriptors, so a file swapped
// after the checks is never the one read.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "config/pkgconf/cf_pkgconf.h"
#include "config/pkgconf/cf_pkgconf_private.h"
#include "utils/core/cl_list.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/platform_vars.h"

namespace {

constexpr size_t kPathMax = 820;  // expanded platform paths

// Descriptor closed on scope exit.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

const char* base_of(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

bool owner_ok(uid_t uid) { return uid == 0 || uid == 2; }

int check_mode_and_owner(const std::string& path, const struct stat& st, mode_t allowed, cl_clogh* log) {
  if ((st.st_mode & ~allowed) != 0 || (st.st_mode & 022) != 0) {
    cf_adf_log(log,
               "Incorrect permissions for %s (%x). File must be readable by owner, and not writable by group and "
               "others.\n",
               path.c_str(), static_cast<unsigned>(st.st_mode));
    return -1;
  }
  if (!owner_ok(st.st_uid)) {
    cf_adf_log(log, "Incorrect owner for %s (uid %d). File must be owned by root or bin.\n", path.c_str(),
               static_cast<int>(st.st_uid));
    return -1;
  }
  return 0;
}

// Steps on the resolved file itself: open beside its directory, empty,
// mode and owner of the file, then of the directory.
int check_file(const std::string& path, bool keep_fd, int* fd_out, cl_clogh* log) {
  std::string dir = path.substr(0, path.rfind('/'));
  if (dir.empty()) dir = "/";
  Fd d, f;
  d.fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d.fd >= 0) f.fd = openat(d.fd, base_of(path.c_str()), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st, dst;
  if (d.fd < 0 || f.fd < 0 || fstat(f.fd, &st) != 0) {
    cf_adf_log(log, "The file %s error on stat %s \n ", path.c_str(), strerror(errno));
    return -1;
  }
  if (S_ISREG(st.st_mode) && st.st_size == 0) {
    cf_adf_log(log, "Empty file: %s.\n", path.c_str());
    return -1;
  }
  if (check_mode_and_owner(path, st, 0100444, log) != 0) return -1;
  if (fstat(d.fd, &dst) != 0) {
    cf_adf_log(log, "The file %s error on stat %s \n ", dir.c_str(), strerror(errno));
    return -1;
  }
  if (check_mode_and_owner(dir, dst, 040755, log) != 0) return -1;
  fcntl(f.fd, F_SETFL, 0);  // reads block as usual from here
  if (keep_fd) *fd_out = f.release();
  return 0;
}

}  // namespace

int get_version(const char* path) {
  const char* dot = strrchr(path, '.');
  return dot != nullptr ? atoi(dot + 1) : 0;
}

int adf_resolve(const char* full, cl* c, bool keep_fd, adf_file* out, cl_clogh* log) {
  std::string raw = std::string("$HMCONF/modules/") + full;
  char expanded[kPathMax];
  char top[kPathMax];
  if (expand_platform_vars(raw.c_str(), expanded, sizeof expanded) != 0 ||
      expand_platform_vars("$HMCONF/modules/", top, sizeof top) != 0) {
    cf_adf_log(log, "The file %s does not exist or read/search permission not set for a component of the path: %s\n",
               raw.c_str(), strerror(errno));
    return -1;
  }
  char resolved[PATH_MAX];
  if (realpath(expanded, resolved) == nullptr) {
    cf_adf_log(log, "The file %s does not exist or read/search permission not set for a component of the path: %s\n",
               expanded, strerror(errno));
    return -1;
  }
  // The version suffix belongs to the file name, not to a directory above it.
  if (strchr(base_of(resolved), '.') == nullptr) {
    cf_adf_log(log, "Missing Version Suffix: %s.\n", resolved);
    return -1;
  }
  std::string path = resolved;
  if (c != nullptr) {
    char buf[CF_TEXT_TOKEN_MAX];
    snprintf(buf, sizeof buf, "%s", resolved);
    find_common_module_version(buf, c, log);
    path = buf;
  }
  int fd = -1;
  if (check_file(path, keep_fd, &fd, log) != 0) return -1;

  std::string name;
  size_t top_len = strlen(top);
  if (path.compare(0, top_len, top) == 0) {
    name = path.substr(top_len);
  } else {
    const char* want = base_of(full);
    if (strncmp(base_of(path.c_str()), want, strlen(want)) != 0) {
      cf_adf_log(log, "File name in module symlink %s does not match that in the real file name %s.\n", full,
                 path.c_str());
      if (fd >= 0) close(fd);
      return -1;
    }
    name = full;
  }
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && name.find('/', dot) == std::string::npos) name.erase(dot);
  out->path = path;
  out->name = name;
  out->version = get_version(path.c_str());
  out->fd = fd;
  return 0;
}

int cf_validate_module_file(const char* full, char* resolved, cl* c, cl_clogh* log) {
  adf_file f;
  if (adf_resolve(full, c, false, &f, log) != 0) return -1;
  if (resolved != nullptr) snprintf(resolved, CF_TEXT_TOKEN_MAX, "%s", f.path.c_str());
  return 0;
}

int cf_module_to_file(const char* full, char* path, char** name, int* version, cl* c, cl_clogh* log) {
  adf_file f;
  if (adf_resolve(full, c, false, &f, log) != 0) return -1;
  if (path != nullptr) snprintf(path, CF_TEXT_TOKEN_MAX, "%s", f.path.c_str());
  if (name != nullptr) *name = hm_strdup(f.name.c_str());
  if (version != nullptr) *version = f.version;
  return 0;
}

// Enters the module of f in the list: new (hm/basic... at the head), a
// newer version emptied and refilled in place, or the listed one.
adf_module* adf_enter_module(cl_list2* modules, const adf_file& f, int* is_new) {
  *is_new = 0;
  adf_module* m = cf_find_module(modules, f.name.c_str());
  if (m == nullptr) {
    m = cf_create_adf_module();
    m->name = hm_strdup(f.name.c_str());
    m->version = f.version;
    cl_list2_element* e = cl_list2_element_create(nullptr, m);
    if (strncmp(m->name, "hm/basic", 8) == 0)
      cl_list2_insert(modules, nullptr, e);
    else
      cl_list2_enqueue(modules, e);
    *is_new = 1;
    return m;
  }
  if (m->version >= f.version) return m;
  // Refill the record in place: include lists that refer to it see the
  // newer version.
  adf_module* shell = cf_create_adf_module();
  std::swap(*m, *shell);                 // m empty, shell the old contents
  std::swap(m->retired, shell->retired);  // m keeps what was retired before
  cl_list2_element_create(m->retired, shell);
  m->name = hm_strdup(f.name.c_str());
  m->version = f.version;
  *is_new = 1;
  return m;
}

adf_module* cf_module_from_full_name(const char* full, cl_list2* modules, int* is_new, char* path, int* errors,
                                     cl* c, cl_clogh* log) {
  adf_file f;
  if (adf_resolve(full, c, false, &f, log) != 0) {
    if (errors != nullptr) (*errors)++;
    return nullptr;
  }
  if (path != nullptr) snprintf(path, CF_TEXT_TOKEN_MAX, "%s", f.path.c_str());
  return adf_enter_module(modules, f, is_new);
}
