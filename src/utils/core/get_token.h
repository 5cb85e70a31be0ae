// One field of a separated text line, for readers of program output (the
// configuration daemon's volume-group listing, the guest probe's output).
#pragma once

// A new copy (freed with hm_free) of field index (from 0) of text, fields
// being split at separator; the last field keeps whatever follows the last
// separator, newline included.  An empty field in the middle gives "";
// null for a negative index, an empty text or a missing field (an empty
// last field counts as missing).
char* getToken(const char* text, char separator, int index);
