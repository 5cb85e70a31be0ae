// The event layer's initialisation, once per test process, shared by the
// helpers that need it (a second cl_event_init is fatal).
#pragma once

namespace hmtest {

void events_init_once();

} // namespace hmtest
