// Package configuration (libhmbase): what this folder offers.
//
// - The special multi-node package table: the two system multi-node
//   packages of the outside cluster volume manager and file system, known
//   by a fixed table (names, directories, pre-shutdown check service,
//   version-check command), and its two lookups.  The package readers and
//   writer accept STORAGE_GROUP and the dependency on the volume-manager
//   package through it; the cluster daemon keeps its own copy.
//
// - The configuration text lexer: reading one file line of any length, the
//   token readers (token, key, index, quoted word, rest of line, legal
//   value, triple-quoted block), opening a file for reading and the three
//   checks commands run on an input file.
// - The parse globals of the package and module readers.
//
// Runs in the caller's thread; pm_smnp_cvm_package_name starts shell
// commands and waits for them.  The parse globals are unguarded: a process
// reads one configuration at a time.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "utils/cl_var_buf.h"

struct cl;
struct cl_clogh;
struct pkg;

// One row of the table.  Columns 3 and 4 are for messages and the platform's
// software inventory.
struct pm_smnp_config {
  const char* name;               // package name
  const char* dir;                // where its files live
  const char* description;        // product, in messages
  const char* product;            // installed-software name
  const char* conf_file;          // package configuration file
  const char* control_script;
  const char* pre_shutdown_service;
  const char* pre_shutdown_script;
  uint32_t pre_shutdown_timeout_us;
  const char* kind;               // "STORAGE_GROUP"
  const char* version_check;      // shell command; exit 0 when the version fits
};

enum { PM_SMNP_CONFIG_COUNT = 2 };
extern const pm_smnp_config pm_smnp_configs[PM_SMNP_CONFIG_COUNT];

// The row whose package name equals name exactly, or NULL.
const pm_smnp_config* pm_smnp_lookup(const char* name);

// The package name of the first row (in table order) of kind
// "STORAGE_GROUP" whose configuration file opens for reading and whose
// version-check command, run through /bin/sh, exits 0; NULL when none does.
// A row whose file does not open runs no command.  Nothing is cached: every
// call tests the files and runs the commands again.
const char* pm_smnp_cvm_package_name(void);

// Test seam: a directory put in front of the table's configuration files and
// version-check commands (NULL: none, the table as it is).  The directory
// must not contain a single quote.
void pm_smnp_set_root_for_test(const char* dir);

// ---- Parse globals ---------------------------------------------------------

// The cluster record and package record being read (structured package
// errors of the readers go to rest_api_pkg's error list while zoption is
// set), the count of errors reported while reading, and the buffer the
// structured wording of a message is built in.  The package reader sets
// them per parse.
extern cl* rest_api_cl;
extern pkg* rest_api_pkg;
extern int rest_api_flag;
extern cl_var_buf rest_api_zopt_var_buf;

// Test seam: all four cleared (the buffer freed), as at load.
void cf_reset_parse_globals_for_test(void);

// ---- Configuration text lexer ------------------------------------------------

// Every caller passes destinations of this size.
enum { CF_TEXT_TOKEN_MAX = 4096 };

// Styles of a legal value (the result of cf_get_legal_value; 0: invalid).
enum adf_lv_style : int { Plain = 1, Regexp = 2, Mathexp = 3 };

// The token readers take one NUL-terminated line and an index into it (*pos,
// advanced past what was taken; unchanged on failure) and copy at most
// len - 1 characters into dest, NUL-terminated.  All but cf_get_index first
// skip white space and non-printable characters (a newline too).  dest is
// written only on success, except that cf_get_token and cf_get_key may leave
// characters in it when they return -1.  Classes are the C locale's: a byte
// above 127 is neither white space nor printable.

// The next run of non-blank characters: its length, 0 when the line holds no
// further token, -1 when it does not fit.  The blank after it is not taken.
int cf_get_token(const char* line, char* dest, int* pos, int len);
// The name of a "name[index]=value" line, up to '[' (left for
// cf_get_index) or '=' (taken) or the end; blanks belong to the name.  Its
// length, or -1 when it does not fit.
int cf_get_key(const char* line, char* dest, int* pos, int len);
// At *pos, "[index]=": 0 with the index text in dest and *pos after the
// '='; -1 otherwise.
int cf_get_index(const char* line, char* dest, int* pos, int len);
// One word that may hold quoted parts: "..." (blanks allowed, \" gives ")
// and '...' (literal), quotes dropped.  Its length; 0 when there is no word
// or a quoted part is not closed.  A word longer than len - 1 comes cut and
// the rest stays at *pos.
int cf_get_string(const char* line, char* dest, int* pos, int len);
// The rest of the line without trailing white space: its length, 0 when it
// is empty, -1 when it does not fit.  *pos ends at the newline (or end).
int cf_get_string_line(const char* line, char* dest, int* pos, int len);
// A legal value: "//expr//" gives Regexp and expr, "((expr))" (balanced)
// gives Mathexp and the text between the outer pairs, anything else the rest
// of the line as cf_get_string_line gives it and Plain; 0 when invalid.
int cf_get_legal_value(const char* line, char* dest, int* pos, int len);

// Reads one line (newline included) of any length from f into vb: emptied
// first with append 0, added to with append 1.  Bytes are taken as they are
// (0xFF is an ordinary byte).  At end of file an empty text is stored.  0,
// or -1 when the buffer cannot grow.
int cf_file_get_line(FILE* f, cl_var_buf* vb, int append);
// The text of a block that opens with three double quotes at *pos of line
// and may run over further lines of f, up to the next three double quotes,
// which become a newline; what follows them on their line is dropped.
// prefix (or NULL) is put before the first line's text (when there is any)
// and before every further line.  *line_no counts each further line read.
// 0 with the text in vb; -1 when line holds no opening quotes, the file ends
// before the closing ones (vb then holds a partial text) or memory runs out.
int cf_get_triple_quote_content(cl_var_buf* vb, FILE* f, int* line_no, const char* line, int pos,
                                const char* prefix);

// Opens path for reading into *stream; with no path, standard input when
// use_stdin is set.  0, or -1 after a message (logged, recorded as a
// structured package error with zoption set, rest_api_flag counted).
int cf_open_file_for_read(const char* path, FILE** stream, int use_stdin, cl_clogh* log);

// The checks commands run, in this order, before reading an input file.
int cf_config_file_exist(const char* path);       // 0 exists, else -1
int cf_config_check_reg_ftype(const char* path);  // 0 regular file, else -1
int cf_config_check_empty_file(const char* path); // 1 examined and empty, else 0
