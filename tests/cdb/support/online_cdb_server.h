// A stand-in cluster daemon for the configuration client's online tests:
// it serves configuration requests (local service 10) over the local
// communication socket with a database of its own process, through the
// in-process request server, and commits transactions itself (writing the
// image to its database file). It runs as its own process
// ($HM_TEST_BIN_DIR/tests/online_cdb_server) so that its engine state is
// apart from the client's.
//
// It prints "ready <socket dir>" once listening, then one line per request
// ("req <type> status <status>"), and per callback registration
// ("callback create <path> flags <lookup flags> entry <e> cbflags <f>" or
// "callback delete <path> entry <e>").
#pragma once

#include "support/test_process.h"

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace hmtest {

struct OnlineCdbOptions {
    std::string db;              // database file loaded at start, written at commit
};

// Parses --db FILE. False with a
// message for anything else.
bool parse_online_cdb_options(int argc, char **argv, OnlineCdbOptions *o, std::string *error);
// Serves until killed.
int run_online_cdb_server(const OnlineCdbOptions &o);

// The server as a child process of a test.
class OnlineCdbProcess {
  public:
    explicit OnlineCdbProcess(const std::vector<std::string> &args);
    ~OnlineCdbProcess();
    OnlineCdbProcess(const OnlineCdbProcess &) = delete;
    OnlineCdbProcess &operator=(const OnlineCdbProcess &) = delete;
    bool ready() const { return !dir_.empty(); }
    // Directory of its ".hxcored_local_socket" (the value of HMRUN).
    const std::string &dir() const { return dir_; }
    std::string output() const { return process_.output(); }

  private:
    TestProcess process_;
    std::string dir_;
};

} // namespace hmtest
