// The cluster log and the host check request (see cf_cluster_log.h).
#include "config/model/cf_cluster_log.h"

#include <sys/time.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "config/model/cf_file_remote.h"
#include "config/model/cf_list_walk.h"
#include "utils/com/cl_com_msg.h"
#include "utils/com/cl_com_multicast.h"
#include "utils/com/cl_com_probed.h"
#include "utils/com/cl_com_target.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/cl_msglist_log.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/yo_text.h"

namespace {

uint32_t pad4(uint32_t n) { return (n + 3) & ~3u; }

cl_slog_handle* new_list() {
  auto* sh = static_cast<cl_slog_handle*>(hm_alloc(sizeof(cl_slog_handle)));
  sh->state = CL_SLOG_NONE;
  sh->max_level = CL_LOG_LEVEL_MAX;
  cl_slog_handle_init(sh);
  return sh;
}

void free_list(cl_slog_handle*& sh) {
  if (sh == nullptr) return;
  if (sh->state != CL_SLOG_NONE) cl_slog_handle_destroy(sh);
  hm_free(sh);
  sh = nullptr;
}

struct Line {
  uint32_t kind;
  const cl_slog_record* rec;
};

struct LogResult {
  int error = 0;
};

int log_reply(void* ctx, cl_com_handle* nh, int error, void* msg, uint32_t len, cl_clogh* log) {
  auto* res = static_cast<LogResult*>(ctx);
  if (error != 0) {
    res->error = error;
    return -1;
  }
  if (cf_check_ack_msg(msg, len, GENERIC_ACK, cl_com_see_node_name(nh), log) != 0) {
    res->error = EIO;
    return -1;
  }
  return 0;
}

}  // namespace

int cf_private_init_cluster_log(cl* c, cl_config_handle* h, cl_clogh* log) {
  std::string id;
  if (h != nullptr) {
    int size = 0;
    if (cl_config_transaction_id_string(h, nullptr, &size) == 0 || errno != ENOSPC) {
      cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_CNF, "Failed to determine transaction id string length\n");
      return -1;
    }
    std::vector<char> buf(size > 0 ? size : 1);
    if (cl_config_transaction_id_string(h, buf.data(), &size) != 0) {
      cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_CNF, "Failed to get transaction id string\n");
      return -1;
    }
    id = buf.data();
  } else {
    char buf[64];
    snprintf(buf, sizeof buf, "(%lu-0-0-0)", static_cast<unsigned long>(time(nullptr)));
    id = buf;
  }
  cf_private_destroy_cluster_log(c);
  c->log = new_list();
  c->metrics_log = new_list();
  c->log_suffix = hm_strdup(id.c_str());
  return 0;
}

void cf_private_destroy_cluster_log(cl* c) {
  free_list(c->log);
  free_list(c->metrics_log);
  hm_free(c->log_suffix);
  c->log_suffix = nullptr;
}

bool cf_cluster_log_on(const cl* c) { return c != nullptr && c->log != nullptr && c->log->list != nullptr; }

void cf_cluster_log_add(cl* c, const char* fmt, ...) {
  if (!cf_cluster_log_on(c)) return;
  char buf[CL_SLOG_TEXT_SIZE];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  cl_slog(c->log, CL_LOG_ACTION, 0, CL_MOD_CNF, "%s", buf);
}

void cf_cluster_log_close(cl* c) {
  if (!cf_cluster_log_on(c)) return;
  bool no_metrics = c->metrics_log == nullptr || c->metrics_log->list == nullptr || c->metrics_log->list->count == 0;
  if (no_metrics && c->log_suffix != nullptr) cl_slog(c->log, CL_LOG_EVENT, 0, CL_MOD_CNF, "%s", c->log_suffix);
}

uint32_t cf_build_log_req(cl* c, void** msg) {
  std::vector<Line> lines;
  if (c->log != nullptr && c->log->list != nullptr) {
    for (cl_slog_record* r : cf_each<cl_slog_record>(*c->log->list)) lines.push_back({CF_LOG_ENTRY_LINE, r});
    if (!lines.empty()) lines.back().kind = CF_LOG_ENTRY_LAST;
  }
  if (c->metrics_log != nullptr && c->metrics_log->list != nullptr)
    for (cl_slog_record* r : cf_each<cl_slog_record>(*c->metrics_log->list))
      lines.push_back({CF_LOG_ENTRY_METRICS, r});
  uint32_t size = CF_LOG_REQ_FIXED_LEN + cf_local_hdr_length;
  for (const Line& l : lines)
    size += CF_LOG_ENTRY_FIXED_LEN + pad4(static_cast<uint32_t>(strnlen(l.rec->text, CL_SLOG_TEXT_SIZE - 1)) + 1);
  auto* m = static_cast<unsigned char*>(hm_alloc(size));
  uint32_t at = CF_LOG_REQ_FIXED_LEN;
  cf_build_msg_hdr(m, LOG_REQ, &at);
  hm_put_be32(m + 32, 0);
  hm_put_be32(m + 36, lines.empty() ? 0 : at);
  for (size_t i = 0; i < lines.size(); i++) {
    const cl_slog_record* r = lines[i].rec;
    uint32_t tlen = static_cast<uint32_t>(strnlen(r->text, CL_SLOG_TEXT_SIZE - 1)) + 1;
    uint32_t next = at + CF_LOG_ENTRY_FIXED_LEN + pad4(tlen);
    unsigned char* e = m + at;
    hm_put_be32(e + 0, i + 1 < lines.size() ? next : 0);
    hm_put_be32(e + 4, lines[i].kind);
    hm_put_be32(e + 8, static_cast<uint32_t>(r->category));
    hm_put_be32(e + 12, static_cast<uint32_t>(r->level));
    hm_put_be32(e + 16, static_cast<uint32_t>(r->module));
    hm_put_be32(e + 20, at + CF_LOG_ENTRY_FIXED_LEN);
    hm_put_be32(e + 24, tlen);
    memcpy(e + CF_LOG_ENTRY_FIXED_LEN, r->text, tlen - 1);
    at = next;
  }
  *msg = m;
  return at;
}

int cf_private_cluster_log(cl_com_handle* h, cl* c, int wait, cl_clogh* log) {
  if (c == nullptr || c->log == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (cl_com_has_remote_node(h) && cf_fullhostname_init(log) != 0) return -1;
  cf_cluster_log_close(c);
  void* req = nullptr;
  uint32_t len = cf_build_log_req(c, &req);
  LogResult res;
  errno = 0;
  int rc = cf_private_multicast(h, CL_COM_OFFLINE_TARGET, req, len, &res, log_reply, 0,
                                wait == 1 ? static_cast<int>(CF_LOG_REPLY_TIMEOUT_S) : 0, log);
  int e = errno;
  hm_free(req);
  if (rc == 0 && res.error == 0) return 0;
  errno = res.error != 0 ? res.error : (e != 0 ? e : EIO);
  return -1;
}

uint32_t cf_build_esx_verify_req(yo* details, void** msg) {
  size_t ylen = 0;
  char* text = yo_serialize(details, &ylen);  // length with the NUL
  if (text == nullptr) return 0;
  uint32_t size = CF_ESX_REQ_FIXED_LEN + cf_local_hdr_length + static_cast<uint32_t>(ylen);
  auto* m = static_cast<unsigned char*>(hm_alloc(size));
  uint32_t at = CF_ESX_REQ_FIXED_LEN;
  cf_build_msg_hdr(m, ESX_VERIFY_REQ, &at);
  hm_put_be32(m + 32, static_cast<uint32_t>(ylen));
  hm_put_be32(m + 36, at);
  hm_put_be32(m + 40, 0);
  memcpy(m + at, text, ylen);
  hm_free(text);
  *msg = m;
  return at + static_cast<uint32_t>(ylen);
}

int cf_verify_esx_details_on_node(cl_com_handle* h, yo* details, int* verdict, cl_clogh* log) {
  if (cl_com_has_remote_node(h) && cf_fullhostname_init(log) != 0) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 2, CL_MOD_CNF, "Unable to set full hostname in message header.\n");
    return -1;
  }
  void* req = nullptr;
  uint32_t len = cf_build_esx_verify_req(details, &req);
  if (len == 0) return -1;
  timeval tv{cf_file_reply_timeout_s, 0};
  const timeval* timeout = cf_file_reply_timeout_s > 0 ? &tv : nullptr;
  int fd = -1;
  if (cl_com_open_target(h, CL_COM_OFFLINE_TARGET, 0, &fd, timeout, log) != 0) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_CNF, "Unable to open communications to configuration daemon: %s\n",
            strerror(errno));
    hm_free(req);
    return -1;
  }
  int rc = cl_msg_tcp_send(fd, req, len, log);
  hm_free(req);
  if (rc != 0) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_CNF, "Unable to send message to configuration daemon: %s\n",
            strerror(errno));
    cl_com_close_target(h, CL_COM_OFFLINE_TARGET, fd, CL_COM_RELEASE_CLOSE, log);
    return -1;
  }
  void* reply = nullptr;
  uint32_t rlen = 0;
  if (cl_msg_tcp_recv_whole(fd, &reply, &rlen, timeout, log) != 0) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_CNF, "Unable to receive message from configuration daemon: %s\n",
            strerror(errno));
    cl_com_close_target(h, CL_COM_OFFLINE_TARGET, fd, CL_COM_RELEASE_CLOSE, log);
    return -1;
  }
  cl_com_close_target(h, CL_COM_OFFLINE_TARGET, fd, CL_COM_RELEASE_KEEP, log);
  rc = cf_check_ack_msg(reply, rlen, ESX_VERIFY_ACK, cl_com_see_node_name(h), log);
  if (rc == 0 && rlen < 44) {
    errno = EPROTO;
    rc = -1;
  }
  if (rc == 0) *verdict = static_cast<int>(hm_get_be32(static_cast<unsigned char*>(reply) + 40));
  cl_msg_free(&reply);
  if (rc != 0) return -1;
  return *verdict == 0 ? 0 : -1;
}
