// TEMPORARY: stands in until the logging front end lands; replaced by its
// assertion and fatal stop.
#pragma once
#include <stdio.h>
#include <stdlib.h>
#define CL_SHIM_ASSERT(e) \
    do { if (!(e)) { fprintf(stderr, "Assertion failed: %s, file: %s, line: %d\n", #e, __FILE__, __LINE__); abort(); } } while (0)
#define CL_SHIM_FATAL(r) \
    do { fprintf(stderr, "Aborting: %s %d (%s)\n", __FILE__, __LINE__, r); abort(); } while (0)
