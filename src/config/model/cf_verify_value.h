// Character and host-name checks that configuration values go through when
// a configuration file is read.  Each takes the label to print (a keyword),
// the value, the file line (0 when none) and the caller's log handle; it
// returns 0 when the value passes, else -1 after an External error (level
// 0, module CNF) and, with structured output on, a command error of the
// same text without the line.  The length check and the other value checks
// of the configuration readers are in clfile/cf_clfile.h.
#pragma once

struct cl_clogh;

// Refuses a blank, '/', '\' or '*' (characters database paths cannot hold).
int cf_verify_legal_cdb_chars(const char* label, const char* value, int line, cl_clogh* log);
// Accepts two or more characters, letters, digits, '_' and '-', first and
// last alphanumeric; an address or qualified name (':' or '.') also draws a
// second message.
int cf_verify_valid_hostname(const char* label, const char* value, int line, cl_clogh* log);
