// Output files replaced whole (see cf_out_file.h).
#include "config/model/cf_out_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "utils/core/cl_log_modules.h"

int cf_out_file_open(cf_out_file* o, const char* path) {
  o->f = nullptr;
  o->path = path;
  o->temp.clear();
  struct stat st;
  bool exists = stat(path, &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    o->f = fopen(path, "we");
    return o->f != nullptr ? 0 : -1;
  }
  o->temp = o->path + ".XXXXXX";
  int fd = mkostemp(o->temp.data(), O_CLOEXEC);
  if (fd < 0) {
    o->temp.clear();
    return -1;
  }
  fchmod(fd, exists ? (st.st_mode & 07777) : 0644);
  o->f = fdopen(fd, "w");
  if (o->f == nullptr) {
    int err = errno;
    close(fd);
    unlink(o->temp.c_str());
    o->temp.clear();
    errno = err;
    return -1;
  }
  return 0;
}

int cf_out_file_close(cf_out_file* o, bool ok, cl_clogh* log) {
  if (o->f == nullptr) return -1;
  bool write_error = ferror(o->f) != 0;
  bool close_error = fclose(o->f) != 0;
  int err = errno;
  o->f = nullptr;
  if (write_error || close_error) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "Unable to write %s: %s\n", o->path.c_str(),
            strerror(write_error && !close_error ? EIO : err));
    ok = false;
  }
  if (o->temp.empty()) return ok ? 0 : -1;
  if (ok && rename(o->temp.c_str(), o->path.c_str()) == 0) return 0;
  if (ok) cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "Unable to write %s: %s\n", o->path.c_str(), strerror(errno));
  unlink(o->temp.c_str());
  return -1;
}

int cf_out_file_begin(cf_out_file* o, const char* path) {
  if (path != nullptr) return cf_out_file_open(o, path);
  o->f = stdout;
  o->std_out = true;
  return 0;
}

int cf_out_file_end(cf_out_file* o, bool ok, cl_clogh* log) {
  if (!o->std_out) return cf_out_file_close(o, ok, log);
  bool failed = fflush(stdout) != 0 || ferror(stdout) != 0;
  o->f = nullptr;
  return ok && !failed ? 0 : -1;
}
