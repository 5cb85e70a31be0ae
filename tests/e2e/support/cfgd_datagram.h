// Requests to the configuration daemon built by hand, and the one-datagram
// exchange of its status query: the tests read the reply's words and texts
// by their offsets.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace hmtest {

// The big-endian word at off of a reply (the caller checked the length).
uint32_t reply_word(const std::vector<uint8_t> &r, size_t off);
// The text at off, cut at the reply's end; "<outside>" past it.
std::string reply_text_at(const std::vector<uint8_t> &r, size_t off);
// The text whose offset is in the word at off_word.
std::string reply_text_of(const std::vector<uint8_t> &r, size_t off_word);

// A request of version 33 for op: fixed bytes of header, then the host
// and user texts (offsets and lengths at 8..20, release 5 at 24).
std::vector<uint8_t> cfgd_request(uint32_t op, uint32_t fixed, const std::string &host,
                                  const std::string &user);
// A status query from host as root; with hint, a table of that one node
// (offset at 52); with probe, a node search's identifier (offset at 48).
std::vector<uint8_t> cfgd_query(const std::string &host, const std::string &hint = "",
                                const std::string &probe = "");
// body behind the stream header the daemon expects of a datagram.
std::vector<uint8_t> cfgd_frame(const std::vector<uint8_t> &body);
// One framed datagram of body to the configuration port at the IPv4 addr,
// from a new socket; the reply body within ms (empty when none came).
std::vector<uint8_t> cfgd_datagram(const std::string &addr, const std::vector<uint8_t> &body, int ms);

} // namespace hmtest
