// Lexes arbitrary bytes as line-format text, builds the object tree, and
// checks that the lines written back lex to the same lines.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "utils/core/cl_lexer.h"
#include "utils/core/cl_var_buf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    cl_lines *lines = cl_lines_create(text.c_str(), nullptr, nullptr);
    if (lines == nullptr)
        return 0;
    cl_lines_object *root = cl_lines_object_create(lines, nullptr);
    cl_list2 *all = cl_lines_object_find_objects(root, nullptr, nullptr);
    cl_list2_delete(&all);
    cl_lines_object_delete(&root);

    cl_var_buf vb;
    cl_init_var_buf(&vb, nullptr);
    if (cl_lines_to_string(lines, &vb) != 0)
        abort();
    const char *again_text = cl_get_var_buf_str(&vb) ? cl_get_var_buf_str(&vb) : "";
    cl_lines *again = cl_lines_create(again_text, nullptr, nullptr);
    if (again == nullptr || cl_lines_count(again) != cl_lines_count(lines))
        abort();
    for (cl_line *a = cl_lines_first_line(lines), *b = cl_lines_first_line(again); a && b;
         a = cl_lines_next_line(a), b = cl_lines_next_line(b))
        if (strcmp(cl_line_name(a), cl_line_name(b)) != 0 || strcmp(cl_line_value(a), cl_line_value(b)) != 0)
            abort();
    cl_lines_delete(&again);
    cl_free_var_buf(&vb);
    cl_lines_delete(&lines);
    return 0;
}
