// Match functions for cl_list2 searches over configuration names.
#pragma once

// 1 when text equals key ignoring case, else 0 (also for a null argument).
// Both are const char * passed as void * (cl_list2_match_fn).
int match_ignore_case(void *text, void *key);
