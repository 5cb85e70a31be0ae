// Set-up every fuzz target shares, run before the fuzzer starts.
//
// Code that keeps time on the node clock opens the safety timer's device,
// whose software form keeps its record in a file: by default the node's
// one under /run/hexmoor. A fuzz target runs on the machine itself, not on
// a node, so each process gets a record of its own in /tmp, removed when
// it exits.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "utils/linux/deadman_soft.h"

namespace {

std::string record_path;

void remove_record()
{
    for (const char *suffix : {"", ".log", ".wd"})
        unlink((record_path + suffix).c_str());
}

struct ProcessRecord {
    ProcessRecord()
    {
        record_path = "/tmp/hm_fuzz_deadman." + std::to_string(getpid());
        if (deadman_soft_configure(record_path.c_str(), "") != 0)
            fprintf(stderr, "cannot point the safety timer's device at %s\n", record_path.c_str());
        atexit(remove_record);
    }
} process_record;

} // namespace
