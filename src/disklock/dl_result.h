// Results of the cluster lock devices: what a check, get, clear or reset
// of a lock LUN or of the lock controller answers (disklock.h), and the
// texts they travel as on the lock-disk channel between hxcored and
// hxlockvold.
#pragma once

enum dl_result_t {
    DL_RESULT_CLEARED = 1,
    DL_RESULT_GRANTED = 2,
    DL_RESULT_DENIED = 3,
    DL_RESULT_ERROR = 4,
};
// "cleared", "granted", "denied", "error"; "UNDEFINED" for any other value.
const char *dl_result_to_string(int result);
// The result number, or 0 for a text outside the four (or none).
int dl_string_to_result(const char *text);
