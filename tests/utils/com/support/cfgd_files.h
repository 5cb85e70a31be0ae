// File requests served by the configuration-daemon stand-in (cfgd_server.h):
// writes (op 4), reads (op 6) and attributes (op 16) of files under the
// node's allowed root, through the library's local file operations (a write
// goes to a temporary file renamed over the target, so a daemon killed
// mid-write never leaves a torn file).
//
// A path naming anything outside the root (after platform-variable
// expansion and resolution of symbolic links), a relative path or one
// with a "." or ".." component is refused with EACCES. Damaged requests
// get EPROTO. Every request prints one line
// ("file op=<op> path=<path> error=<errno>").
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace hmtest {

struct CfgdFileOptions {
    std::string root;  // allowed root; empty: the expansion of "$HMCONF"
    std::string fault; // damage replies 7 and 17: "cut", "data-len", "path-nul"
};

// The reply body to a request of op 4, 6 or 16 (GENERIC_ACK on failure).
std::vector<uint8_t> serve_file_request(const CfgdFileOptions &o, const uint8_t *body,
                                        uint32_t len);

} // namespace hmtest
