#include "support/events_once.h"

#include <mutex>

#include "utils/core/cl_event.h"

namespace hmtest {

void events_init_once()
{
    static std::once_flag once;
    std::call_once(once, [] { cl_event_init(); });
}

} // namespace hmtest
