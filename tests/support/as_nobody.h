// Runs a piece of a test in a child process as the user nobody, for the
// views that show a caller other than root only its own policies.
#pragma once

#include <functional>
#include <string>

namespace hmtest {

// fn runs in a forked child after setgid/setuid to nobody and the
// password-function set-up a program does at start-up; what it returns
// comes back through a pipe into *out.  True when the child wrote it all
// and exited 0 (false too when nobody is unknown or the fork fails).
bool output_as_nobody(const std::function<std::string()>& fn, std::string* out);

}  // namespace hmtest
