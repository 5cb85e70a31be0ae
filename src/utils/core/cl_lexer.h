// Generic lexer of the line output format: one entry a line, a name, '='
// and a value, where the name is a path of typed pieces separated by '|'
// ("node:alpha|interface:eth0|status"). It splits a text or a file into
// lines, each name into pieces (type before the first ':', name after), and
// builds a tree of typed, named objects whose last piece becomes a property
// holding the value. The vocabulary (which names exist, what values mean)
// belongs to the line-format reader above this.
//
// Line numbers count entries: the first entry is 1; comment lines ('#' at
// the start of an entry) and empty lines are skipped and not counted. An
// entry without '=' before its newline fails the whole lex (logged with its
// number); an entry not ended by a newline at the end of the text is
// dropped. Everything returned belongs to the list or tree; the caller frees
// those with cl_lines_delete and cl_lines_object_delete.
#pragma once

#include "utils/core/cl_list.h"

struct cl_clogh;
struct cl_var_buf;

typedef cl_list2 cl_lines; // of cl_line, in text order

typedef struct cl_line_piece {
    char *type; // NULL when the piece has no ':'
    char *name;
} cl_line_piece;

typedef struct cl_line {
    char *name;
    char *value;
    int number;
    cl_list2 *pieces; // of cl_line_piece, in order
    cl_list2_element *element;
} cl_line;

typedef struct cl_line_property {
    char *name;
    char *value;
    int number;
    cl_list2_element *element;
} cl_line_property;

typedef struct cl_lines_object {
    char *type; // NULL for a piece without type; "" for the root
    char *name; // "" for the root
    int number;
    cl_list2 *children;   // of cl_lines_object, in creation order
    cl_list2 *properties; // of cl_line_property, in creation order
    cl_list2_element *element;
} cl_lines_object;

// The entries of text (when given) and then of the file at path (when
// given; its numbers start at 1 again). NULL when either fails to lex
// (logged on h), or the file cannot be opened, sized or read whole. With
// neither, an empty list.
cl_lines *cl_lines_create(const char *text, const char *path, struct cl_clogh *h);
// Frees every line and the list; *lines becomes NULL. Accepts NULL.
void cl_lines_delete(cl_lines **lines);

cl_line *cl_lines_first_line(cl_lines *lines);
cl_line *cl_lines_next_line(cl_line *line);
int cl_lines_count(cl_lines *lines);
const char *cl_line_name(const cl_line *line);
const char *cl_line_value(const cl_line *line);
int cl_line_number(const cl_line *line);
cl_list2 *cl_line_name_pieces(cl_line *line);
// Appends "%s=%s\n" (name, value); the append's status.
int cl_line_to_string(const cl_line *line, struct cl_var_buf *vb);
// Every line in order; the first non-zero status, else 0.
int cl_lines_to_string(cl_lines *lines, struct cl_var_buf *vb);

// The root object (empty type and name) of the tree built from the lines.
cl_lines_object *cl_lines_object_create(cl_lines *lines, struct cl_clogh *h);
// Frees the tree; *root becomes NULL. Accepts NULL.
void cl_lines_object_delete(cl_lines_object **root);
// The first child whose type (when type is given; the child must have one)
// and name (when given) are equal; NULL when none.
cl_lines_object *cl_lines_object_find_object(cl_lines_object *obj, const char *type,
                                             const char *name, struct cl_clogh *h);
// A new list (freed with cl_list2_delete, not the objects) of every child
// of that type, or of all children for a NULL type, in order.
cl_list2 *cl_lines_object_find_objects(cl_lines_object *obj, const char *type,
                                       struct cl_clogh *h);
cl_lines_object *cl_lines_object_first_object(cl_lines_object *obj);
cl_lines_object *cl_lines_object_next_object(cl_lines_object *obj);
const char *cl_lines_object_type(const cl_lines_object *obj);
const char *cl_lines_object_name(const cl_lines_object *obj);
int cl_lines_object_line_number(const cl_lines_object *obj);
// The first property of that name, or NULL; its value, or NULL.
cl_line_property *cl_lines_object_find_property(cl_lines_object *obj, const char *name);
const char *cl_lines_object_find_property_value(cl_lines_object *obj, const char *name);
cl_line_property *cl_lines_object_first_property(cl_lines_object *obj);
cl_line_property *cl_line_property_next_property(cl_line_property *prop);
const char *cl_line_property_name(const cl_line_property *prop);
const char *cl_line_property_value(const cl_line_property *prop);
int cl_line_property_line_number(const cl_line_property *prop);
