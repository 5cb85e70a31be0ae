// Text form of yo trees: an indented outline (a small YAML subset) that
// carries daemon messages, role-based socket requests and replies, detach
// files and configuration values across processes and restarts.
//
//     --- v1
//     name: pkg1
//     nodes:
//       - node1
//       - node2
//     opts:
//       - a: 1
//         b: 2
//
// A string is quoted ("...", a backslash before each inner '"') when it is
// empty, does not begin with a letter or digit, has one of - # : , ? before
// whitespace or at its end, or holds a newline. An empty list is written
// [] and an empty map {} (unquoted; a string "[]" is always quoted).
//
// The writer refuses (NULL, errno EINVAL) a tree it cannot write so that it
// reads back the same: a map name that is empty, holds a newline or ": ",
// ends with ':', begins with a space, '#' or "- ", or holds '/' or begins
// with '"' without being a quoted name ("a/b" with its quotes, no other
// '"', no backslash before the closing quote); a quoted string that ends
// with a backslash. So no name or value can
// inject entries. The reader never stops the process: malformed text gives
// NULL with errno EINVAL and a log line.
#pragma once

#include <stddef.h>

#include "utils/core/yo.h"

struct cl_clogh;

// New text (freed with hm_free) with *len = its length plus the NUL; NULL
// with errno EINVAL for a tree that cannot be written (see above).
char *yo_serialize(const yo *node, size_t *len);

// New tree read from a NUL-terminated text (len is not used); NULL with
// errno EINVAL when the text is malformed (logged).
yo *yo_unserialize(const char *text, size_t len);

// The yo map of a request body as a peer sent it: len bytes holding one
// text whose only NUL is its last byte. NULL when the body is not such a
// text, does not parse or is not a map.
yo *yo_map_from_body(const void *body, size_t len);

// Removes the quoting of a token in place: a token beginning with '"' loses
// that quote and its last character, and each backslash before a '"'.
// Returns token.
char *yo_unescape_token(char *token);

// Logs the whole text of the node as one message ("%s").
void yo_log(struct cl_clogh *h, int category, int level, int module, const yo *node);

// Writes the text of node to path (platform variables expanded): a
// temporary file of mode 0600 beside it, written, synced and renamed over
// the target. 0, or -1 with errno (logged) when the path does not expand,
// the tree cannot be written, or any file step fails; the old file is then
// kept.
int yo_write_to_file(const char *path, const yo *node);

// Reads the tree of a file written by yo_write_to_file. 0 with *node set
// to the new tree; 0 with *node untouched when the file does not exist;
// -1 with errno (logged) when it exists but cannot be opened, sized, read
// whole or parsed (EINVAL), so that the caller keeps the file and knows
// that something it manages was not read back.
int yo_read_file(const char *path, yo **node);
