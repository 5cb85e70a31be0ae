// Test helpers of the node-access tests: a hand-written framed transport
// over plain sockets (the token exchange's io seam), and the configuration
// daemon stand-in started as a child process on the loopback.
#pragma once

#include "support/test_process.h"

#include <stdint.h>
#include <sys/time.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "utils/com/cl_com_token.h"

namespace hmtest {

// Frames on a connected stream socket; every received body is recorded in
// received_bodies() (tests read what the daemon sent).
extern const cl_com_token_io frame_io;
std::vector<std::vector<uint8_t>> &received_bodies();

// Connects to 127.0.0.1:port within 2 s: the socket, or -1.
int connect_loopback(int port);

// A free TCP and UDP port number on the loopback.
int free_port();

// cfgd_test_server on the loopback with the given options (a port is
// added); stopped and reaped on destruction.
class CfgdProcess {
public:
    explicit CfgdProcess(const std::vector<std::string> &args);
    int port() const { return port_; }
    bool ready() const { return ready_; }
    std::string output() const { return process_.output(); } // its output so far
private:
    int port_;
    TestProcess process_;
    bool ready_ = false;
};

} // namespace hmtest
