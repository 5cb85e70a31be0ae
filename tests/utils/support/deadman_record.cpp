// A process's own record for the software safety timer (see
// deadman_record.h).
#include "utils/support/deadman_record.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "utils/linux/deadman_soft.h"

namespace hmtest {

namespace {

// The files the device keeps beside its record: the record itself, the
// watchdog's log and its liveness lock.
const char *const record_suffixes[] = {"", ".log", ".wd"};

std::string &record_path()
{
    static std::string path;
    return path;
}

void remove_record()
{
    for (const char *suffix : record_suffixes)
        unlink((record_path() + suffix).c_str());
}

} // namespace

const std::string &use_process_deadman_record(const char *prefix, void (*at_exit)(const std::string &file))
{
    static const bool once = [&] {
        record_path() = std::string(prefix) + "." + std::to_string(getpid());
        if (at_exit != nullptr) {
            for (const char *suffix : record_suffixes)
                at_exit(record_path() + suffix);
        }
        atexit(remove_record);
        return true;
    }();
    (void)once;
    const std::string &path = record_path();
    if (deadman_soft_configure(path.c_str(), "") != 0)
        fprintf(stderr, "cannot point the safety timer's device at %s\n", path.c_str());
    return path;
}

} // namespace hmtest
