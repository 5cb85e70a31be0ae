// Writing one record into a status proxy's fifo.
#pragma once

#include <stddef.h>

// Opens path for writing without blocking and without following a symbolic
// link, and writes the whole record with one write when the entry is a
// fifo; closes it in every case. Failures are only logged (module HXP): no
// reader, a full fifo, another write error, or an entry that is not a fifo
// (left untouched).
void write_fifo(const char *path, const void *record, size_t size);
