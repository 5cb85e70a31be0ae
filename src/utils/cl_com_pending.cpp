// Weak stand-ins for the node search (see
// cl_com_pending.h): replaced at link time by those modules' definitions.
#include "utils/cl_com_pending.h"

extern "C" {

__attribute__((weak)) int cl_com_p_search_count = 0;

// Without the search module nothing is probed; the count still records
// that the default search was asked for, so it is asked once.
__attribute__((weak)) void cl_com_search(int, char **, int, char **, int, cl_clogh *)
{
    ++cl_com_p_search_count;
}

} // extern "C"
