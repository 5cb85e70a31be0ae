// Growable text buffer filled with printf-style appends.
//
// The yo writer, the bit-mask text form, the line-format output and many
// reports build their texts here. A buffer is a plain record owned by the
// caller (usually on the stack): set it up with cl_init_var_buf, release it
// with cl_free_var_buf. One thread at a time.
//
// Growth: the first append allocates 1024 bytes (or the piece's length + 1
// when that is larger); later appends that do not fit grow the block by the
// same step. Each piece is formatted through an 8 KiB scratch area; a longer
// piece is formatted a second time into a block of its own size.
#pragma once

#include <stddef.h>

struct cl_list2;

typedef struct cl_var_buf {
    char *buf;   // allocated block, NULL while nothing is stored
    size_t size; // allocated bytes
    char *ptr;   // write position: the terminating NUL of the text
} cl_var_buf;

// Clears the buffer; with an initial text stores a copy of it (allocated
// size = its length + 1). 0, or -1 with errno ENOMEM (buffer left empty).
int cl_init_var_buf(cl_var_buf *vb, const char *init);

// Appends the printf-formatted text. 0, or -1 with errno ENOMEM; after a
// failure the buffer holds no text.
int cl_append_to_var_buf(cl_var_buf *vb, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

// Appends len bytes of text as they are (no formatting, no 8 KiB step), for
// texts built elsewhere. 0, or -1 with errno ENOMEM as above.
int cl_append_text_to_var_buf(cl_var_buf *vb, const char *text, size_t len);

// The text (owned by the buffer), or NULL while nothing has been stored.
char *cl_get_var_buf_str(const cl_var_buf *vb);

// The text's length plus its NUL, or 0 while nothing has been stored.
size_t cl_get_var_buf_length(const cl_var_buf *vb);

// Frees the text and clears the buffer; it is then empty and reusable.
void cl_free_var_buf(cl_var_buf *vb);

// Appends the elements of a list in order. With fn, fn(data, vb, arg)
// appends one element and returns a status; without, each element's data
// is a NUL-terminated text appended as it is (elements without data add
// nothing). Returns the last non-zero status met, else 0.
typedef int (*cl_list2_serialize_fn)(void *data, cl_var_buf *vb, void *arg);
int cl_list2_serialize(struct cl_list2 *list, cl_var_buf *vb,
                       cl_list2_serialize_fn fn, void *arg);
