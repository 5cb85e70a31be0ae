// A text file written through a stdio stream that replaces its path only
// when everything was written: the text goes to a temporary file beside the
// path (the mode of the file it replaces, else 0644), which is renamed over
// the path at the end.  A failed write, a failed close or a caller that
// gives up leaves an old file as it was and no half-written one.  A path
// naming something other than a regular file (a device such as /dev/full, a
// pipe) is written in place.
//
// Used by the configuration file writers (cluster file, package files,
// package templates, the legacy control-script template).
#pragma once

#include <cstdio>
#include <string>

#include "utils/core/cl_log.h"

struct cf_out_file {
  FILE* f = nullptr;
  std::string path;
  std::string temp;  // empty: written in place
  bool std_out = false;
};

// Opens path for writing.  0, or -1 with errno (nothing created).
int cf_out_file_open(cf_out_file* o, const char* path);

// Checks the stream for write errors and closes it.  With ok and no write
// or close error the temporary file takes the path's place: 0.  Otherwise
// the temporary file is removed and -1 returned; a write, close or rename
// error is logged first ("Unable to write %s: %s\n", External error, level
// 0, module CNF).
int cf_out_file_close(cf_out_file* o, bool ok, cl_clogh* log);

// The writers' pair: with a path cf_out_file_open, without one standard
// output (o->f is then stdout); and at the end cf_out_file_close for a
// path, a checked flush for standard output (which stays open).  0 or -1.
int cf_out_file_begin(cf_out_file* o, const char* path);
int cf_out_file_end(cf_out_file* o, bool ok, cl_clogh* log);
