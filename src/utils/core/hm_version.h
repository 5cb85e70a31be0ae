// Release versions: texts of the form A.MM.mm.pp (a letter and up to three
// numbers) that nodes report, compared to enable, refuse or adapt features
// according to the oldest release in the cluster. The empty text (or NULL)
// means the release is not known.
//
// Limits: a version text with its NUL must be shorter than 40 bytes, and at
// most three levels are compared; anything else is an assertion failure,
// so a version received from a peer is checked with version_is_valid first.
#pragma once

#include <stddef.h>

#define MAX_VERSION_LENGTH 40
#define HM_VERSION_LEVELS 3
#define HM_RELEASE_VERSION "A.12.20.00"

#ifdef __cplusplus
extern "C" {
#endif

// Compares the first num_levels levels: the sign orders a against b (an
// unknown release is below any known one; different letters compare by
// letter whatever the numbers).
int version_ncompare(const char *a, const char *b, int num_levels);
int version_compare(const char *a, const char *b);
// The text after the first '.' as a number (A.12.20.00 gives 12.2); 0 when
// there is no '.' followed by a number.
float version_to_float(const char *text);
// New text "A.%2.2f"; freed with version_free.
char *version_from_float(float v);
// Copies source (NULL: the empty text) into a MAX_VERSION_LENGTH buffer.
void version_copy(char *destination, const char *source);
char *version_clone(const char *text);
void version_free(char *text);
void version_clear(char *buffer);
// strlen + 1.
size_t version_size(const char *text);
// 1 when present and not empty.
int version_initialized(const char *text);
// 1 when text (at most len bytes read) is a NUL-terminated version text
// that fits MAX_VERSION_LENGTH; for checking versions from outside.
int version_is_valid(const char *text, size_t len);

#ifdef __cplusplus
}
#endif
