// Reading the line format back into a cluster record.
//
// cf_lines_to_cl rebuilds a cluster record from the text cf_cl_to_lines
// writes without CF_LINES_PREFIX (lines under a cluster:<name>| segment are
// not read: such a text reads to an empty record, with a warning).  Objects
// are visited by kind in a fixed order, not in line order, so a line may
// name a node or package defined later in the text.  Every fault found is
// logged (External error, module CNF) and reading goes on; unknown keys are
// logged as skipped and are no fault.
#pragma once

struct cl;
struct cl_clogh;
struct pkg;

// text (may be null) and then the file at path (may be null) in the line
// format.  0: *out is a new record on cls, the caller's to destroy with
// cf_destroy_cluster.  -1: a fault was reported; the record has been
// destroyed and *out is null, or, when the text did not lex, no record was
// made and *out is untouched.
int cf_lines_to_cl(const char* text, const char* path, cl** out, cl_clogh* log);

