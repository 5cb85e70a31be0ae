// Reads the input as line-format text into a cluster record, with the
// shipped modules in a temporary $HMCONF so that module_name objects read
// real module files; a record that is accepted is written back as a
// cluster view.  Whatever the text says (any key, any name, any path), the
// reader must report and go on, never crash, leak or stop the process, and
// a refused text must leave no record behind.
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/model/cf_cluster.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/clfile/cf_clfile.h"
#include "config/pkgconf/cf_unline.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_var_buf.h"
#include "fuzz/config/module_world.h"
#include "utils/core/platform_vars.h"

namespace fs = std::filesystem;

namespace {

std::string g_root;

void set_up() {
  g_root = hmworld::module_world("cf_lines_fuzz");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (set_up(), true);
  (void)ready;
  std::string text(reinterpret_cast<const char*>(data), size);
  cl* sentinel = reinterpret_cast<cl*>(&ready);
  cl* c = sentinel;
  int before = cls.count;
  int rc = cf_lines_to_cl(text.c_str(), nullptr, &c, nullptr);
  if (rc == 0) {
    if (c == nullptr || c == sentinel) __builtin_trap();
    cl_var_buf out;
    cl_init_var_buf(&out, nullptr);
    cf_cl_to_lines(c, CF_LINES_STATUS, &out);
    cl_free_var_buf(&out);
    cf_destroy_cluster(&c);
  } else if (rc != -1 || (c != nullptr && c != sentinel)) {
    __builtin_trap();
  }
  if (cls.count != before) __builtin_trap();
  cf_clear_cmd_misc_lists();
  return 0;
}
