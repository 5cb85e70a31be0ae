// Command error and warning lists (see cf_cmd_errors.h).
#include "utils/core/cf_cmd_errors.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "utils/core/hm_alloc.h"

int zoption = 0;
cl_list2 *misc_cmd_err_list = nullptr;
cl_list2 *misc_cmd_warn_list = nullptr;

namespace {

cl_list2_element *append_record(cl_list2 **list, const char *text)
{
    if (*list == nullptr)
        *list = cl_list2_create();
    char *copy = hm_strdup(text ? text : "");
    replace_newline_char(copy);
    return cl_list2_element_create(*list, copy); // appended to the list
}

constexpr size_t RECORD_TEXT_MAX = 4095;

void append_formatted(cl_list2 **list, const char *fmt, va_list ap)
{
    char text[RECORD_TEXT_MAX + 1];
    vsnprintf(text, sizeof text, fmt, ap);
    append_record(list, text);
}

void free_record(void *data)
{
    hm_free(data);
}

} // namespace

size_t replace_newline_char(char *text)
{
    size_t n = 0;
    for (; text[n] != '\0'; n++)
        if (text[n] == '\n')
            text[n] = '+';
    return n;
}

cl_list2_element *cf_populate_cmd_misc_error(const char *text)
{
    return append_record(&misc_cmd_err_list, text);
}

cl_list2_element *cf_populate_cmd_misc_warning(const char *text)
{
    return append_record(&misc_cmd_warn_list, text);
}

void cf_cmd_misc_errorf(const char *fmt, ...)
{
    if (!zoption)
        return;
    va_list ap;
    va_start(ap, fmt);
    append_formatted(&misc_cmd_err_list, fmt, ap);
    va_end(ap);
}

void cf_cmd_misc_warningf(const char *fmt, ...)
{
    if (!zoption)
        return;
    va_list ap;
    va_start(ap, fmt);
    append_formatted(&misc_cmd_warn_list, fmt, ap);
    va_end(ap);
}

void cf_clear_cmd_misc_lists(void)
{
    if (misc_cmd_err_list != nullptr)
        cl_list2_delete_deep(&misc_cmd_err_list, free_record);
    if (misc_cmd_warn_list != nullptr)
        cl_list2_delete_deep(&misc_cmd_warn_list, free_record);
}

void cf_reset_structured_output_for_test(void)
{
    zoption = 0;
    cf_clear_cmd_misc_lists();
}
