// Walking the intrusive element lists of the configuration records.
//
// Every element begins with a cl_list_node, so a node pointer converts to
// the element that holds it.  cf_each<T>(list) gives a range for range-for;
// cf_find<T>(list, pred) returns the first element accepted by pred, or null.
// The next element is read after the body runs, so a body must not free the
// element it is given.  cf_append<T>(list) adds a zero-filled T at the tail.
#pragma once

#include "utils/core/cl_list.h"

template <class T>
struct cf_range {
  struct iter {
    cl_list_node* n;
    T* operator*() const { return reinterpret_cast<T*>(n); }
    iter& operator++() {
      n = n->next;
      return *this;
    }
    bool operator!=(const iter& o) const { return n != o.n; }
  };
  cl_list_node* first;
  iter begin() const { return {first}; }
  iter end() const { return {nullptr}; }
};

template <class T>
cf_range<T> cf_each(const cl_list& l) {
  return {l.first};
}

template <class T, class Pred>
T* cf_find(const cl_list& l, Pred pred) {
  for (T* e : cf_each<T>(l))
    if (pred(e)) return e;
  return nullptr;
}

template <class T>
T* cf_append(cl_list& l) {
  return static_cast<T*>(cl_list_add(&l, sizeof(T)));
}
