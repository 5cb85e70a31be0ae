// The command error and warning lists of the structured error output.
//
// While a command runs with its machine-readable error output (`zoption`
// set by the command frame), library code that logs a problem also adds
// the text as a record to one of two process-wide lists; the command
// prints them at the end. Newlines inside a record become '+', so each
// record stays one output line.
//
// Callers: the node access layer and any library code that reports to
// commands. Not locked: commands are single-threaded.
#pragma once

#include <stddef.h>

#include "utils/core/cl_list.h"

#ifdef __cplusplus
extern "C" {
#endif

// Non-zero while the command produces structured error output.
extern int zoption;

// Lists of char * records (created on first use; NULL before).
extern cl_list2 *misc_cmd_err_list;
extern cl_list2 *misc_cmd_warn_list;

// Appends a copy of text (newlines replaced by '+') to the error list and
// returns the new element; allocation failure stops the process.
cl_list2_element *cf_populate_cmd_misc_error(const char *text);
// The same for the warning list.
cl_list2_element *cf_populate_cmd_misc_warning(const char *text);

// While zoption is set: the printf-formatted text (cut to 4095
// characters) as an error or warning record; nothing otherwise. For the
// record beside a log line of the same text.
void cf_cmd_misc_errorf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void cf_cmd_misc_warningf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Frees both lists with their records (for commands and tests).
void cf_clear_cmd_misc_lists(void);

// Test seam: structured output off and both lists freed, as at load.
void cf_reset_structured_output_for_test(void);

#ifdef __cplusplus
}

// Replaces every '\n' of text by '+' in place; returns the text's length
// (the records of these lists and of the records' error lists are one
// line each).
size_t replace_newline_char(char *text);
#endif
