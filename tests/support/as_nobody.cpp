#include "support/as_nobody.h"

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "utils/linux/hm_sys.h"

namespace hmtest {

bool output_as_nobody(const std::function<std::string()>& fn, std::string* out) {
  out->clear();
  passwd* nobody = getpwnam("nobody");
  int fds[2];
  if (nobody == nullptr || pipe(fds) != 0) return false;
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  if (pid == 0) {
    close(fds[0]);
    if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(3);
    hm_load_pw_funcs();
    std::string t = fn();
    size_t at = 0;
    while (at < t.size()) {
      ssize_t w = write(fds[1], t.data() + at, t.size() - at);
      if (w <= 0) _exit(4);
      at += static_cast<size_t>(w);
    }
    _exit(0);
  }
  close(fds[1]);
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out->append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace hmtest
