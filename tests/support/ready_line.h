// A started program's ready line. A program is ready once it has written a
// whole line that is exactly its ready line: "ready", or "ready port=N"
// from a server that tells the port it holds (one given port 0 binds
// there and says which it got). Output that merely contains the word is
// not: "Address already in use" does. A program that ends first is not
// ready, and the wait ends with it at once, its exit and last line the
// reason.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace hmtest {

// What a wait for a ready line found.
struct Ready {
    bool ok = false;
    int port = -1;   // N of the "ready port=N" line, when that was awaited
    pid_t pid = -1;  // the program waited for
    std::string why; // when not ok: its exit or the time-out, and its last line
};

// "ready port=N".
std::string ready_port_line(int port);
// Whether text from offset from on has a whole line (newline ended)
// exactly line.
bool has_line(const std::string &text, const std::string &line, size_t from = 0);
// A daemon's log is ready by its own line: a line whose message is
// exactly the daemon's ready message ("Ready"). A line's message is the
// text after its "Jan 01 16:00:03.846 [14528] " prefix (the time and the
// writer's pid), or the whole line in a log without that prefix. A longer
// message that contains it ("Ready to accept ...") is another line, and a
// last line without its newline is still being written: neither counts.
std::string log_message(const std::string &line);
// Whether text from offset from on has a whole line whose message is
// exactly message.
bool has_log_line(const std::string &text, const std::string &message, size_t from = 0);
// How many such lines it has.
size_t count_log_lines(const std::string &text, const std::string &message, size_t from = 0);
// N of the first whole line "ready port=N" (N a port number) in text from
// offset from on, or -1.
int ready_port_in(const std::string &text, size_t from = 0);

// Waits until output() from offset from on has the whole line line, the
// child pid (of this process, not yet reaped) ends, or limit passes.
Ready wait_ready_line(pid_t pid, const std::function<std::string()> &output, const std::string &line,
                      std::chrono::milliseconds limit, size_t from = 0);
// The same for a line "ready port=N" with any port N (in the result).
Ready wait_ready_port(pid_t pid, const std::function<std::string()> &output, std::chrono::milliseconds limit,
                      size_t from = 0);
// The same for a ready line that carries more (a program's own form, what
// names it in the reason): a whole line for which is_ready holds.
Ready wait_ready_match(pid_t pid, const std::function<std::string()> &output, const std::string &what,
                       const std::function<bool(const std::string &)> &is_ready, std::chrono::milliseconds limit,
                       size_t from = 0);

} // namespace hmtest
