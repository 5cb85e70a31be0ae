// Every token reader of the configuration text lexer on every line of the
// input, walked to the line's end the way the module and package readers
// walk it, and the triple-quoted block reader from each line over the rest
// of the input: whatever the bytes, each call must stay inside the line and
// its destination, never crash, leak or stop the process.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/pkgconf/cf_pkgconf.h"

namespace {

typedef int (*token_fn)(const char*, char*, int*, int);

// Calls fn along the line while it takes something and moves forward.
void walk(token_fn fn, const char* line, size_t n, int len) {
  static char dest[CF_TEXT_TOKEN_MAX];
  int pos = 0;
  for (int guard = 0; guard < 8192; guard++) {
    int before = pos;
    int rc = fn(line, dest, &pos, len);
    if (pos < before || static_cast<size_t>(pos) > n) __builtin_trap();
    if (rc > 0 && strlen(dest) >= static_cast<size_t>(len)) __builtin_trap();
    if (rc <= 0 || pos == before) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (f == nullptr) return 0;
  const token_fn fns[] = {cf_get_token, cf_get_key, cf_get_string, cf_get_string_line, cf_get_legal_value};
  cl_var_buf line;
  cl_init_var_buf(&line, nullptr);
  cl_var_buf block;
  cl_init_var_buf(&block, nullptr);
  int line_no = 0;
  for (int lines = 0; lines < 4096 && !feof(f); lines++) {
    if (cf_file_get_line(f, &line, 0) != 0) break;
    const char* text = cl_get_var_buf_str(&line);
    if (text == nullptr) break;
    size_t n = strlen(text);
    for (token_fn fn : fns) {
      walk(fn, text, n, CF_TEXT_TOKEN_MAX);
      walk(fn, text, n, 8);  // a small destination reaches every limit
    }
    // A key, then an index where the key stopped.
    char dest[CF_TEXT_TOKEN_MAX];
    int pos = 0;
    if (cf_get_key(text, dest, &pos, sizeof dest) >= 0) cf_get_index(text, dest, &pos, sizeof dest);
    // A block opening on this line takes the lines after it.
    std::string copy(text);
    int before = line_no;
    if (cf_get_triple_quote_content(&block, f, &line_no, copy.c_str(), 0, (lines & 1) ? "# " : nullptr) == 0 &&
        cl_get_var_buf_str(&block) == nullptr)
      __builtin_trap();
    if (line_no < before) __builtin_trap();
  }
  cl_free_var_buf(&block);
  cl_free_var_buf(&line);
  fclose(f);
  return 0;
}
