// Inside the package configuration folder: the reporting helpers the
// module readers and the value checks share.  Not for use outside pkgconf/.
#pragma once

struct cl_clogh;

// Logs the formatted text (External error, level 0, module CNF).  Text read
// from a file is always an argument, never the format.
void cf_adf_log(cl_clogh* log, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Counts one reported error in rest_api_flag and, while zoption is set and
// a package is being read, appends the formatted text to rest_api_pkg's
// error list as a package error of type 1, subtype 1.
void cf_adf_zerror(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Both with one text.
void cf_adf_error(cl_clogh* log, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
