// Requests of indicator readers to the metrics daemon, result texts and
// time conversions (see clanalytics.h).
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "cl_uds/cl_uds_client.h"
#include "clanalytics/clanalytics.h"
#include "utils/core/cl_log.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"
#include "utils/core/yo_long.h"
#include "utils/core/yo_text.h"

#define HXP CL_MOD_HXP

const char* const HXM_KPI_AVAILABILITY = "AVAILABILITY";
const char* const HXM_KPI_MAINTENANCE = "MAINTENANCE";
const char* const HXM_KPI_UNAVAILABILITY = "UNAVAILABILITY";

int (*hxmetricsd_connect_fn)(int* fd, const char* daemon) = cl_rba_uds_client_connect;

namespace {

constexpr int E_RECEIVE = 37;  // ENOLCK

int hxmetricsd_client_connect(int* fd) {
  if (hxmetricsd_connect_fn(fd, "hxmetricsd") == 0) return 0;
  if (hxmetricsd_connect_fn(fd, "hxmetricsd") == 0) return 0;
  errno = ENOSYS;
  return -1;
}

int hxmetricsd_client_send(int fd, yo* request, cl_clogh* log) {
  size_t len = 0;
  char* text = yo_serialize(request, &len);
  if (text == nullptr) return -1;
  int rc = cl_msg_tcp_send(fd, text, len, log);
  hm_free(text);
  return rc;
}

int hxmetricsd_client_receive(int fd, yo** answer, cl_clogh* log) {
  void* data = nullptr;
  uint32_t len = 0;
  if (cl_msg_tcp_recv(fd, &data, &len, nullptr, log) != 0) {
    errno = ENOLCK;
    return E_RECEIVE;
  }
  int rc = hxmetricsd_client_decode(data, len, answer, log);
  cl_msg_free(&data);
  errno = rc;
  return rc;
}

int send_and_receive_reply(yo* request, yo** answer, cl_clogh* log) {
  int fd = -1;
  if (hxmetricsd_client_connect(&fd) != 0) return -1;
  if (hxmetricsd_client_send(fd, request, log) != 0) {
    cl_msg_close(fd);
    errno = ENOLCK;
    return -1;
  }
  int rc = hxmetricsd_client_receive(fd, answer, log);
  int err = errno;
  cl_msg_close(fd);
  errno = err;
  return rc;
}

void log_request(yo* request, cl_clogh* log) {
  size_t len = 0;
  char* text = yo_serialize(request, &len);
  cl_clog(log, CL_LOG_ACTION, 2, HXP, "yo constructed @ client side is %s\n", text != nullptr ? text : "");
  hm_free(text);
}

}  // namespace

int hxmetricsd_client_decode(const void* body, uint32_t len, yo** answer, cl_clogh* log) {
  *answer = nullptr;
  auto* b = static_cast<const char*>(body);
  const void* nul = body != nullptr ? memchr(b, '\0', len) : nullptr;
  if (nul == nullptr) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, HXP, "Metrics daemon reply of %u bytes without its result\n", len);
    return E_RECEIVE;
  }
  char* end = nullptr;
  errno = 0;
  long result = strtol(b, &end, 10);
  if (end == b || *end != '\0' || errno != 0 || result < 0 || result > 0xffff) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, HXP, "Metrics daemon reply with an unreadable result\n");
    return E_RECEIVE;
  }
  if (result != 0) return int(result);
  size_t head = size_t(static_cast<const char*>(nul) - b) + 1;
  std::string rest(b + head, len - head);
  yo* y = yo_unserialize(rest.c_str(), rest.size() + 1);
  if (y == nullptr) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, HXP, "Metrics daemon reply whose answer does not parse\n");
    return E_RECEIVE;
  }
  *answer = y;
  return 0;
}

int hxmetricsd_client_get_daemon_init_time_kpi(yo** answer, cl_clogh* log) {
  yo* req = yo_map_create();
  yo_set_string(req, "op", "get_dmn_start_time");
  log_request(req, log);
  int rc = send_and_receive_reply(req, answer, log);
  int err = errno;
  yo_delete(&req);
  errno = err;
  return rc;
}

int hxmetricsd_client_get_object_kpi(const char* kind, int count, const char* const* names, long start_time,
                                     long end_time, void*, yo** answer, cl_clogh* log) {
  yo* req = yo_map_create();
  yo_set_string(req, "op", "getkpi");
  yo_set_long(req, "object_start_time", start_time);
  yo_set_long(req, "object_end_time", end_time);
  const char* key = kind != nullptr && strcmp(kind, "cluster") == 0 ? "cluster_objects"
                    : kind != nullptr && strcmp(kind, "node") == 0  ? "node_objects"
                                                                    : "package_objects";
  yo* list = yo_map_set(req, key, yo_list_create());
  for (int i = 0; i < count; i++) yo_list_append(list, yo_string_create(names[i]));
  log_request(req, log);
  int rc = send_and_receive_reply(req, answer, log);
  int err = errno;
  yo_delete(&req);
  errno = err;
  return rc;
}

const char* get_err_string(int code) {
  switch (code) {
    case 3:
      return "One of specified object on the command line,\nis invalid";
    case 4:
      return "Insufficient memory to process the request";
    case 5:
      return "Invalid command line argument specified";
    case 11:
      return "Invalid Start or End date-time specified on the command line,\nboth End date-time and Start date-time "
             "must be less than current system date-time and greater than\ninitial Start date-time of Cluster Metrics "
             "daemon. Check the syslog file(s) for additional information.";
    case 22:
      return "Invalid Start date-time specified on the command line,\nStart date-time must be greater than or equal "
             "to initial Start date-time of Cluster Metrics daemon. Check the syslog file(s) for additional "
             "information.";
    case 23:
      return "Invalid End date-time specified on the command line,\nEnd date-time must be less than current system "
             "date-time and greater than initial Start date-time\nof Cluster Metrics daemon. Check the syslog file(s) "
             "for additional information.";
    case 24:
      return "Cluster Metrics daemon started less than one minute ago, try after one minute.";
    case 31:
      return "Fail to open the database.";
    case 32:
      return "Fail to close the database.";
    case 33:
      return "Fail to query the database.";
    case 35:
      return "Duration between Start and End date-time specified \non the command line is either too short or too "
             "long. Check the syslog file(s) for additional information.";
    case 36:
      return "Duration between Start and End date-time specified \non the command line is either too short or too "
             "long Check the syslog file(s) for additional information.";
    case 37:
      return "Fail to recieve data from Cluster Metrics daemon.\nCheck if Cluster Metrics daemon is running on any "
             "node in the cluster.\nUse \"hxmetricsadm start\" to start Cluster Metrics daemon";
    case 38:
      return "Fail to communicate Cluster Metrics daemon.\nCheck if Cluster Metrics daemon is running on any node in "
             "the cluster.\nUse \"hxmetricsadm start\" to start Cluster Metrics daemon";
    case 44:
      return "One of the package objects specified was a \nMulti-Node package. Multi-Node package KPIs are not "
             "supported\n";
    default:
      return "Failure due to unknown reason";
  }
}

const char* translate_kpi_name(const char* name) {
  if (name == nullptr) return name;
  for (const char* k : {HXM_KPI_AVAILABILITY, HXM_KPI_MAINTENANCE, HXM_KPI_UNAVAILABILITY})
    if (strcmp(name, k) == 0) return k;
  return name;
}

void convert_ltz_epoch_to_utc_epoch_t(time_t* seconds) {
  tzset();
  cl_clog(nullptr, CL_LOG_ACTION, 2, HXP, "Convert Given (%s %s) Epoch sec [%ld] into (UTC) Epoch Sec [%ld]\n",
          tzname[0], tzname[1], long(*seconds), long(*seconds + timezone));
  *seconds += timezone;
}

int utc_epoch_s_to_date_in_ltz(time_t seconds, char out[30]) {
  tzset();
  char text[32];
  snprintf(text, sizeof text, "%ld", long(seconds - timezone));
  struct tm tm{};
  if (strptime(text, "%s", &tm) == nullptr) {
    out[0] = '\0';
    return 0;
  }
  return int(strftime(out, 30, "%Y-%m-%d %H:%M:%S %Z", &tm));
}
