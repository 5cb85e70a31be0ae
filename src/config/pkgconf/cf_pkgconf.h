// Package configuration (libhmbase): what this folder offers.
//
// - The special multi-node package table (config/model/pm_smnp.h): the
//   package readers and writer accept STORAGE_GROUP and the dependency on
//   the volume-manager package through it.
//
// - The configuration text lexer: reading one file line of any length, the
//   token readers (token, key, index, quoted word, rest of line, legal
//   value, triple-quoted block), opening a file for reading and the three
//   checks commands run on an input file.
// - The parse globals of the package and module readers.
//
// Runs in the caller's thread.  The parse globals are unguarded: a process
// reads one configuration at a time.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "cmdutils/cf_pkg_excl.h"
#include "config/model/cf_attr_name.h"
#include "config/model/cf_pkg_env.h"
#include "config/model/cf_pkg_env_file.h"
#include "config/model/pm_smnp.h"
#include "utils/core/cl_var_buf.h"

struct cl;
struct cl_clogh;
struct pkg;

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

// Logs the formatted text (External error, level 0, module CNF), counts one
// error in rest_api_flag and, while zoption is set and a package record is
// being read (rest_api_pkg), records the text as a package error of type 1,
// subtype 1.  Text read from a file is always an argument, never the format.
void cf_adf_error(cl_clogh* log, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// cf_adf_error with "%d number of error(s) found in module files used for
// the package!\nPlease fix the error(s) before re-running the command.\n".
void cf_report_module_file_errors(int count, cl_clogh* log);

// ---- Configuration text lexer ------------------------------------------------

// CF_TEXT_TOKEN_MAX, the size of every destination: config/model/cf_attr_name.h.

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

// ---- Modules, attributes and values ------------------------------------------
//
// A module list (cl_list2 of adf_module, at most one module of each name)
// owns its modules; a module owns its attributes and pre-configured values;
// an attribute owns its aliases, legal values, values and texts but only
// refers to its parent and children.  Texts are NUL-terminated copies from
// hm_alloc; names compare ignoring case unless a function says otherwise.
// Creators abort when memory runs out and never return NULL.

struct cl_list2;
struct cl_list2_element;

struct adf_module {
  char* name;               // path below the modules directory, no version
  int version;              // -1 until set
  char* listing;            // module_listing block
  cl_list2* incompatible;   // char*: module names
  char* script;             // module_script
  cl_list2* start_after;    // char*
  cl_list2* start_before;   // char*
  char* env_prefix;         // module_env_prefix
  char* header;             // module_header block, until the file is read
  cl_list2* includes;       // adf_module*, owned by the module list
  cl_list2* attrs;          // adf_attribute*, owned, in definition order
  cl_list2* pre_configs;    // config_value*, owned: overrides of included attributes
  int visited;              // mark of one aggregate lookup
  cl_list2* retired;        // adf_module*: contents a newer version replaced,
                            // kept until the module is freed because other
                            // records may still refer to them
};

// Attribute types.
enum : int { ADF_TYPE_UNSET = 0, ADF_TYPE_INTEGER = 1, ADF_TYPE_FLOAT = 2, ADF_TYPE_STRING = 3 };

struct adf_attribute {
  char* name;               // qualified (see cf_add_module_prefix_to_attribute)
  cl_list2* aliases;        // char*, qualified the same way
  int prefix;               // 1: any name that begins with name belongs to it
  adf_attribute* parent;    // NULL top-level; itself for CLUSTER_NAME
  cl_list2* children;       // adf_attribute*, not owned
  int min_iterations;       // -1 until set
  int max_iterations;       // -1 until set; 0: no limit
  int type;                 // ADF_TYPE_*
  int length;               // longest value; 0 or less: no limit
  cl_list2* legal_values;   // adf_legal_value*, owned; empty: all values legal
  char* legal_value_headline;
  cl_list2* values;         // config_value*, owned
  char* default_value;
  char* headline;
  char* description;
  char* env_prefix;         // the module's, at creation
  char* module_name;
  int module_version;       // -1 until set
};

struct adf_legal_value {
  int style;    // Plain, Regexp or Mathexp
  char* value;  // without "//" or the outer "((" "))"
};

struct config_value {
  char* name;             // qualified attribute name
  char* value;
  char* headline;
  char* description;
  char* env_prefix;
  uint32_t max_iterations;  // the attribute's, set by the package reader
  cl_list2* children;     // cl_list2* groups of config_value*
  uint32_t line;          // file line (0: none)
  int parent;             // 1 when the attribute has children
};

adf_module* cf_create_adf_module(void);
void cf_delete_adf_module(adf_module* m);  // not its includes; NULL accepted
adf_attribute* cf_create_adf_attribute(void);
void cf_delete_adf_attribute(adf_attribute* a);  // not parent or children; NULL accepted
adf_legal_value* cf_create_legal_value(void);
void delete_legal_value(adf_legal_value* lv);
config_value* cf_create_config_value(void);
void cf_delete_config_value(config_value* v);  // with every child group
// Deep copy: texts and line, each child group value by value in order;
// env prefix, iteration limit and parent flag of the copy are empty.
config_value* dup_config_value(const config_value* v);
// The delete function of a list of texts.
void cf_private_delete_string(void* text);
// List delete functions of the records above (for cl_list2_delete_deep).
void cf_adf_delete_module_fn(void* m);
void cf_adf_delete_attribute_fn(void* a);
void cf_adf_delete_value_fn(void* v);

// Qualifies the name in buf (CF_TEXT_TOKEN_MAX bytes) with module, "/" in
// front, unless module begins with "hm/" or the name already holds a '/'.
// A qualified name that would not fit is cut.
void cf_add_module_prefix_to_attribute(const char* module, char* buf);
// cf_strip_attr_qualifier: config/model/cf_attr_name.h.

// First attribute of list (adf_attribute*) named name.  prefix 0: a
// non-prefix attribute of that name or any attribute with that alias.
// prefix 1: also a prefix attribute whose name begins name.
adf_attribute* cf_private_lookup_attr_in_list(cl_list2* list, const char* name, int prefix);
// Non-prefix attributes whose name or an alias, without qualifier, is name:
// 0 none, 1 exactly one (*out set), 2 more.
int cf_private_lookup_unqualified_nonhm_attr_in_list(cl_list2* list, const char* name, adf_attribute** out,
                                                     cl_clogh* log);
// The module's attributes, then its includes depth first, each module once.
adf_attribute* cf_find_attr_in_module(adf_module* m, const char* name, int prefix, cl_clogh* log);
// Sum of the unqualified lookups in the module and its direct includes
// (1: *out is the one match; 2 or more: ambiguous).
int cf_find_unqualified_attr_in_module(adf_module* m, const char* name, adf_attribute** out, cl_clogh* log);
// Adds to *count the unqualified lookups of every module m includes,
// directly or not, each once (marked through visited); m's own attributes
// are not searched.  A tree serves one such lookup.
void cf_find_unqualified_attr_in_aggregate_module(adf_module* m, const char* name, adf_attribute** out,
                                                  int* count, cl_clogh* log);
// The module named exactly name (case counts), or NULL.
adf_module* cf_find_module(cl_list2* modules, const char* name);

// Moves hm/basic (exactly that name) to the head of the list (else the
// first module is head), moves every other module's attributes and
// pre-configured values to the head, then, with assign, gives each
// pre-configured value to its attribute (replacing the last value when the
// attribute holds its maximum, a maximum of 0 meaning no limit) or frees it;
// without assign frees them.  Returns the head's attribute list.
cl_list2* cf_build_attr_list_from_modules(cl_list2* modules, int assign, cl_clogh* log);
// Links every attribute without a parent (or whose parent is another
// PACKAGE_NAME) under the list's PACKAGE_NAME attribute.
void cf_build_attr_tree(cl_list2* attrs);
// A new list of config_value: per module, module_name with the name, and the
// groups module_version and (with scripts and a script) module_scripts.
cl_list2* cf_build_module_value_list(cl_list2* modules, int scripts, cl_clogh* log);
// 1 when two attributes share a name (each pair reported), else 0.
int cf_check_attr_list_for_duplicates(cl_list2* attrs, cl_clogh* log);
// Number of incompatible pairs of the list, reported.
int cf_check_incompatible_module(cl_list2* modules, cl_clogh* log);
// With hm/basic at version 0: the number of modules at another version,
// reported; 0 otherwise.
int cf_check_module_versions_consistent(cl_list2* modules, cl_clogh* log);
// Debugging listings (Action, level 0).
void dump_all_modules(cl_list2* modules, cl_clogh* log);
void dump_all_attributes(cl_list2* attrs, cl_clogh* log);

// ---- Value subtrees ------------------------------------------------------------

// Completes the children of a's last value (a must hold one), unless it has
// children already: each child attribute in module order that is required
// once (minimum 1) and has no value gets its default, or, without one, is
// reported ("Missing ... for ...", counted in *errors and as a structured
// package error); a child's gathered values (its own children completed
// first) then hang below the parent value as one group and the child starts
// an empty list.  After a package_type other than failover, the values of
// failover_policy and failback_policy are dropped.
void cf_attr_save_subtree_values(adf_attribute* a, int* errors, const char* path, int line, cl_clogh* log);
// In a list of value groups (cl_list2* of config_value*): the element of the
// first value named name (any case) of the first group holding one, or NULL.
cl_list2_element* find_config_value(cl_list2* groups, const char* name, cl_clogh* log);
// A new list (shallow: the values stay in the groups) of every value named
// name of the first group holding one; NULL when none does.
cl_list2* find_config_values_list(cl_list2* groups, const char* name, cl_clogh* log);

// ---- Module file keywords ----------------------------------------------------

// Code of a module file line's first token (ignoring case): 1 for a token
// beginning with '#', 2-21 for the keywords (module_listing ... description),
// 0 for any other token (a default-value override).
int cf_map_adf_keyword(const char* token);
// The keyword of a code 2-21 as the messages name it, or NULL.
const char* cf_adf_keyword_name(int code);

// ---- Attribute value validation ----------------------------------------------
//
// Messages go to log (External error, level 0, module CNF), most beginning
// "path:line:"; where a structured wording exists it is recorded as a
// package error while zoption is set and counted in rest_api_flag.
// *errors (may be NULL) counts invalid values as each function says.

// Math-expression operator codes: = 1, != 2, < 3, <= 4, > 5, >= 6; 0 other.
int cf_map_math_op(const char* token);
// 1 when number <op> constant holds; else 0 with the reason ("must be less
// than 10\n" ...) in reason (at least 64 bytes; nothing for code 0).
int cf_evaluate_math_exp(long number, int op, long constant, char* reason);
// The math expression of lv, its syntax only (evaluate 0) or also against
// number (evaluate 1): 0, or -1 after the syntax, out-of-range or reason
// message.
int cf_validate_integer_legal_value(const adf_legal_value* lv, int evaluate, const char* attr_name, long number,
                                    const char* path, int line, cl_clogh* log);
// 0 when number satisfies one of a's legal values (all math expressions);
// -1 otherwise (one error counted when none held).
int cf_validate_integer_value(const adf_attribute* a, long number, int* errors, const char* path, int line,
                              cl_clogh* log);
// 0 legal, -1 too long, 1 otherwise not legal (one error counted for
// either).  A value equal to a plain legal value but for case takes the
// legal value's text, in place.
int cf_validate_string_value(const adf_attribute* a, config_value* v, int* errors, const char* path, cl_clogh* log);
// The value against a's type, length and legal values: 0 legal, non-zero not.
int cf_validate_attr_value(const adf_attribute* a, config_value* v, int* errors, const char* path, cl_clogh* log);
// 1 when name (judged without its qualifier) is a legal attribute name: no
// module file keyword, a letter or '_' then at least one letter, digit or
// '_'; 0 after a message otherwise.
int cf_validate_attribute_name(const char* name, const char* path, int line, cl_clogh* log);

// ---- Module definition files -------------------------------------------------
//
// A module's full name is its path below "$HMCONF/modules/" with or without a
// version suffix (hm/basic.1, or hm/basic, as a rule a link to the newest
// file).  Its module name is the resolved path below that directory without
// the suffix, its version the number after the last '.'.  A file passes when
// its mode holds at most the read bits (0444 or 0400) and it is owned by user
// 0 or 2, in a directory of mode at most 0755 without group or other write,
// owned by user 0 or 2.  Path buffers of the caller are CF_TEXT_TOKEN_MAX
// bytes.  Messages of resolution are logged only.

// The number after the last '.', 0 without one.
int get_version(const char* path);
// Resolves and checks full; 0 with the resolved path in resolved (when
// given), or -1 after a message.  With a cluster record, the path is that of
// the version every node has (find_common_module_version).
int cf_validate_module_file(const char* full, char* resolved, cl* c, cl_clogh* log);
// As cf_validate_module_file, giving also the module name (a new hm_alloc
// text the caller frees) and the version.
int cf_module_to_file(const char* full, char* path, char** name, int* version, cl* c, cl_clogh* log);
// Rewrites path (a resolved, versioned module file) to the same file at the
// lowest version the other nodes of c report for it, at version 0 when a node
// cannot report it ("ADF module, %s not found on %s", Action).  0, or -1
// when no cluster handle could be had (path unchanged).
int find_common_module_version(char* path, cl* c, cl_clogh* log);
// Resolves full and enters its module in the list: a new module (a name
// beginning "hm/basic" at the head, others at the end) or a newer version of
// a listed one (emptied and refilled in place) sets *is_new; a listed one at
// the same or a higher version is returned as it is.  NULL with one error
// counted when full does not resolve.
adf_module* cf_module_from_full_name(const char* full, cl_list2* modules, int* is_new, char* path, int* errors,
                                     cl* c, cl_clogh* log);

// Reads the module file of full into the list (see cf_module_from_full_name)
// and returns the module in *out.  Every fault of the file is reported and
// counted in *errors and the reading goes on; the result is *errors after
// reading, 0 when the module was listed already (returned unread), -1 when
// the file does not resolve or open.  With store, default-value overrides
// are kept (in pre_configs or the attribute's values); pass_on goes to the
// readings of included files.
int cf_read_adf_file(const char* full, cl_list2* modules, adf_module** out, cl* c, int* errors, int store,
                     int pass_on, cl_clogh* log);
// Reads only the module listing (a module of another version is listed
// beside the one there): *errors, 0 when that name and version are listed,
// -1 when the file does not resolve or open.
int cf_read_brief_adf_file(const char* full, cl_list2* modules, adf_module** out, int* errors, cl_clogh* log);
// Reads only include and attribute_name lines (names kept as written).
int cf_read_adf_file_to_build_attr_list(const char* full, cl_list2* modules, int* errors, cl_clogh* log);
// Closes an attribute: 0 when it may be kept, -1 when closing added errors.
int cf_validate_attr(adf_attribute* a, int* errors, const char* path, int line, cl_clogh* log);
// The module's name, version and listing: number of faults reported (0-2).
int cf_validate_module_struct(const adf_module* m, const char* path, int line, cl_clogh* log);

// ---- Package configuration files ---------------------------------------------
//
// A package file is read in two passes: the first reads the module files
// its module_name / module_version pairs name (hm/basic required; a file
// naming no module is a legacy package and refused), the second checks every
// line against the merged attributes and hangs each value below the latest
// value of its parent.  Every fault of the second pass is reported (log,
// and with zoption a structured package error of the package record the
// parse adds to rest_api_cl); the file then fails once, printing the
// structured output to standard output with zoption set.
//
// 0 with *root the package_name value, the root of the value tree, or -1.
// Ownership on success: with attrs_out the caller gets the merged attribute
// list, which holds the tree (and belongs to the modules when modules_out is
// given too: free the modules then, else the list with
// cf_adf_delete_attribute_fn); without attrs_out the caller owns the tree
// (cf_delete_config_value) and, with modules_out, the modules.  With
// validate set the PACKAGE_TYPE value is checked against the type module,
// and, without modules_out, every module_name value gets a module_scripts
// child holding its module's script.
int cf_parse_package_file(const char* path, config_value** root, cl_list2** modules_out, cl_list2** attrs_out,
                          int validate, cl_clogh* log);
// The list callback that attaches the module_scripts child to a module_name
// value (module_values: cf_build_module_value_list with scripts), and its
// predicate: 1 when the module value's text equals the module_name value's,
// case aside.
void update_module_script(void* module_name_value, void* module_values);
int match_module_script_value(void* module_value, void* module_name_value);

// ---- Attribute and prefix maps -------------------------------------------------
//
// The attribute map (pkg->attributes) holds the values of a package file in
// the file's shape: package_name: text; a value with children or of an
// attribute with children: a list of maps, one per value, holding its text
// and its children's (a text for a child of maximum count 1, else a list of
// texts); a value of a multi-valued attribute without children: a list of
// texts (pev_ names, each distinct, a text); any other: a text.  The prefix
// map names each value's environment prefix.  Each is set once per record.
// Names qualified by a module ("mymod/attr") are stored in double quotes,
// and the value records keep the quoted name.
void cf_save_pkg_config(config_value* root, pkg* p);
void cf_save_pkg_prefixes(config_value* root, pkg* p);
// Quotes the value's name when it holds a '/' (and is not quoted yet).
void cf_escape_qualified_name(config_value* v);

// ---- Storage name forms ----------------------------------------------------------
//
// A volume group's normal form is "/dev/<vg>", a logical volume's
// "/dev/<vg>/<lv>"; a device-mapper path "/dev/mapper/<vg>-<lv>" writes a
// '-' inside either name twice.

// A new text: mode 0 the volume group of a device path, mode 1 (for
// device-mapper paths) the logical volume's normal form.
char* cf_get_storage_data(const char* path, int mode);
// A new text "/dev/<name>".
char* cf_format_vg_name(const char* name);
// The first package whose attribute of that name (a text or list of texts
// in its attribute map) holds value, both compared in normal form (vg:
// "/dev/" put before a bare name; fs_name: device-mapper paths as logical
// volumes; others as written); packages without a map are passed over.
pkg* cf_lookup_pkg_by_storage(cl* c, const char* value, const char* attribute);
// 1 (logged, Action level 2) when the package's name begins "DRxR".
int cf_is_rehearsal_package(const pkg* p, cl_clogh* log);
// A new map: "modified_pkgs" (packages marked modified, or created and
// modular) and "unmodified_pkgs" (the rest), lists of maps holding
// "package_name", in cluster order.  The second argument is not read.
struct yo;
yo* cf_get_modified_or_created_upcc_packages(cl* c, void* unused);
// Values given more than once in the package's attribute map, each
// reported: mode 0 the list (or text) under attr, mode 1 the entry attr of
// each map under list_name (fs_name entries of an nfs fs_type passed over).
// vg and fs_name values compare in normal form, others exactly.  0, or 1
// with errno EINVAL.
int cf_verify_duplicate_attr(pkg* p, const char* list_name, const char* attr, int mode, cl_clogh* log);
// Values of the list (or text) `first` in the package's attribute map that
// the list `second` holds too, compared exactly; each such value of first
// is reported once.  0, or 1 when any was found.
int cf_verify_dup_attr_between_modules(pkg* p, const char* first, const char* second, cl_clogh* log);
// A new yo list (the caller deletes it) of every value of attribute attr in
// the package's attribute map: ip_address is looked for inside the
// ip_subnet entries, an attribute of max_iterations 1 under its name, any
// other under each element of its list.  Texts are taken as they are, in a
// map only the entry named attr is followed; for service_name each map
// reached gives a map of its service_name, service_cmd and service_restart
// texts instead.  Empty for a package without attributes.
yo* cf_values_for_attribute(pkg* p, const char* attr, int max_iterations, cl_clogh* log);

// ---- Package records from package files ------------------------------------------
//
// transpose_pkg_into_cl builds a package record from the value tree of a
// package file (cf_parse_package_file) in place of the package of the same
// name in c: the old record's id, stored object and its services',
// weights' and dependencies' ids and objects are kept.  0: the new record
// is in c (the old one freed); 2: the package exists in a transitory state,
// nothing changed; 1: a rehearsal package was to be applied; -1: refused,
// with the old record back in its place and no new one.  With validate the
// record is modular and gets its attribute and prefix maps, and duplicate
// storage and script values are refused, the scripts checked on the
// package's nodes, changes to a running package and VMware disks checked.
int transpose_pkg_into_cl(cl* c, config_value* root, int validate, const char* path, int apply, cl_clogh* log);
// Stores one top-level attribute's values (a value list of the tree) by its
// name into p; old is the stored record of the package or NULL.  0 or -1.
int save_pkg_subtree_list(cl_list2* values, cl* c, pkg* p, pkg* old, const char* path, cl_clogh* log);
int save_pkg_node_name_list(cl_list2* values, cl* c, pkg* p, pkg* old, const char* path, cl_clogh* log);
int save_pkg_storage_group_list(cl_list2* values, cl* c, pkg* p, pkg* old, const char* path, uint32_t* counter,
                                cl_clogh* log);
int save_pkg_dependency_list(cl_list2* values, cl* c, pkg* p, pkg* old, const char* path, uint32_t* counter,
                             cl_clogh* log);
int save_pkg_service_list(cl_list2* values, cl* c, pkg* p, pkg* old, const char* path, cl_clogh* log);
int save_pkg_weight_list(cl_list2* values, cl* c, pkg* p, pkg* old, const char* path, cl_clogh* log);
int save_nonupcc_pkg_env_list(cl_list2* values, cl* c, pkg* p, pkg* old, const char* path, cl_clogh* log);

// ---- Generic resources of packages ------------------------------------------------
//
// The cluster keeps one list of generic resources (c->genres: maps of
// genres_name, genres_type "simple" or "extended", pkgs: {pkg_name,
// eval_type, up_criteria}, per_node_status).  A resource is of one kind for
// all its packages: a package whose criteria are of the other kind is
// refused while other packages use the resource.

// Merges the package's generic_resource_name values (with their children)
// into c->genres, taking the package out of resources it no longer names;
// the list changes only when every value passed.  0 or -1.
int save_pkg_genres_list(cl_list2* values, cl* c, pkg* p, const char* path, cl_clogh* log);
// The list callbacks of the merge (context: the merge's own): move a
// resource of the temporary list into c->genres, or merge it into the
// resource of that name there.
void cf_add_pkg_genres_to_cl(yo* resource, void* context);
void cf_mod_pkg_in_genres(yo* resource, void* context);
// Merges every resource map of temp (each with a one-package "pkgs" list)
// into c->genres with the two callbacks above; what is moved leaves temp,
// which stays the caller's.
void cf_merge_genres_into_cl(cl* c, yo* temp, const char* pkg_name, cl_clogh* log);
// Takes the package out of every resource (a resource it alone used goes);
// an emptied list goes too.
void cf_check_package_not_in_genres_and_delete(cl* c, pkg* p, cl_clogh* log);
// 1 when the package's attribute map names module hm/generic_resource.
int cf_is_genres_modular_pkg_allowed(cl* c, pkg* p, cl_clogh* log);

// ---- Network attributes of packages ----------------------------------------------
//
// Subnets are IPv6 when the text holds ':' (a "/prefix" after the address
// is kept as written); IPv6 values are rewritten in canonical form in the
// value tree.  Each function: 0 or -1 after its message.

// monitored_subnet (subnet) values: subnets of the cluster, each once, with
// monitored_subnet_access full (1) or partial (2) when every node speaks
// configuration-message version 21.
int save_pkg_monitored_subnet_list(cl_list2* values, cl* c, pkg* p, pkg* old, const char* path, cl_clogh* log);
// Refused unless the database-cluster extension is present (never here)
// and the package is multi-node.
int save_pkg_cluster_interconnect_subnet_list(cl_list2* values, cl* c, pkg* p, pkg* old, const char* path,
                                              cl_clogh* log);
// Every ip_subnet and ip_address value a valid address (all reported).
int verify_ip_subnet_ip_address(cl_list2* values, cl* c, pkg* p, pkg* old, const char* path, cl_clogh* log);
// Each ip_subnet_node once per ip_subnet, on a node carrying the subnet
// when it is one of the package's monitored subnets.
int verify_ip_subnet_node_list(cl_list2* values, cl* c, pkg* p, pkg* old, const char* path, cl_clogh* log);
// 1 for a valid IPv4 or IPv6 address (the IPv6 text made canonical), else 0.
int is_valid_address(config_value* v, cl_clogh* log);
// The address checks of ip_subnet: each logs every invalid address it
// finds and sets error to -1; a valid IPv6 text is made canonical.
struct check_address_ctx {
  cl_clogh* log;
  int error;  // 0, or -1 once a check failed; never set back
};
// One value: checked only when it is named ip_address.
void check_address(config_value* v, check_address_ctx* ctx);
// Every value of one child list.
void check_ip_address(cl_list2* children, check_address_ctx* ctx);
// An ip_subnet value itself, then each of its child lists.
void check_ip_subnet(config_value* v, check_address_ctx* ctx);
int is_subnet_configured_on_node(cl* c, pkg* p, const char* node_name, const char* subnet, cl_clogh* log);

// ---- Access-control policies of packages -----------------------------------------

// Each user_name set (up to 8 names; user_host; user_role package_admin)
// becomes user records of the package's policy entry for the host; users
// with root access on a cluster host and policies the package or cluster
// grants already are refused.  0, -1, or 1 when the nodes could not be
// asked whether duplicate roles are allowed.
int save_pkg_acp_list(cl_list2* values, cl* c, pkg* p, pkg* old, const char* path, cl_clogh* log);

// ---- VMware datastore disks ------------------------------------------------------------

// 1 when the package may carry its vmdk_file_name entries (release, VMware
// access configured, one disk type, nodes of the kind the type needs, no
// disk or SCSI slot twice; every finding reported), else 0.
int cf_is_vmfs_pkg_allowed(cl* c, pkg* p, cl_clogh* log);
// 1 when a running package's new record deletes or modifies one of the old
// record's disks (each reported), else 0; added disks pass.
int cf_disallow_vmfs_online_del_and_mod(cl* c, pkg* old, pkg* fresh, cl_clogh* log);
// The kind of the package's nodes by the cluster map's members: 0 none
// known, 1 VMware guests, 2 not virtual, 3 both, 4 no members list.
int get_pkg_vmfs_type(cl* c, pkg* p, cl_clogh* log);
// 1 when the package's module list names hm/vmfs.
int cf_check_if_pkg_has_vmfs_module(pkg* p, cl_clogh* log);
// 1 when the cluster names a vCenter, or a VMware node's member entry names
// an ESXi host.
int cf_find_vmfs_parameter_enabled(cl* c);

// ---- Control scripts on the nodes ------------------------------------------------------

struct cl_com_handle;
// One script on the node of nh: it must have the owner's read and execute
// bits, no group or other write bit and belong to root; its directory no
// bit outside 0755 and belong to root.  A modular package is refused
// (logged and recorded as a command error), a legacy one only warned about
// its directory and owners.  0 or -1.
int check_pkg_script(cl_com_handle* nh, const char* node, const char* path, int legacy, cl_clogh* log);
// Every value of a script attribute of p's attribute map on the node of nh.
int validate_script(cl* c, pkg* p, cl_com_handle* nh, const char* attr, cl_clogh* log);
// The run and halt scripts (for a modular package the master control
// script, set into the record) and the external scripts on every node that
// will run the package, stopping at the first node that fails: 0, -1, or 1
// for an external script.
int cf_validate_scripts(cl* c, pkg* p, cl_clogh* log);
// Test seam: the check in place of the nodes' (NULL: the nodes').
typedef int (*cf_validate_scripts_fn)(cl* c, pkg* p, cl_clogh* log);
void cf_set_validate_scripts_for_test(cf_validate_scripts_fn fn);
// The external scripts of a running package on the nodes where it is up
// (a failover package: its first such node): 0, or 1.
int validate_running_package_attr_value_changes(cl* c, pkg* p, cl_clogh* log);
// What a changed package may not do while it runs (cur the configured
// record, fresh the new one): a legacy package turned modular online, an
// external script refused on a node where it runs, a VMware disk deleted
// or modified, a generic resource unavailable where it runs.  0 or -1.
int check_online_attribute_changes(cl* c, pkg* cur, pkg* fresh, config_value* root, cl_clogh* log);

// ---- Control-script environment: config/model/cf_pkg_env.h (included) ----

// ---- Validation by the master control script -------------------------------------
//
// The package's environment text goes to a file on its nodes, the package's
// run_script runs as "/bin/sh <run_script> validate <file>" on all of them
// in one remote execution, and what it printed (lines "ERROR:",
// "WARNING:", "ERROR: Failed to validate <module script>", "PR_mode:...",
// "DATA_REP:...") becomes log lines, structured package records (with
// zoption), counters and the attributes pkg_pr_mode and
// pkg_data_replication_method.  The file and the node operations are in
// config/model/cf_pkg_env_file.h (included above).

struct cmd_output;

// A new copy of the name of the package node (any cluster node for a
// package of all nodes) with the lowest node id, also stored in *out (when
// given); NULL when there is none.
char* cf_pkg_get_nodename_of_least_nodeid(cl* c, pkg* p, char** out, cl_clogh* log);
// Runs the validation on the package's nodes with envp (NULL-terminated),
// waiting run_script_timeout seconds (1200 when none).  verification_mode 1
// for the cluster verification command (counts error and warning lines in
// p->error_count and p->warning_count), 0 for the package reader; level 2
// shows every node's output.  0 when every node's script exited 0, -1
// otherwise or when the remote execution failed.
int run_master_control_script(cl* c, pkg* p, const char* env_file, char* const envp[], int verification_mode,
                              int verbose, int level, cl_clogh* log);

// One node's output (len bytes, need not end with a NUL) as structured
// records of p: error entries closed by an "ERROR: Failed to validate"
// line, typed by the module script it names; every warning entry, typed by
// its module prefix.  Each record's text begins with "<node>:".  The
// number of records added.
int parse_script_output(const char* output, int len, pkg* p, const char* node);
// Logs the text without its "PR_mode:ENABLED\n" or "PR_mode:DISABLED\n".
void print_message_without_pr(const char* text, int len, cl_clogh* log);
// The position behind the first marker within the first len bytes of text,
// or NULL.
const char* find_pr_substring(const char* text, int len, const char* marker, int marker_len);
// pkg_pr_mode: "pr_enabled" when the cluster's PR mode begins with
// pr_enabled and some node printed "PR_mode:ENABLED", else "pr_disabled".
void set_pkg_pr_mode(cl* c, pkg* p, const cmd_output* out, int count);
// pkg_data_replication_method: the first node's "DATA_REP:" value that is
// MD or VXVM, else LVM.  Both setters need p's attribute map (else nothing).
void set_pkg_data_replication_method(pkg* p, const cmd_output* out, int count);


// ---- The package file reader ----------------------------------------------------

// Reads a package file into c: parse (-1 at once on failure), transpose in
// place of the stored package of that name, then validate on the package's
// nodes by the master control script with HM_COMMAND=hxdeploy (apply) or
// hxverify and HM_P_LEAST_NODE=<package node of the lowest id>; the
// environment file is removed from the nodes after the run.  0; 2 when the
// package is in a transitory state (c unchanged, message logged); -1 after
// messages otherwise.
int cf_read_package_file(const char* path, cl* c, int apply, int verbose, cl_clogh* log);
// The last step of the reader: the package named by root (PACKAGE_NAME)
// validated on its nodes; old is the configuration before this package,
// for the process ids of its services.  0 or -1.
int validate_master_control_script(cl* c, cl* old, config_value* root, int apply, int verbose, cl_clogh* log);
// 1 for a modular multi-node package with hm/cfs or hm/cfs_all, else 0.
int cf_check_if_cfs_modular_pkg(pkg* p, cl_clogh* log);
// 0 for such a package while some node speaks a configuration-message
// version below 28, else 1.
int cf_is_cfs_modular_pkg_allowed(cl* c, pkg* p, cl_clogh* log);

// ---- Operation sequence ------------------------------------------------------------
//
// The order in which a modular package runs its module scripts at start
// (reversed at halt): the storage, network, service and resource modules of
// the product keep a fixed order, every other module with a script is put
// among them by its start_after / start_before names.

// The seven names of the fixed order, a new list of texts
// (cf_private_delete_string): hm/external_pre hm/volume_group hm/filesystem
// hm/package_ip hm/external hm/service hm/resource.
cl_list2* get_known_operation_list(void);
// Position (0-based) of the first text of names equal to name (case
// counts), or -1.
int get_module_index(cl_list2* names, const char* name);
// A new list of config_value records named operation_sequence, one per
// module of modules that has a script, holding a copy of the script, in
// running order; NULL when no module has a script (no error) or when a
// module's start_before contradicts the place its start_after gives it (the
// message logged, *errors counted).
cl_list2* build_operation_sequence(cl_list2* modules, int* errors, cl_clogh* log);

// ---- Module script lookup ------------------------------------------------------------
//
// For the package start command: the script of a named module and its place
// in the package's operation sequence (attributes: the package's attribute
// map, pkg->attributes).

// Index of the first operation_sequence entry equal to script, or -1.
int cf_lookup_in_operation_sequence(yo* attributes, const char* script, cl_clogh* log);
// The module_scripts text of the module_name entry whose module_name is
// module exactly (the last such entry), or NULL after a message.
const char* find_module_script(yo* attributes, const char* module, cl_clogh* log);
// The module's script into script (capacity characters at most; the buffer
// is zero-filled by the caller and holds capacity + 1 bytes): taken from the
// package's attribute map when its module entries record their scripts,
// else from the module's definition file.  0 when that script is in the
// operation sequence; -1 otherwise (buffer left empty when the script does
// not fit).
int cf_get_script_name_from_module(const char* module, char* script, int capacity, pkg* p, cl_clogh* log);

// ---- Package configuration file writer -------------------------------------------
//
// A package of the cluster record written back as a package configuration
// file.  A modular package (BCONFIG_PKG_MODULAR) is written from its
// attribute map in the order in which its modules define their attributes;
// any other in the legacy form, from the record's fields, in the order of
// the attributes of module hm/all.0.  Comment level: 0 values only; 1 each
// top-level attribute's block with its headline and legal values; 2 with its
// description too; any other positive level the blank lines and
// placeholders of 1 and 2 without comment text.  A value line is
// "name\t\t\tvalue\n", a placeholder "#name\t\t\t\n" ("#name\n" for a
// prefix attribute).

// Writes p to path (NULL: standard output).  A path is replaced only when
// the whole text was written (cf_out_file.h), so any failure, invalid
// legacy contents included, leaves an old file as it was.  0 or -1.
int cf_write_package_file(const char* path, int level, cl* c, pkg* p, cl_clogh* log);
// The modular form onto out: -1 when no attribute list can be built.
int cf_write_upcc_package_file2(FILE* out, int level, pkg* p, cl_clogh* log);
// The legacy form onto out: -1 when hm/all.0 has errors or the record holds
// contents that cannot be written (the error line is then the last one
// written).
int cf_write_nonupcc_package_file(FILE* out, int level, cl* c, pkg* p, cl_clogh* log);
// The merged attribute list of the modules the attribute map's module_name
// entries name (module_name "." module_version, each read storing its
// override values), linked under PACKAGE_NAME; without a map the attributes
// of hm/cfs.0, not linked.  NULL after the module errors are reported.  The
// caller frees the list with cl_list2_delete_deep(&l,
// cf_adf_delete_attribute_fn).
cl_list2* cf_build_attr_tree_from_config(yo* attributes, cl_clogh* log);
// An attribute's comment block at level 1 or 2 (nothing at other levels):
// headline, description (level 2), legal values, and for a top-level
// attribute with children the blocks of its children.  Texts from module
// files are copied as they stand.
void write_attr_comment_to_ascii(FILE* out, adf_attribute* a, int level);
// When text begins with a double quote: the quote removed, and the text cut
// at its last remaining double quote (if any); 1.  Otherwise 0, unchanged.
int cf_verify_and_strip_quotes(char* text);

// ---- Package templates and module upgrade -------------------------------------------
//
// A package configuration file produced from module definition files: a new
// template (the named modules, every attribute shown: required ones as value
// lines with their defaults, optional ones commented out), a template that
// adds modules to an existing package file (its values kept), and the
// upgrade of an existing file's modules to their latest or a named version.
// Values may also come from flat files, one per module (cf_parse_flat_file).

enum { CF_TEMPLATE_MAX_MODULES = 128, CF_TEMPLATE_MAX_FLAT_FILES = 128 };

// What the template command asks for.  Counts above the maxima are refused.
struct cf_template_request {
  uint32_t upgrade_named;    // upgrade only the named modules
  uint32_t comment_level;    // as for cf_write_package_file
  uint32_t module_count;
  uint32_t flat_file_count;
  const char* module_names[CF_TEMPLATE_MAX_MODULES];  // name, or name.version
  const char* input_file;    // package file to add modules to, or NULL
  const char* upgrade_file;  // package file whose modules to upgrade, or NULL
  const char* package_name;  // or NULL
  const char* output_file;   // NULL: standard output
  const char* flat_files[CF_TEMPLATE_MAX_FLAT_FILES];
  const char* flat_file_modules[CF_TEMPLATE_MAX_FLAT_FILES];  // the module of each flat file
};

// One module to upgrade.
struct cf_mup {
  char* name;
  int version;     // -1: the version the package uses
  int latest;      // 1: find the latest version, 0: use version
  char* real_file; // resolved path of the chosen module file, or NULL
};
void cf_private_delete_mup(void* mup);

// The template, or (with upgrade_file) the module upgrade.  module_read_flag
// goes to the module file reader as its pass-on flag.  While a rolling
// upgrade is in progress every node must answer, and the module reads use
// the version every node has.  0 or -1.
int cf_write_package_template(const cf_template_request* req, int module_read_flag, cl_clogh* log);
// The module upgrade of req->upgrade_file: every module of the package (or
// the named ones) moved to its latest (or the named) version, each new
// module file present on every node of c (the local cluster's record when
// c is NULL), the file written again with its values.  0 or -1.
int cf_upgrade_modules_in_package(const cf_template_request* req, cl* c, int module_read_flag, cl_clogh* log);
// Writes the template of attrs (first PACKAGE_NAME, its children the
// top-level attributes) with the values of the tree under root (NULL: the
// attributes' own values and defaults) to path (NULL: standard output),
// replaced only when the whole text was written.  0 or -1.
int cf_generate_package_template(cl_list2* attrs, config_value* root, int level, const char* path, cl_clogh* log);
// Gives the values that attributes hold (pre-configured values) to the tree
// under root: with single set those of attributes of maximum count 1,
// replacing; without it the others, kept beside equal ones.
void cf_assign_pre_configs_to_config_input(config_value* root, cl_list2* attrs, int single, cl_clogh* log);
// Puts copies of the values of W (config_value*) into the value list G where
// the name of W's first value matches that of G's first value (equal ignoring
// case, or, with prefix, both beginning with it), searching G's first
// value's child groups and, once one matched, the child groups of every
// later value of G; a value of G with the same text is replaced by its copy.
// Without keep every value of a matched list goes first.  Below PACKAGE_NAME
// a name found nowhere becomes a new group (of copies).  The number of lists
// assigned.
int cf_find_and_assign_one_pre_config_list(cl_list2* G, cl_list2* W, const char* prefix, int keep);
// The child group of root holding a's values (first value's name equal to
// a's ignoring case; for a prefix attribute beginning with a's name), or
// NULL.
cl_list2* find_value_list_with_attr_name(adf_attribute* a, config_value* root, cl_clogh* log);
// -1 when name is a's own (ignoring case), begins with a's name for a prefix
// attribute, or is so in the subtree of a's children; else 0.
int key_is_in_attr_subtree(adf_attribute* a, const char* name);
// 1 when every node of c (the local cluster's record when NULL) reports the
// file's attributes through its configuration daemon, else 0.  A path below
// this node's $HMCONF is asked for below each node's own.
int file_exists_on_all_nodes(const char* path, cl* c, cl_clogh* log);
// Test seam: how the template finds the cluster record its module reads use
// (0 with *out a record or NULL; -1 refuses the template).  NULL puts back
// the search of the local cluster.
typedef int (*cf_template_cluster_fn)(cl** out, cl_clogh* log);
void cf_set_template_cluster_for_test(cf_template_cluster_fn fn);

// ---- Flat attribute files -------------------------------------------------------------
//
// A flat file is a file of shell assignments for one module's attributes
// (NAME=value, NAME[i]=value for attributes of several values).  The shipped
// script "$HMLIB/src_file.sh" evaluates it and prints what it set, one
// assignment a line; the names are matched, ignoring case, to the
// attributes of the module (or of a module it includes) and the values go
// into the template: into the value tree of an input package file, or in
// place of the values the module files pre-configure.

// Runs "$HMLIB/src_file.sh" with path as its one argument (fork and exec,
// no shell line) and reads its output into attrs and root.  input_package:
// 1 when the template is an input package file to which no module is
// added.  0, or -1 after the messages (every line is read first, except
// when the script cannot be started or a module file has errors).
int cf_parse_flat_file(const char* path, const char* module, cl_list2* attrs, config_value* root, int version,
                       int input_package, cl_clogh* log);
// The line handler of cf_parse_flat_file over the script's output in in:
// the number of errors found, or -1 when a module file has errors or in
// cannot be read.  *lines (when given) counts the lines read.  The values
// stay with their attributes (in attributes, noted in *noted) or in the
// tree; cf_parse_flat_file then assigns the noted ones.
int cf_read_flat_file_output(FILE* in, const char* path, const char* module, cl_list2* attrs, config_value* root,
                             int version, int input_package, cl_list2* noted, int* lines, cl_clogh* log);
// Puts value (the index-th of its attribute, -1 none) into the tree under
// root: in place of the attribute's values when it has some and either holds
// one value at most or the index names one of them; else added.  0, or -1
// without root or value.
int assign_value_to_config_input(config_value* root, config_value* value, int index, adf_attribute* a,
                                 cl_clogh* log);
// Drops a's values (once: a goes into the list of cleaned attributes).
void clean_up_preconfigured_values(cl_list2* cleaned, adf_attribute* a);

// ---- Legacy control-script template ---------------------------------------------------
//
// The bash template of a legacy package's control script: configuration
// variables, the functions that bring storage, addresses and services up
// and down, and the main part for "start" and "stop".

enum { CF_CONTROL_SCRIPT_LINES = 1892 };
// Line 0 empty, line 1 the version mark, lines 2 to 1891 the template.
extern const char* const control_script[CF_CONTROL_SCRIPT_LINES];
// Writes the template (1891 lines, the first "# @(#) A.12.20.00 Date:
// 01/05/18  $") to path, replaced only when the whole text was written, or
// to standard output without a path.  0, or -1 when the file cannot be
// opened or written.
int cf_write_control_script(const char* path);

// ---- Checks across packages -------------------------------------------------------------
//
// What must hold between the packages of a configuration being verified:
// relocatable addresses and storage used by two packages that may run at
// once, storage removed from one package while another still uses it,
// disk groups checked by the outside tool hxgroupprobe, online changes of
// cluster-file-system packages, and the rules of site-controller and
// MS SQL packages.  A package's marks CF_PKG_MODIFIED and CF_PKG_NEW say
// that the configuration being verified changes or adds it.

// 1 when some package of c carries the modified or the created mark, else
// 0.  The third argument is not read.
int cf_is_any_package_modified_or_created(cl* c, cl_clogh* log, void* unused);
// 1 when a has a dependency on b with the condition down and the location
// all_nodes (logged, Action level 2), else 0.  Only a's side is read.
int cf_are_mutually_exclusive_pkgs(pkg* a, pkg* b, cl_clogh* log);
// A relocatable address configured in two modular packages that are not
// mutually exclusive, at least one of them marked, under the same subnet
// text: each pair reported once per address.  Nothing is compared when no
// package is marked or the cluster has sites.  0, or -1 with EINVAL.
int cf_verify_all_package_network(cl* c, cl_clogh* log);

// Verification flags read by the storage checks.
enum : int {
  CF_STORAGE_VERBOSE = 0x1,
  CF_STORAGE_CHECK_VGS = 0x2000,      // volume groups and file systems
  CF_STORAGE_CHECK_DGS = 0x4000,      // disk groups through hxgroupprobe
  CF_STORAGE_REPORT = 0x8000,         // findings counted on packages
  CF_STORAGE_QUERY_PASS = 0x100000,   // passed on to the volume-group query
  CF_STORAGE_RUN_VG_QUERY = 0x200000, // run the volume-group query
};
// The storage checks of new_c against the applied configuration old_c
// (NULL: none) selected by flags.  0, or -1 when a selected check failed
// (errno EINVAL after a refusal, else the failing step's).
int cf_verify_all_package_storage(cl* new_c, int flags, cl* old_c, cl_clogh* log);
// Volume groups and file systems: the per-node volume-group table of new_c
// rebuilt and, with CF_STORAGE_RUN_VG_QUERY, checked on the nodes; values
// shared by two packages that do not exclude each other; volume groups
// removed while a file system still lives on them; new file systems
// without their volume group.  0; 1 (EINVAL) when a check refused; -1 when
// the volume-group query failed (its errno).
int verify_all_package_vgs(cl* new_c, int flags, cl* old_c, cl_clogh* log);
// Disk groups (vxvm_dg) of the packages checked by $HMSBIN/hxgroupprobe on
// the packages' nodes, run without a shell.  The tool's exit status (0
// success), errno set to it; a disk-group name beginning with '-' is
// refused before anything runs (EINVAL).
int verify_all_package_dgs(cl* new_c, int flags, cl_clogh* log);
// The package's disk-group names that would read as options of the tool
// (beginning with '-'), each refused (logged, structured with zoption).
// 0, or -1 with EINVAL.
int cf_verify_dg_names(pkg* p, cl_clogh* log);
// The disk group a line of hxgroupprobe's output names: a line beginning
// "ERROR:" (case counts) or "WARNING:" (any case) that holds "Group"; the
// word after the one holding "Group", without a final '.'.  1 with the
// name in out (size bytes; a longer name is cut) and *is_error set for an
// ERROR: line, else 0.
int get_dg_name(const char* line, char* out, size_t size, int* is_error);
// A line of the tool's output counted as an error or warning of the package
// whose vxvm_dg list holds the disk group the line names (get_dg_name),
// recorded with structured output; nothing for any other line.
void get_pkg_name(cl* c, const char* line, cl_clogh* log);
// The volume-group query of the nodes (the discovery steps of mask 0xc00),
// as the storage checks call it: 0, or non-zero with errno.  The discovery
// pipeline's cf_find_config by default; tests install their own (null
// restores the default).
typedef int (*cf_vg_query_fn)(cl* c, int mask, int flags, cl_clogh* log);
void cf_set_vg_query(cf_vg_query_fn fn);

// Online changes of a cluster-file-system package (hm/cfs, hm/cfs_all)
// from old_p to new_p.  1 allowed, 0 refused (logged): while a node speaks
// a configuration-message version below 29, disk groups, mount points,
// checkpoints and snapshots may not be added, deleted or modified.
int cf_check_if_modular_cfs_online_changes_allowed(cl* c, pkg* old_p, pkg* new_p, cl_clogh* log);
// 1 refused (logged), 0 allowed: a deleted disk group or mount point that
// mount points, checkpoints or snapshots of this package or of packages
// depending on it still use, or a changed volume of a mount point, name
// or file system of a checkpoint, or option of a snapshot mount point.
int cf_modular_cfs_pkg_attrib_online_change_not_allowed(cl* c, pkg* old_p, pkg* new_p, cl_clogh* log);

// Site-controller (hm/sc) and MS SQL package rules: 0 valid, 1 invalid
// (every finding logged, structured with zoption).
int cf_validate_sc_parameters(cl* c, pkg* p, cl_clogh* log);
int cf_validate_sc_genres_dependency(cl* c, pkg* p, cl_clogh* log);
int cf_validate_write_intent_dependency_parameters(cl* c, pkg* p, cl_clogh* log);
int cf_validate_aoai_dependency_parameters(cl* c, pkg* p, cl_clogh* log);
int cf_validate_aoai_rolemon_generic_resource(cl* c, pkg* p, cl_clogh* log);
// 1 when a workload package of the site controller p is detached as a
// whole or on a node (each logged, Action category), else 0.
int cf_sc_workload_is_detached(cl* c, pkg* p, cl_clogh* log);

// The checks above as the package verification runs them (its hook
// cf_set_pkg_cross_checks, cf_verify.h).
struct cf_pkg_cross_checks;
const cf_pkg_cross_checks* cf_pkgconf_cross_checks(void);
