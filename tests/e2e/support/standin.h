// Stand-ins for programs outside this system that the configuration
// commands run (the file comparison tool hxdiffcheck, the cluster master
// script, the network apply tool hxnetdeploy): a shell script placed at the
// program's path that records each call's arguments and standard input,
// prints chosen lines and exits as told. It is run without environment
// (through a configuration daemon), so what it does is told by files
// beside it: <path>.out (printed on standard output), <path>.exit (its exit
// status, 0 without the file); each call appends "call" and one "arg:<word>"
// line per argument to <path>.calls, and its standard input (when it is no
// terminal) goes to <path>.stdin.
#pragma once

#include <string>

namespace hmtest {

// Writes the stand-in at path (mode 0755, root's). Throws when it cannot.
void install_standin(const std::string &path);
// What it is told next.
void standin_prints(const std::string &path, const std::string &text);
void standin_exits(const std::string &path, int status);
// Its records (empty before the first call), and their removal.
std::string standin_calls(const std::string &path);
std::string standin_stdin(const std::string &path);
void standin_forget(const std::string &path);

} // namespace hmtest
