// Set-up every fuzz target shares, run before the fuzzer starts.
//
// Code that keeps time on the node clock opens the safety timer's device,
// whose software form keeps its record in a file: by default the node's
// one under /run/hexmoor. A fuzz target runs on the machine itself, not on
// a node, so each process gets a record of its own in /tmp, removed when
// it exits (tests/utils/support/deadman_record.h, which the tests use too).
#include "utils/support/deadman_record.h"

namespace {

struct ProcessRecord {
    ProcessRecord() { hmtest::use_process_deadman_record("/tmp/hm_fuzz_deadman"); }
} process_record;

} // namespace
