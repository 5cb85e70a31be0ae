// Helpers for the loader tests: configuration objects with a path and a
// value, stored values encoded from records, and a fixture holding one
// cluster record (destroyed after the test) and a log capture.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <stddef.h>

#include "cdb/cdb_object.h"
#include "config/model/cf_cluster.h"
#include "utils/core/cl_list.h"
#include "utils/support/log_capture.h"

namespace fx {

inline cl_config_object* object(const std::string& path, const void* value, size_t size) {
  cl_config_object* o = cl_config_allocate_object();
  cl_config_set_name(o, path.c_str());
  if (size > 0) cl_config_set_value(o, value, static_cast<int>(size));
  return o;
}

inline cl_config_object* text_object(const std::string& path, const std::string& text) {
  return object(path, text.c_str(), text.size() + 1);
}

// The stored bytes of rec, cut to keep bytes.
template <class T>
std::vector<unsigned char> bytes(const T& rec, void (*enc)(const T*, void*), size_t keep = sizeof(T)) {
  std::vector<unsigned char> b(sizeof(T));
  enc(&rec, b.data());
  b.resize(keep);
  return b;
}

struct LoaderBase : ::testing::Test {
  cl* c = static_cast<cl*>(cl_list_add(&cls, sizeof(cl)));
  hmtest::LogCapture log;
  ~LoaderBase() override { cf_destroy_cluster(&c); }
};

}  // namespace fx
