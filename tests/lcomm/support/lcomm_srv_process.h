// The program lcomm_srv (tests/lcomm/lcomm_srv_tool.cpp: the daemon's local
// IPC server with the access service 9, a custom-security service 40 that
// answers "user=<user> host=<host> port=<port> <data>" and a
// default-security service 41 that answers "ok:<data>") started in a fresh
// $HMRUN, for tests that talk to it with the client library.  Its log is
// kept in <dir>/lcomm_srv.log.  Ended (SIGTERM, then SIGKILL) on
// destruction.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "support/ready_line.h"
#include "support/scratch_run.h"

namespace hmtest {

class LcommSrvProcess {
  public:
    // Extra arguments of lcomm_srv (--max-ports, --node ...).  With a conf
    // path the server reads that platform file (it names HMRUN) and dir is
    // taken from it, else a fresh directory and file are made.
    explicit LcommSrvProcess(const std::vector<std::string> &args = {}, const std::string &conf = "",
                             const std::string &dir = "");
    ~LcommSrvProcess();
    LcommSrvProcess(const LcommSrvProcess &) = delete;
    LcommSrvProcess &operator=(const LcommSrvProcess &) = delete;

    // Whether it wrote its line "ready"; else why not (its exit and last line).
    bool ready() const { return ready_.ok; }
    const std::string &why_not_ready() const { return ready_.why; }
    const std::string &dir() const { return dir_; }
    const std::string &conf() const { return conf_; }
    std::string log() const;

  private:
    std::string dir_, conf_;
    std::unique_ptr<ScratchRun> own_dir_; // the fresh directory, when made here
    pid_t pid_ = -1;
    Ready ready_;
};

// Client-library helpers for talking to it.  The answer of a one-byte
// request "x" to a service on a local connection, or "error <errno>".
std::string lcomm_ask(int fd, uint16_t service);
// The next connection on a connect-back listener of the client library
// within secs seconds, or -1.
int lcomm_accept_within(int lfd, int secs);

} // namespace hmtest
