// Monitored subnets of the cluster file: SUBNET opens a subnet of either
// family, IP_MONITOR turns its monitoring on or off, POLLING_TARGET adds the
// addresses its monitoring polls (see cf_clfile_private.h).  Every SUBNET
// needs an IP_MONITOR line before the next SUBNET; the last one may go
// without.
//
// A subnet or target is a duplicate when its text equals one already given
// or when both read as the same address: two spellings of one address would
// otherwise make two records of one subnet or target.
#include <arpa/inet.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "config/model/cf_list_walk.h"
#include "config/clfile/cf_clfile_private.h"
#include "utils/core/yo.h"

namespace {

template <size_t N>
const char* text_of(const unsigned char (&area)[N]) {
  return reinterpret_cast<const char*>(area);
}

const char* current_text(const clf_read& r) {
  if (r.sub6 != nullptr) return text_of(r.sub6->area);
  return r.sub != nullptr ? text_of(r.sub->area) : "";
}

bool monitored(const clf_read& r) {
  uint32_t flags = r.sub6 != nullptr ? r.sub6->flags : r.sub->flags;
  return (flags & CF_SUB_NET_IP_MONITOR) != 0;
}

int duplicate_subnet(clf_read& r, const std::string& text) {
  return clf_refuse(r, clf_fmt("SUBNET %s specified twice, line %d\nRemove extra entries.\n", text.c_str(), r.line),
                    clf_fmt("SUBNET %s specified twice\nRemove extra entries.\n", text.c_str()));
}

int add_subnet6(clf_read& r, const std::string& text) {
  if (cf_verify_length(r.keyword.c_str(), text.c_str(), r.line, CLF_IP6_TEXT_LIMIT, r.log) != 0) return -1;
  unsigned char a[16];
  bool parsed = inet_pton(AF_INET6, text.c_str(), a) == 1;
  if (cf_find<cf_sub_net6>(r.c->sub_net6s, [&](cf_sub_net6* s) {
        return text == text_of(s->area) || (parsed && memcmp(s->subnet, a, sizeof a) == 0);
      }) != nullptr)
    return duplicate_subnet(r, text);
  if (!parsed)
    return clf_refuse(r, clf_fmt("SUBNET %s not a valid IPv6 subnet on line %d\n", text.c_str(), r.line),
                      clf_fmt("SUBNET %s not a valid IPv6 subnet.\n", text.c_str()));
  auto* s = cf_append<cf_sub_net6>(r.c->sub_net6s);
  char canonical[INET6_ADDRSTRLEN];
  clf_copy_text(s->area, inet_ntop(AF_INET6, a, canonical, sizeof canonical));
  memcpy(s->subnet, a, sizeof a);
  r.sub6 = s;
  return 0;
}

int add_subnet4(clf_read& r, const std::string& text) {
  if (cf_verify_length(r.keyword.c_str(), text.c_str(), r.line, CLF_NAME_LIMIT, r.log) != 0) return -1;
  in_addr a;
  bool parsed = inet_pton(AF_INET, text.c_str(), &a) == 1;
  if (cf_find<cf_sub_net>(r.c->sub_nets, [&](cf_sub_net* s) {
        return text == text_of(s->area) || (parsed && s->subnet == ntohl(a.s_addr));
      }) != nullptr)
    return duplicate_subnet(r, text);
  if (!parsed)
    return clf_refuse(r, clf_fmt("SUBNET %s not a valid IPv4 subnet on line %d\n", text.c_str(), r.line),
                      clf_fmt("SUBNET %s not a valid IPv4 subnet.\n", text.c_str()));
  auto* s = cf_append<cf_sub_net>(r.c->sub_nets);
  clf_copy_text(s->area, text);
  s->subnet = ntohl(a.s_addr);
  r.sub = s;
  return 0;
}

}  // namespace

int clf_subnet(clf_read& r) {
  bool v6 = r.value.find(':') != std::string::npos;
  if ((r.sub != nullptr || r.sub6 != nullptr) && !r.sub_has_monitor) {
    std::string text = clf_fmt("SUBNET %s needs to have IP_MONITOR defined before another SUBNET can be defined.\n",
                               current_text(r));
    return clf_refuse(r, text, text);
  }
  std::string text = r.value.substr(0, r.value.find('/'));
  r.sub = nullptr;
  r.sub6 = nullptr;
  r.sub_has_monitor = false;
  return v6 ? add_subnet6(r, text) : add_subnet4(r, text);
}

int clf_ip_monitor(clf_read& r) {
  if (r.sub == nullptr && r.sub6 == nullptr)
    return clf_refuse(r,
                      clf_fmt("Unable to find SUBNET entry for IP_MONITOR entry, line %d\nSpecify SUBNET entry first.\n",
                              r.line),
                      "Unable to find SUBNET entry forIP_MONITOR entry\nSpecify SUBNET entry first.\n");
  if (clf_length(r, CLF_ONOFF_LIMIT) != 0) return -1;
  bool on = strcasecmp(r.value.c_str(), "ON") == 0;
  if (!on && strcasecmp(r.value.c_str(), "OFF") != 0)
    return clf_refuse(r, clf_fmt("Invalid value for IP_MONITOR: %s on line %d.\nMust be ON or OFF.\n", r.value.c_str(), r.line),
                      clf_fmt("Invalid value for IP_MONITOR: %s.\n Must be ON or OFF.\n", r.value.c_str()));
  uint32_t& flags = r.sub6 != nullptr ? r.sub6->flags : r.sub->flags;
  flags = on ? (flags | CF_SUB_NET_IP_MONITOR) : (flags & ~uint32_t{CF_SUB_NET_IP_MONITOR});
  r.sub_has_monitor = true;
  return 0;
}

int clf_polling_target(clf_read& r) {
  if (r.sub == nullptr && r.sub6 == nullptr)
    return clf_refuse(r,
                      clf_fmt("Unable to find SUBNET entry for POLLING_TARGET entry, line %d\nSpecify SUBNET entry "
                              "first.\n",
                              r.line),
                      "Unable to find SUBNET entry for POLLING_TARGET entry\nSpecify SUBNET entry first.\n");
  const char* v = r.value.c_str();
  bool v6 = r.sub6 != nullptr;
  bool colon = r.value.find(':') != std::string::npos;
  if (v6 != colon) {
    const char* family = v6 ? "IPv6" : "IPv4";
    return clf_refuse(r,
                      clf_fmt("POLLING_TARGET %s on line %d must be\n%s for SUBNET %s.\n", v, r.line, family, current_text(r)),
                      clf_fmt("POLLING_TARGET %s  must be\n%s for SUBNET %s.\n", v, family, current_text(r)));
  }
  if (clf_length(r, v6 ? CLF_IP6_TEXT_LIMIT : CLF_NAME_LIMIT) != 0) return -1;
  if (!monitored(r))
    return clf_refuse(r,
                      clf_fmt("No POLLING_TARGET's are allowed for a subnet IP_MONITOR set to OFF.\nRemove POLLING_TARGET "
                              "entry on line %d\n",
                              r.line),
                      "No POLLING_TARGET's are allowed for a subnet IP_MONITOR set to OFF.\nRemove POLLING_TARGET entry \n");
  unsigned char a6[16];
  in_addr a4;
  bool parsed = v6 ? inet_pton(AF_INET6, v, a6) == 1 : inet_pton(AF_INET, v, &a4) == 1;
  bool twice = v6 ? cf_find<cf_polling_target6>(r.sub6->polling_targets,
                                                [&](cf_polling_target6* t) {
                                                  return r.value == t->addr_text ||
                                                         (parsed && memcmp(t->addr, a6, sizeof a6) == 0);
                                                }) != nullptr
                  : cf_find<cf_polling_target>(r.sub->polling_targets, [&](cf_polling_target* t) {
                      return r.value == t->addr_text || (parsed && t->addr == ntohl(a4.s_addr));
                    }) != nullptr;
  if (twice)
    return clf_refuse(r, clf_fmt("POLLING_TARGET %s specified twice, line %d\nRemove extra entries.\n", v, r.line),
                      clf_fmt("POLLING_TARGET %s specified twice\nRemove extra entries.\n", v));
  if (!parsed) {
    const char* family = v6 ? "IPv6" : "IPv4";
    return clf_refuse(r, clf_fmt("POLLING_TARGET %s not a valid %s address on line %d\n", v, family, r.line),
                      clf_fmt("POLLING_TARGET %s not a valid %s address.\n", v, family));
  }
  if (v6) {
    auto* t = cf_append<cf_polling_target6>(r.sub6->polling_targets);
    clf_copy_text(t->addr_text, r.value);
    memcpy(t->addr, a6, sizeof a6);
  } else {
    auto* t = cf_append<cf_polling_target>(r.sub->polling_targets);
    clf_copy_text(t->addr_text, r.value);
    t->addr = ntohl(a4.s_addr);
  }
  return 0;
}
