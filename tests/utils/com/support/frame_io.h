// Test helpers of the node-access tests: a hand-written framed transport
// over plain sockets (the token exchange's io seam), and the configuration
// daemon stand-in started as a child process on the loopback.
#pragma once

#include "support/ready_line.h"
#include "support/test_process.h"

#include <gtest/gtest.h>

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

// A TCP port of 127.0.0.1 that refuses every connection: bound and never
// listening, held until destruction, so that no other program can take it
// meanwhile.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort &) = delete;
    RefusingPort &operator=(const RefusingPort &) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = -1;
};

// cfgd_test_server on the loopback with the given options and --port 0:
// the port is the one it says it holds. Stopped and reaped on destruction.
class CfgdProcess {
public:
    explicit CfgdProcess(const std::vector<std::string> &args);
    int port() const { return ready_.port; }
    // Whether it wrote its ready line; else why not (its exit and last line).
    testing::AssertionResult ready() const;
    std::string output() const { return process_.output(); } // its output so far
private:
    TestProcess process_;
    Ready ready_;
};

} // namespace hmtest
