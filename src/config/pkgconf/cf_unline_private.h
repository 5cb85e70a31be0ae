// Inside the line-format reader: the reading context and the reporting and
// copying helpers its handlers share.  Not for use outside clfile/.
//
// Keys and names that come from the text are stored in yo maps with
// yo_map_set and yo_list_append only, never as a yo path: a path element
// may not hold '.', ' ' and the like, and a bad path is fatal.
#pragma once

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "config/model/cf_cluster.h"
#include "config/model/cf_pkg.h"
#include "config/clfile/cf_clfile.h"
#include "utils/core/cl_lexer.h"
#include "utils/core/yo.h"

struct cl_list2;

namespace cfu {

struct context {
  cl* c = nullptr;
  cf_node* node = nullptr;
  cf_net* net = nullptr;
  pkg* p = nullptr;
  cf_acp* acp = nullptr;
  cl_clogh* log = nullptr;
  int result = 0;
  int last_errno = 0;  // the code of the last fault reported
  yo* attrs = nullptr;          // the map attribute texts go into
  yo* exclude = nullptr;        // root-disk-monitor exclusions of this reading
  cl_list2* modules = nullptr;  // of the package being read
  cl_list2* attr_list = nullptr;
};

// ---- reports (External error, level 0, module CNF) -------------------------
// Marks a fault: result -1, the code kept for errno at the end.
void fail(context& x, int code);
// "Unable to process %s information\n"; EINVAL.
void unable(context& x, const char* desc);
// "Invalid %s name %s at line %d\n" for the object; EINVAL.
void invalid_object(context& x, const char* desc, cl_lines_object* o);
// "Invalid %s %s %s at line %d\n" for the property; EINVAL.
void invalid_property(context& x, const char* desc, cl_line_property* p);
// "Skipped %s %s %s at line %d\n"; no fault.
void skipped_property(context& x, const char* desc, cl_line_property* p);
// "%s %s is too large at line %d\n"; ENOSPC.
void too_large(context& x, const char* desc, cl_line_property* p);

// The object's name into a field of size bytes (NUL-terminated, cut);
// a name that does not fit is reported.  false when it did not fit.
bool set_from_object_name(context& x, const char* desc, cl_lines_object* o, char* field, size_t size);
// The property's value into a field of size bytes, the same way with the
// too-large report.
bool set_from_property_value(context& x, const char* desc, cl_line_property* p, char* field, size_t size);
// A "name" property must equal the object's name.
void check_name(context& x, const char* desc, cl_lines_object* o, cl_line_property* p);

// ---- values ------------------------------------------------------------------
// A decimal text as strtoul reads it, low 32 bits; 0 without digits.
uint32_t a_to_ubit32(const char* text);
inline uint32_t a_to_n_ubit32(const char* text);
int a_to_int(const char* text);
// The table's value for text (ignoring case); an unknown text is reported
// invalid and gives 0.
int table_value(context& x, const cf_value_text* table, const char* desc, cl_line_property* p);
// A floating-point text; false (and reported invalid) when it is not a
// finite number from 0 up.
bool seconds_from_micros(context& x, const char* desc, cl_line_property* p, double* seconds);

// ---- yo maps filled from the text -----------------------------------------
void map_text(yo* map, const char* key, const char* value);
// The list under key, made when missing (or when key holds something else).
yo* map_list(yo* map, const char* key);
// A new map at the end of the list under key.
yo* map_list_new_entry(yo* map, const char* key);
void map_list_append_text(yo* map, const char* key, const char* value);

const char* value(cl_line_property* p);
const char* key(cl_line_property* p);

// Each child of kind type (or every child for a null type), in order.
template <class Fn>
void each_child(cl_lines_object* o, const char* type, Fn fn) {
  for (cl_lines_object* ch = cl_lines_object_first_object(o); ch != nullptr; ch = cl_lines_object_next_object(ch)) {
    const char* t = cl_lines_object_type(ch);
    if (type == nullptr || (t != nullptr && std::string(t) == type)) fn(ch);
  }
}
template <class Fn>
void each_property(cl_lines_object* o, Fn fn) {
  for (cl_line_property* p = cl_lines_object_first_property(o); p != nullptr; p = cl_line_property_next_property(p))
    fn(p);
}

// The node an object names, or null after the invalid-object report.
cf_node* named_node(context& x, const char* desc, cl_lines_object* o);

// A weight (default weight, package weight) appended to list: the object's
// name and its "value" line.
cf_weight* read_weight(context& x, cl_lines_object* o, const char* desc, cl_list& list);

// ---- handlers --------------------------------------------------------------
void unline_acp(context& x, cl_lines_object* o);
void unline_node(context& x, cl_lines_object* o);
void unline_package(context& x, cl_lines_object* o);
void set_package_dependee_ids(context& x);

inline uint32_t a_to_n_ubit32(const char* text) { return htonl(a_to_ubit32(text)); }

}  // namespace cfu
