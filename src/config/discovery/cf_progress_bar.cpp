// The progress bar of the storage discovery (see cf_progress_bar.h).
#include <stdio.h>

#include "config/discovery/cf_progress_bar.h"

namespace {
int bar_position = -1;
} // namespace

int cf_private_print_progress_bar(int done, int total)
{
    int pos = total > 0 ? int(long(done) * CF_PROGRESS_STEPS / total) : CF_PROGRESS_STEPS;
    pos = pos < 0 ? 0 : pos > CF_PROGRESS_STEPS ? CF_PROGRESS_STEPS : pos;
    if (bar_position == CF_PROGRESS_STEPS)
        bar_position = -1;
    for (int step = bar_position + 1; step <= pos; step++) {
        if (step % 5 == 0)
            printf("%d%%", step * 2);
        else
            printf("-");
    }
    if (pos > bar_position) {
        bar_position = pos;
        if (pos == CF_PROGRESS_STEPS)
            printf("\n");
    }
    return fflush(stdout);
}
