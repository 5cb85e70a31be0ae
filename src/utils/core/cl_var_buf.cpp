// Growable text buffer: see cl_var_buf.h for the contract and growth rule.
#include "utils/core/cl_var_buf.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "utils/core/cl_list.h"
#include "utils/core/hm_alloc.h"

namespace {

constexpr size_t SCRATCH_SIZE = 8192;
constexpr size_t GROWTH_STEP = 1024;

void clear(cl_var_buf *vb)
{
    vb->buf = nullptr;
    vb->size = 0;
    vb->ptr = nullptr;
}

// Stores len bytes of text and a terminating NUL.
int append_text(cl_var_buf *vb, const char *text, size_t len)
{
    // A piece of exactly the step's length needs one byte more than the
    // step, so the step covers the piece and its NUL whenever it is larger.
    size_t step = len + 1 > GROWTH_STEP ? len + 1 : GROWTH_STEP;
    if (vb->buf == nullptr) {
        char *block = static_cast<char *>(hm_malloc(step));
        if (block == nullptr) {
            errno = ENOMEM;
            return -1;
        }
        memset(block, 0, step);
        vb->buf = block;
        vb->size = step;
        vb->ptr = block;
    } else {
        size_t used = static_cast<size_t>(vb->ptr - vb->buf);
        if (len >= vb->size - used) {
            char *block = static_cast<char *>(hm_realloc(vb->buf, vb->size + step));
            if (block == nullptr) {
                cl_free_var_buf(vb);
                errno = ENOMEM;
                return -1;
            }
            vb->buf = block;
            vb->size += step;
            vb->ptr = block + used;
        }
    }
    memcpy(vb->ptr, text, len);
    vb->ptr += len;
    *vb->ptr = '\0';
    return 0;
}

} // namespace

int cl_init_var_buf(cl_var_buf *vb, const char *init)
{
    clear(vb);
    if (init == nullptr)
        return 0;
    size_t len = strlen(init);
    char *block = static_cast<char *>(hm_malloc(len + 1));
    if (block == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    memcpy(block, init, len + 1);
    vb->buf = block;
    vb->size = len + 1;
    vb->ptr = block + len;
    return 0;
}

int cl_append_to_var_buf(cl_var_buf *vb, const char *fmt, ...)
{
    char scratch[SCRATCH_SIZE];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(scratch, sizeof scratch, fmt, ap);
    va_end(ap);
    if (n < 0) {
        errno = EINVAL;
        return -1;
    }
    size_t len = static_cast<size_t>(n);
    if (len < SCRATCH_SIZE)
        return append_text(vb, scratch, len);

    // Longer than the scratch area: format again into a block of its size.
    char *big = static_cast<char *>(hm_malloc(len + 1));
    if (big == nullptr) {
        cl_free_var_buf(vb);
        errno = ENOMEM;
        return -1;
    }
    va_start(ap, fmt);
    vsnprintf(big, len + 1, fmt, ap);
    va_end(ap);
    int rc = append_text(vb, big, len);
    hm_free(big);
    return rc;
}

int cl_append_text_to_var_buf(cl_var_buf *vb, const char *text, size_t len)
{
    return append_text(vb, text, len);
}

char *cl_get_var_buf_str(const cl_var_buf *vb)
{
    return vb->buf;
}

size_t cl_get_var_buf_length(const cl_var_buf *vb)
{
    if (vb->buf == nullptr)
        return 0;
    return static_cast<size_t>(vb->ptr - vb->buf) + 1;
}

void cl_free_var_buf(cl_var_buf *vb)
{
    hm_free(vb->buf);
    clear(vb);
}

int cl_list2_serialize(cl_list2 *list, cl_var_buf *vb, cl_list2_serialize_fn fn, void *arg)
{
    int status = 0;
    for (cl_list2_element *e = cl_list2_first(list); e; e = cl_list2_next(e)) {
        int rc = 0;
        if (fn != nullptr)
            rc = fn(e->data, vb, arg);
        else if (e->data != nullptr)
            rc = cl_append_to_var_buf(vb, "%s", static_cast<const char *>(e->data));
        if (rc != 0)
            status = rc;
    }
    return status;
}
