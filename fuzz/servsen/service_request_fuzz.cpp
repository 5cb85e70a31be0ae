// Arbitrary text as a service request of hxprocd (the text a client sends
// on the root socket), run through the checks and the dispatch with the
// process start, signals and status database behind the daemon's seam.
// A service "s1" runs before each request; the entries left are then
// ended once (a SIGCHLD sweep) and freed. Nothing may crash, read past the text or leak.
#include <stdint.h>
#include <stdlib.h>
#include <sys/types.h>

#include <string>

#include "hxprocd_fake_env.h"
#include "servsen/hxprocd.h"
#include "utils/core/cl_list.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1 << 16))
        return 0;
    static bool once = [] {
        fuzzenv::install();
        return true;
    }();
    (void)once;
    hxprocd_services_init();
    // One service is running, so that halts, maintenance and resets of
    // an existing entry are reached too.
    static const char kRun[] = "--- v1\nop: \"run\"\nservice_name: \"s1\"\nrestart_limit: \"1\"\n"
                               "command: \"sleep 5\"\nsdb_type: \"21\"\n";
    hxprocd_request(yo_unserialize(kRun, sizeof kRun), HXPROCD_REPLY_HXCORED);
    std::string text(reinterpret_cast<const char *>(data), size);
    yo *m = yo_unserialize(text.c_str(), text.size() + 1);
    hxprocd_request(m, HXPROCD_REPLY_HXCORED);
    // The first entry's process ends once, then everything is halted.
    yo *list = hxprocd_services();
    if (list != nullptr && yo_list_size(list) > 0) {
        yo *first = static_cast<yo *>(yo_get_list(list)->first->data);
        const char *pid = yo_get_string(first, "pid");
        fuzzenv::exited_pid = pid != nullptr ? pid_t(atol(pid)) : 0;
        hxprocd_sigchld_sweep();
    }
    hxprocd_services_shutdown();
    return 0;
}
