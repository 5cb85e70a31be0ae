// Texts of the yo views; see cf_yo_text.h.
#include "config/model/cf_yo_text.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>

#include "utils/msg/hm_net.h"

std::string cf_yo_dotted(uint32_t addr) {
  char buf[INET_ADDRSTRLEN] = "";
  hm_inet_ntop(AF_INET, &addr, buf, sizeof buf);
  return buf;
}

std::string cf_yo_addr_name(uint32_t addr, uint32_t netmask) {
  return cf_yo_dotted(addr) + "/" + std::to_string(hm_netmask_to_prefix(netmask));
}

std::string cf_yo_addr6(const unsigned char addr[16]) {
  char buf[INET6_ADDRSTRLEN] = "";
  hm_inet_ntop(AF_INET6, addr, buf, sizeof buf);
  return buf;
}

std::string cf_yo_addr6_name(const unsigned char addr[16], const unsigned char mask[16]) {
  return cf_yo_addr6(addr) + "/" + std::to_string(hm_netmask6_to_prefix(mask));
}

std::string cf_yo_hw_text(const unsigned char* bytes, size_t size, uint32_t len_stored) {
  size_t len = std::min<size_t>(ntohl(len_stored), size);
  static const char hex[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < len; i++) {
    s += hex[bytes[i] >> 4];
    s += hex[bytes[i] & 0xf];
  }
  return s;
}
