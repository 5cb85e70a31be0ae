// Match functions for cl_list2 searches over configuration names.
#pragma once

#include <stddef.h>

// 1 when text equals key ignoring case, else 0 (also for a null argument).
// Both are const char * passed as void * (cl_list2_match_fn).
int match_ignore_case(void *text, void *key);

// Copies the attribute name after the last '/' of a qualified attribute
// name ("module/attr" -> "attr"; a name without '/' whole) into buf of
// size bytes, cut to fit and always terminated. 0, or -1 EINVAL for a
// missing argument or size 0.
int cf_strip_attr_qualifier(const char *qualified, char *buf, size_t size);

// 1 when the qualified attribute name without its module qualifier equals
// key ignoring case, else 0 (also for a null argument). Names of any
// length are compared whole.
int match_strip_ignore_case(void *qualified, void *key);
