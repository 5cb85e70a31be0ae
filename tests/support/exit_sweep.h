// What a test process makes under /tmp (or /dev/shm), undone even when the process ends
// without running its destructors: a death-test child that dies after its
// fixture's set-up (the "threadsafe" style runs the set-up again in the
// child), an exit() or abort() inside the code under test, a kill at
// ctest's time limit.
//
// The first registration starts a sweeper: a small shell program, moved
// into a session of its own and away from this process's children, that
// reads this process's requests from a socket. Only this process and the
// children it forks without exec hold the other end (close on exec), so
// the sweeper sees the end of its input when the last of them has gone or
// closed it; it then waits for this process itself to be gone (its pid
// with its start time), however it went, and removes what is still
// registered. The owner's own tear-down comes first and tells the sweeper
// to forget the entry; the sweep is for what that tear-down never reached.
//
// Only entries directly in /tmp or /dev/shm, named with letters, digits and "._+-",
// are taken (what mkdtemp and mkstemp make from such a template); others
// are ignored. When no sweeper can be started the calls do nothing: the
// tear-down of a test that ends normally is unchanged.
#pragma once

#include <string>

namespace hmtest {

// The file or directory tree at path is removed when this process has
// ended, unless forgotten first.
void sweep_at_exit(const std::string &path);

// The loop devices over the file at path are detached, then the file is
// removed, when this process has ended, unless forgotten first. The
// devices are found by their backing file, so a device number reused by
// someone else after this process detached its own is never touched.
void sweep_loop_at_exit(const std::string &path);

// The entry for path is dropped: its owner has removed it itself.
void sweep_forget(const std::string &path);

} // namespace hmtest
