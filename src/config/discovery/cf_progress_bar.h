// The progress bar of the storage discovery on standard output
// (libhmbase; cf_progress_bar.cpp).  One bar at a time, in the caller's
// thread: the bar's position is the process's.
#pragma once

#define CF_PROGRESS_STEPS 50

// Draws the bar of done out of total on standard output: 50 steps, a
// percentage every fifth, a newline at the end; the next bar starts after
// a finished one.  The result of fflush(stdout).
int cf_private_print_progress_bar(int done, int total);
