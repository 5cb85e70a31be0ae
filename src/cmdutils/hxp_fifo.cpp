// The status proxy's notification fifo: making it safely, reading one
// message at a time, and what each message type means (see hxp_proxy.h).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "cmdutils/hxp_notify.h"
#include "cmdutils/hxp_private.h"
#include "utils/core/cl_log.h"
#include "utils/core/platform_vars.h"

#define HXP CL_MOD_HXP

namespace {

constexpr size_t PATH_MAX_LEN = 820;
constexpr uint32_t TAG_MAX = HXP_NOTIFY_MAX_LEN - HXP_NOTIFY_HEADER_LEN;

uint32_t word(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

// Empties the fifo after a malformed message (bounded: a pipe holds at
// most a few hundred KiB).
void drain(int fd) {
  uint8_t scratch[4096];
  for (int i = 0; i < 1024; i++)
    if (read(fd, scratch, sizeof scratch) <= 0) break;
}

// The directory must be root's and writable by nobody else.
bool safe_directory(const std::string& dir) {
  struct stat st{};
  if (lstat(dir.c_str(), &st) != 0) {
    cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, 0, HXP, "Failed to create fifo directory at %s: %s\n", dir.c_str(),
            strerror(errno));
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, 0, HXP,
            "Refusing fifo directory %s: not a directory of root's that only root may write (mode 0%o, owner %d)\n",
            dir.c_str(), unsigned(st.st_mode & 07777), int(st.st_uid));
    return false;
  }
  return true;
}

[[noreturn]] void fifo_fatal(const char* fmt, const std::string& path) {
  cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, 0, HXP, fmt, path.c_str(), strerror(errno));
  exit(1);
}

}  // namespace

int hxp_check_fifo_header(const void* header, size_t len, size_t tag_available) {
  if (len < HXP_NOTIFY_HEADER_LEN) return -1;
  auto* h = static_cast<const uint8_t*>(header);
  uint32_t off = word(h + 4), tag_len = word(h + 8);
  if (off != 0 && off != HXP_NOTIFY_HEADER_LEN) return -1;
  if (tag_len > TAG_MAX || tag_len > tag_available) return -1;
  return 0;
}

int hxp_read_fifo_msg(int fd, hxp_fifo_msg* out) {
  uint8_t h[HXP_NOTIFY_HEADER_LEN];
  ssize_t n = read(fd, h, sizeof h);
  if (n == 0) return 0;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return -2;
  if (n < ssize_t(sizeof h)) {
    cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, 0, HXP, "Failed to read %u bytes (read %d) from fifo: %s\n",
            unsigned(sizeof h), int(n), n < 0 ? strerror(errno) : "short message");
    drain(fd);
    return -1;
  }
  uint32_t tag_len = word(h + 8);
  std::string tag;
  if (tag_len <= TAG_MAX && tag_len > 0) {
    tag.resize(tag_len);
    ssize_t t = read(fd, tag.data(), tag_len);
    tag.resize(t > 0 ? size_t(t) : 0);
  }
  if (hxp_check_fifo_header(h, sizeof h, tag.size()) != 0) {
    cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, 0, HXP,
            "Dropping a malformed fifo message (type %u, tag offset %u, tag length %u, %zu tag bytes received)\n",
            word(h), word(h + 4), tag_len, tag.size());
    drain(fd);
    return -1;
  }
  out->type = word(h);
  out->pid = word(h + 12);
  out->tag.assign(tag.c_str(), strnlen(tag.c_str(), tag.size()));
  return 1;
}

void hxp_initialize_fifo() {
  char dir[PLATFORM_VAR_BUF_SIZE];
  if (expand_platform_vars("$HMRUN/proxies", dir, sizeof dir) != 0) {
    errno = ENOENT;
    fifo_fatal("Failed to create fifo directory at %s: %s\n", "$HMRUN/proxies");
  }
  if (mkdir(dir, 0700) != 0 && errno != EEXIST) fifo_fatal("Failed to create fifo directory at %s: %s\n", dir);
  if (!safe_directory(dir)) return;
  std::string path = std::string(dir) + "/" + hxp.name + "." + std::to_string(getpid());
  if (path.size() > PATH_MAX_LEN) {
    errno = ENAMETOOLONG;
    fifo_fatal("Failed to create fifo %s: %s\n", path);
  }
  if (mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) fifo_fatal("Failed to create fifo %s: %s\n", path);
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != geteuid()) {
    cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, 0, HXP, "Refusing %s: not a fifo of this user's\n", path.c_str());
    return;
  }
  chmod(path.c_str(), 0600);
  int rfd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (rfd < 0) fifo_fatal("Failed to open fifo %s for reading: %s\n", path);
  int wfd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (wfd < 0) fifo_fatal("Failed to open fifo %s for writing: %s\n", path);
  hxp.fifo_fd = rfd;
  hxp.fifo_write_fd = wfd;
  hxp.fifo_path = path;
  hxp.callbacks.add_fd(rfd);
}

void hxp_close_fifo() {
  if (hxp.fifo_fd >= 0) {
    hxp.callbacks.remove_fd(hxp.fifo_fd);
    close(hxp.fifo_fd);
  }
  if (hxp.fifo_write_fd >= 0) close(hxp.fifo_write_fd);
  hxp.fifo_fd = hxp.fifo_write_fd = -1;
}

void hxp_fifo_handler() {
  hxp_fifo_msg m;
  int r = hxp_read_fifo_msg(hxp.fifo_fd, &m);
  if (r == 0) {
    cl_clog(nullptr, CL_LOG_EVENT, 1, HXP, "Fifo sender has left\n");
    hxp_close_fifo();
    hxp_initialize_fifo();
    return;
  }
  if (r == 1) hxp_handle_fifo_msg(m);
}

void hxp_process_config_event();
void hxp_cluster_start_message();

namespace {

void dropped(const hxp_fifo_msg& m) {
  cl_clog(nullptr, CL_LOG_ACTION, 3, HXP, "Dropped fifo message type %u: it is for the metrics daemon\n", m.type);
}

}  // namespace

void hxp_handle_fifo_msg(const hxp_fifo_msg& m) {
  switch (m.type) {
    case HXP_NOTIFY_CONFIG_CHANGE:
      cl_clog(nullptr, CL_LOG_ACTION, 1, HXP, "Received configuration change notification for transaction %s\n",
              m.tag.c_str());
      hxp_process_config_event();
      return;
    case HXP_NOTIFY_NODE_STARTING:
      cl_clog(nullptr, CL_LOG_ACTION, 1, HXP, "Received cluster starting notification (hxcored pid: %u)\n", m.pid);
      hxp_cluster_start_message();
      return;
    case HXP_NOTIFY_LOG_REQ:
      if (!running_analytics_daemon) return dropped(m);
      cl_clog(nullptr, CL_LOG_ACTION, 0, HXP, "Received log request message (length:msg.tag_len %d)\n",
              int(m.tag.size()));
      if (hxp.callbacks.log_request != nullptr) hxp.callbacks.log_request(m.tag.c_str());
      return;
    case HXP_NOTIFY_STOP_ANALYTICSD:
      if (!running_analytics_daemon) return dropped(m);
      cl_clog(nullptr, CL_LOG_ACTION, 0, HXP, "Received Cluster Metrics daemon stop request from hxrelayd\n");
      kill(getpid(), SIGTERM);
      return;
    default:
      cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, 0, HXP, "Received an unknown message type %d\n", int(m.type));
  }
}

void hxp_clean_named_pipes(const char* prefix) {
  char dir[PLATFORM_VAR_BUF_SIZE];
  DIR* d = nullptr;
  if (expand_platform_vars("$HMRUN/proxies", dir, sizeof dir) == 0) d = opendir(dir);
  if (d == nullptr) {
    cl_clog(nullptr, CL_LOG_EVENT, 1, HXP, "no proxies\n");
    return;
  }
  size_t plen = prefix != nullptr ? strlen(prefix) : 0;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.' || strncmp(e->d_name, prefix != nullptr ? prefix : "", plen) != 0) continue;
    std::string path = std::string(dir) + "/" + e->d_name;
    if (path.size() > PATH_MAX_LEN) continue;
    unlink(path.c_str());
  }
  closedir(d);
}
