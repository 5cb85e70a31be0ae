// Inside the package configuration folder: the reporting helpers the
// module readers and the value checks share.  Not for use outside pkgconf/.
#pragma once

struct cl_clogh;

// Logs the formatted text (External error, level 0, module CNF).  Text read
// from a file is always an argument, never the format.
void cf_adf_log(cl_clogh* log, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Counts one reported error in rest_api_flag and, while zoption is set and
// a package is being read, appends the formatted text to rest_api_pkg's
// error list as a package error of type 1, subtype 1.
void cf_adf_zerror(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Both with one text: cf_adf_error, declared in cf_pkgconf.h.

#include <string>

struct cl;

// A module file resolved and checked: its path (the version all nodes have
// when a cluster was given), module name, version, and, when asked for, the
// descriptor the checks ran on, open for reading.
struct adf_file {
  std::string path;
  std::string name;
  int version = -1;
  int fd = -1;
};

// Resolves full (a module's path below $HMCONF/modules, with or without a
// version) and checks the file through one descriptor: opened beside its
// checked directory without following a link, then fstat for size, mode
// and owner.  0 with *out filled (out->fd open when keep_fd, else closed);
// -1 after a message (log only).
int adf_resolve(const char* full, cl* c, bool keep_fd, adf_file* out, cl_clogh* log);

struct adf_module;
struct cl_list2;
// Enters the module of a resolved file in the list (the rules of
// cf_module_from_full_name); *is_new set when its file is to be read.
adf_module* adf_enter_module(cl_list2* modules, const adf_file& f, int* is_new);

// cf_pkg_has_module: config/model/cf_pkg_modules.h.
#include "config/model/cf_pkg_modules.h"

struct config_value;
// The template's and the upgrade's edits of a value tree: the module_name
// values replaced by those of modules (cf_build_module_value_list without
// scripts); the operation sequence (taken over, *sequence cleared) put in
// place of the tree's operation_sequence values, or, when the tree has
// none (or there is no tree), made the values of the attribute
// operation_sequence of attrs.
void cf_template_replace_module_values(config_value* root, cl_list2* modules, cl_clogh* log);
void cf_template_set_sequence(config_value* root, cl_list2* attrs, cl_list2** sequence);

#include <vector>

#include "utils/core/cl_list.h"

// The data of a list's elements, in order (none for a null list).
template <class T>
std::vector<T*> cf_items(cl_list2* list) {
  std::vector<T*> v;
  for (cl_list2_element* e = list != nullptr ? cl_list2_first(list) : nullptr; e != nullptr; e = cl_list2_next(e))
    v.push_back(static_cast<T*>(e->data));
  return v;
}

// Hands fn the values (config_value) of a list in order until it returns
// non-zero: that result, or 0 (also for a null list).
template <class F>
int cf_each_value_until(cl_list2* list, F fn) {
  for (cl_list2_element* e = list != nullptr ? cl_list2_first(list) : nullptr; e != nullptr; e = cl_list2_next(e))
    if (int rc = fn(static_cast<config_value*>(e->data)); rc != 0) return rc;
  return 0;
}
// The same over a value's children (a list of groups, each a list of
// values), group by group.
template <class F>
int cf_each_child_until(cl_list2* children, F fn) {
  for (cl_list2_element* g = cl_list2_first(children); g != nullptr; g = cl_list2_next(g))
    if (int rc = cf_each_value_until(static_cast<cl_list2*>(g->data), fn); rc != 0) return rc;
  return 0;
}

struct yo;
// The text under key of a map, or null (no map, no such entry, not a text).
const char* cf_yo_str(yo* map, const char* key);
// The elements of a list (none for anything else), copied out first so
// that callers may delete.
std::vector<yo*> cf_yo_list(yo* list);
// A value that is a list or a single object: the list's elements, or the
// object itself; none for null.
std::vector<yo*> cf_yo_items(yo* y);
// The texts among cf_yo_items(y), in order.
std::vector<const char*> cf_yo_texts(yo* y);
// 1 for a package record of the modular style.
bool cf_pkg_is_modular(const pkg* p);
struct cf_node;
// The nodes a package's checks ask: for a package on all nodes every node
// that is not expired, else the package's nodes in their order, expired
// ones only for a package of the legacy style.
std::vector<cf_node*> cf_pkg_check_nodes(cl* c, pkg* p);

#include <sys/types.h>
// Starts argv[0] with the argument vector argv (fork and exec, no shell):
// standard input on /dev/null, standard output into a pipe.  0 with *pid
// and *out (the pipe's reading end, which the caller reads, closes, and
// then reaps *pid); otherwise the errno of the step that failed (the
// pipe, the fork or the exec), with nothing left open or running.
int cf_start_program(char* const argv[], pid_t* pid, int* out);
