// Shared pieces of the module-model tests: walking a cl_list2 as a vector,
// building values and lists of them, and a fixture that captures the log and gives the readers a package to
// record structured errors in, with the parse globals and structured output
// reset around each test.
#pragma once

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_errors.h"
#include "config/model/cf_pkg.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "utils/core/cl_list.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/cl_log_modules.h"
#include "utils/support/log_capture.h"

namespace hmtest {

// The data of a list's elements, in order.
template <class T>
std::vector<T*> items(cl_list2* list) {
  std::vector<T*> v;
  for (cl_list2_element* e = list ? cl_list2_first(list) : nullptr; e != nullptr; e = cl_list2_next(e))
    v.push_back(static_cast<T*>(e->data));
  return v;
}

// A value name = text, owned by the caller (or by the list it is put in).
inline config_value* value(const char* name, const char* text) {
  config_value* v = cf_create_config_value();
  v->name = hm_strdup(name);
  v->value = hm_strdup(text);
  return v;
}

// A list of values, owned by the caller.
inline cl_list2* group(std::initializer_list<config_value*> values) {
  cl_list2* g = cl_list2_create();
  for (config_value* v : values) cl_list2_element_create(g, v);
  return g;
}

struct AdfFixture : ::testing::Test {
  LogCapture log;
  pkg p;  // rest_api_pkg while the test runs
  AdfFixture() {
    cf_reset_parse_globals_for_test();
    cf_reset_structured_output_for_test();
    memset(static_cast<void*>(&p), 0, sizeof p);
    cl_list_init(&p.lists[CF_PKG_ERRORS]);
    rest_api_pkg = &p;
  }
  ~AdfFixture() override {
    cl_list_delete_deep(&p.lists[CF_PKG_ERRORS]);
    cf_reset_parse_globals_for_test();
    cf_reset_structured_output_for_test();
  }
  // What the configuration library logged as errors (module CNF).
  std::string logged() const {
    std::string s;
    for (auto& l : log.lines())
      if (l.module == CL_MOD_CNF && l.category == CL_LOG_EXTERNAL_ERROR) s += l.text;
    return s;
  }
  // The texts of the structured package errors recorded.
  std::vector<std::string> zrecords() const {
    std::vector<std::string> v;
    for (auto* e = reinterpret_cast<err_warn_entry*>(p.lists[CF_PKG_ERRORS].first); e != nullptr;
         e = reinterpret_cast<err_warn_entry*>(e->link.next))
      v.emplace_back(e->text);
    return v;
  }
};

}  // namespace hmtest
