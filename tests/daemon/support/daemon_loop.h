// The select loop for in-process tests of daemon modules: set up once per
// process (events, the loop's wake-up pipe, timers), run until something
// stops it (at most 30 s, a test failure when the limit passes), and the
// wake-up pipe's descriptor user dropped at the end of a suite so that the
// process ends with nothing allocated.
#pragma once

namespace hmtest {

void daemon_loop_setup();
void daemon_loop_run();
void daemon_loop_teardown();

} // namespace hmtest
