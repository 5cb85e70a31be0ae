// Confinement of a path that a remote request names: a serving daemon only
// touches files under its allowed root (the node's $HMCONF, or a root it
// was given). The path is already expanded; it must be absolute and hold
// no "." or ".." component, and what it resolves to (symbolic links
// followed) must lie under the root.
//
// Callers: the file requests of the configuration daemon (and its harness
// stand-in). The check runs before the file is touched; a path changed on
// the node between the check and the use (a link swapped by a local user)
// is not covered.
#pragma once

#include <cstddef>

// Resolves path against root. keep_last 1: the last component is not
// followed (a file write replaces a link there instead of writing through
// it). Components that do not exist yet are kept as written below their
// deepest existing ancestor. 0 with the resolved path in out (size bytes);
// -1 with EACCES (relative, "."/".." component, or outside the root),
// ENOENT (the root does not resolve), ENAMETOOLONG, EINVAL (NULL argument).
int cf_file_path_confined(const char *path, const char *root, int keep_last, char *out,
                          size_t size);
