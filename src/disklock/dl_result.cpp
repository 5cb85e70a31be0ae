// The lock devices' result texts (dl_result.h).
#include "disklock/dl_result.h"

#include <string.h>

const char *dl_result_to_string(int result)
{
    switch (result) {
    case DL_RESULT_CLEARED: return "cleared";
    case DL_RESULT_GRANTED: return "granted";
    case DL_RESULT_DENIED: return "denied";
    case DL_RESULT_ERROR: return "error";
    default: return "UNDEFINED";
    }
}

int dl_string_to_result(const char *text)
{
    for (int r = DL_RESULT_CLEARED; r <= DL_RESULT_ERROR; r++)
        if (text != nullptr && strcmp(text, dl_result_to_string(r)) == 0)
            return r;
    return 0;
}
