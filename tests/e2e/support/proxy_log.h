// Log output of the status-proxy test programs (proxy_host, the metrics
// daemon's stand-in): every message of every level as one line on a
// stream, flushed at once, so that a test reads them as they come.
#pragma once

#include <stdio.h>

namespace hmtest {

void proxy_log_to(FILE *out);

} // namespace hmtest
