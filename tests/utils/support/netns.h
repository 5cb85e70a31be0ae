// Network namespaces for tests: two fresh namespaces joined by a veth pair
// ("vA" in the first, "vB" in the second), named uniquely per process and
// object so that tests can run in parallel, and removed on destruction even
// when the test fails. Every command is bounded in time. Traffic stays
// inside the pair.
#pragma once

#include <string>
#include <vector>

namespace hmtest {

class NetnsPair {
  public:
    NetnsPair();
    ~NetnsPair();
    NetnsPair(const NetnsPair &) = delete;
    NetnsPair &operator=(const NetnsPair &) = delete;

    bool ok() const { return ok_; }
    const std::string &a() const { return a_; }
    const std::string &b() const { return b_; }
    // Runs "ip -n <ns> <args>"; true on success.
    bool ip(const std::string &ns, const std::string &args) const;
    // Runs "ip -n <ns> -batch" over the lines; true on success.
    bool ip_batch(const std::string &ns, const std::vector<std::string> &lines) const;
    // Runs a shell command inside the namespace; true on success.
    bool exec(const std::string &ns, const std::string &cmd) const;

  private:
    std::string a_, b_;
    bool ok_ = false;
};

// Moves the calling thread (the test's main thread, so that /proc/net
// follows) into a namespace for the life of the object.
class NetnsScope {
  public:
    explicit NetnsScope(const std::string &ns);
    ~NetnsScope();
    NetnsScope(const NetnsScope &) = delete;
    NetnsScope &operator=(const NetnsScope &) = delete;
    bool ok() const { return ok_; }

  private:
    int saved_ = -1;
    bool ok_ = false;
};

// Moves the calling thread into a fresh network namespace of its own, its
// loopback up, for the life of the object: a fixed port there is the
// test's alone. Sockets made meanwhile stay in that namespace.
class OwnLoopback {
  public:
    OwnLoopback();
    ~OwnLoopback();
    OwnLoopback(const OwnLoopback &) = delete;
    OwnLoopback &operator=(const OwnLoopback &) = delete;
    bool ok() const { return ok_; }

  private:
    int saved_ = -1;
    bool ok_ = false;
};

// Runs a shell command with a time bound; true when it exits 0.
bool run_cmd(const std::string &cmd);

} // namespace hmtest
