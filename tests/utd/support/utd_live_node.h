// The harness node of a live suite (utd_stand_in.h): hxfiled's log in the
// node's log directory (level 3), $HMLBIN/hxfiled linked to the built
// program, the local IPC server of this process started on the node's
// $HMRUN and stopped again on destruction, and the launcher that starts a
// command on the node. One per process; the tests' scratch directories are
// made below the node's directory.
#pragma once

#include <memory>
#include <string>

#include "e2e/support/harness.h"
#include "utd/support/utd_stand_in.h"

namespace utdtest {

class LiveNode {
  public:
    LiveNode();
    ~LiveNode();
    LiveNode(const LiveNode &) = delete;
    LiveNode &operator=(const LiveNode &) = delete;

    UtdStandIn::Launcher launcher();
    // A fresh directory for one test.
    std::string scratch();
    std::string hxfiled_log() const;
    std::string lbin() const { return cluster_.lbin(0); }
    std::string hmrun() const { return cluster_.hmrun(0); }

  private:
    hmtest::TestCluster cluster_{1};
    int serial_ = 0;
};

} // namespace utdtest
