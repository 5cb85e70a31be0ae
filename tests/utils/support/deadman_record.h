// The software safety timer's record for a process that is not a node's
// (a test program, a fuzz target). Such a process has no platform file,
// and the device's default record then is the node's own under the
// machine's run directory, which it may never touch. Reads no GoogleTest:
// the fuzz targets link it as the tests do.
#pragma once

#include <string>

namespace hmtest {

// Points this process's software safety-timer device at a record of its
// own, "<prefix>.<pid>". The first call fixes the path and has
// the record and its ".log" and ".wd" removed when the process exits;
// each of the three is also passed, once, to at_exit when given (for a
// process that may end without running its exit handlers). A later call
// points the device back at the same record, after a test pointed it
// elsewhere. Returns the record's path.
const std::string &use_process_deadman_record(const char *prefix,
                                              void (*at_exit)(const std::string &file) = nullptr);

} // namespace hmtest
