// Forks of a test process that wait for its scan threads.
//
// A forked child of a test process that has other threads starts with
// whatever locks those threads held at the moment of the fork, and no
// thread to release them. The C library's allocator takes its own locks
// around fork; the address sanitizer's (gcc 12) does not, so a child that
// allocates (entering a node, a client call) can wait forever on an
// allocator lock held by a thread that allocates all the time beside the
// test: a status read from a forked child hung until its 30 s limit in a
// failover test while the cluster's scan thread ran. The same hang, shown
// alone: one such thread, fork after fork, about one child in 300 stuck in
// the sanitizer's size-class lock.
//
// A thread that works on its own beside the test (the scans of node_scan.h
// and scale_cluster.h, a test's own mount scan) holds a ForkPass for each
// round of its work, and sleeps without one. A fork anywhere in the process (pthread_atfork) waits until
// no pass is held, and no pass is given while a fork is under way; the
// child starts with no pass held. A thread must not fork, nor wait for a
// fork, while it holds a pass. posix_spawn, system and popen do not go
// through the gate: their child allocates nothing before it runs the
// program.
#pragma once

namespace hmtest {

class ForkPass {
public:
    ForkPass();
    ~ForkPass();
    ForkPass(const ForkPass &) = delete;
    ForkPass &operator=(const ForkPass &) = delete;
};

} // namespace hmtest
