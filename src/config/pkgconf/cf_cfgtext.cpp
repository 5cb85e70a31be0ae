// The configuration text lexer: one file line of any length into a growable
// buffer, and the token readers the module definition parser, the legal-value
// checks and the package file reader stand on.  Each token reader works on
// one line held in memory and an index the caller keeps; it advances the
// index past what it took and leaves it alone on failure.
//
// Character classes are those of the C locale, computed here rather than
// through <ctype.h> so that bytes above 127 (0xFF included) are ordinary
// non-printable characters whatever the process locale is.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "config/pkgconf/cf_pkgconf.h"
#include "config/pkgconf/cf_pkgconf_private.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"

namespace {

inline bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// Printable and not a blank: what ends the leading skip.
inline bool is_graph(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f;
}

// Skips white space and non-printable characters from i.
inline int skip_lead(const char* line, int i) {
  while (line[i] != '\0' && !is_graph(line[i])) i++;
  return i;
}

void store(char* dest, int len, const char* from, int n) {
  if (n > len - 1) n = len - 1;
  memcpy(dest, from, static_cast<size_t>(n));
  dest[n] = '\0';
}

// The rest of the line after the leading skip, without trailing white
// space: its start in *from and its length, or -1 when it does not fit in
// len - 1 characters; *end is the newline or the end of the text.
int rest_of_line(const char* line, int pos, int len, int* from, int* end) {
  int i = skip_lead(line, pos);
  int start = i;
  int limit = start + (len - 1);
  while (line[i] != '\0' && line[i] != '\n' && i < limit) i++;
  int copied_end = i;
  while (line[i] != '\0' && line[i] != '\n' && is_space(line[i])) i++;
  if (line[i] != '\0' && line[i] != '\n') return -1;
  while (copied_end > start && is_space(line[copied_end - 1])) copied_end--;
  *from = start;
  *end = i;
  return copied_end - start;
}

}  // namespace

int cf_get_token(const char* line, char* dest, int* pos, int len) {
  int i = skip_lead(line, *pos);
  int n = 0;
  while (line[i] != '\0' && !is_space(line[i]) && n < len - 1) {
    dest[n++] = line[i++];
  }
  if (line[i] != '\0' && !is_space(line[i])) return -1;
  dest[n] = '\0';
  *pos = i;
  return n;
}

int cf_get_key(const char* line, char* dest, int* pos, int len) {
  int i = skip_lead(line, *pos);
  int n = 0;
  while (line[i] != '\0' && line[i] != '[' && line[i] != '=' && n < len - 1) {
    dest[n++] = line[i++];
  }
  if (line[i] != '\0' && line[i] != '[' && line[i] != '=') return -1;
  dest[n] = '\0';
  if (line[i] == '=') i++;
  *pos = i;
  return n;
}

int cf_get_index(const char* line, char* dest, int* pos, int len) {
  int i = *pos;
  if (line[i] != '[') return -1;
  i++;
  int start = i;
  while (line[i] != '\0' && line[i] != ']') i++;
  if (line[i] != ']' || i - start > len - 1) return -1;
  if (line[i + 1] != '=') return -1;
  store(dest, len, line + start, i - start);
  *pos = i + 2;
  return 0;
}

int cf_get_string(const char* line, char* dest, int* pos, int len) {
  int i = skip_lead(line, *pos);
  std::string word;
  size_t limit = static_cast<size_t>(len - 1);
  while (line[i] != '\0' && !is_space(line[i]) && word.size() < limit) {
    char q = line[i];
    if (q != '"' && q != '\'') {
      word += line[i++];
      continue;
    }
    i++;
    bool closed = false;
    while (line[i] != '\0' && word.size() < limit) {
      if (line[i] == q) {
        closed = true;
        i++;
        break;
      }
      if (q == '"' && line[i] == '\\' && line[i + 1] == '"') i++;
      word += line[i++];
    }
    // A closing quote right at the limit still closes the part.
    if (!closed && word.size() >= limit && line[i] == q) {
      closed = true;
      i++;
    }
    if (!closed) return 0;
  }
  store(dest, len, word.data(), static_cast<int>(word.size()));
  *pos = i;
  return static_cast<int>(word.size());
}

int cf_get_string_line(const char* line, char* dest, int* pos, int len) {
  int from = 0, end = 0;
  int n = rest_of_line(line, *pos, len, &from, &end);
  if (n < 0) return -1;
  if (n == 0) return 0;
  store(dest, len, line + from, n);
  *pos = end;
  return n;
}

int cf_get_legal_value(const char* line, char* dest, int* pos, int len) {
  int i = skip_lead(line, *pos);
  const char* t = line + i;
  size_t avail = strlen(t);
  if (avail >= 3 && t[0] == '/' && t[1] == '/') {
    const char* body = t + 2;
    if (strlen(body) <= 2) return 0;
    const char* close = strstr(body, "//");
    if (close == nullptr || close == body || close - body > len - 1) return 0;
    store(dest, len, body, static_cast<int>(close - body));
    *pos = static_cast<int>(close + 2 - line);
    return Regexp;
  }
  if (avail >= 3 && t[0] == '(' && t[1] == '(') {
    const char* body = t + 2;
    int depth = 2;
    int n = 0;
    while (body[n] != '\0' && n < len - 1) {
      char c = body[n++];
      if (c == '(') depth++;
      if (c == ')' && --depth == 0) break;
    }
    if (depth > 0 || n < 2 || body[n - 1] != ')' || body[n - 2] != ')') return 0;
    store(dest, len, body, n - 2);
    *pos = static_cast<int>(body + n - line);
    return Mathexp;
  }
  int from = 0, end = 0;
  int n = rest_of_line(line, *pos, len, &from, &end);
  if (n <= 0) return 0;
  store(dest, len, line + from, n);
  *pos = end;
  return Plain;
}

// The line comes through getline(3) into a scratch block kept per thread
// (given back after a line of more than 64 KiB) and is then appended as it
// is, so a NUL or 0xFF byte is carried like any other; byte-at-a-time
// reading cost three times as much on ordinary files.
int cf_file_get_line(FILE* f, cl_var_buf* vb, int append) {
  CL_CASSERT(nullptr, CL_MOD_CNF, vb != NULL);
  if (append == 0 && vb->buf != nullptr) {
    vb->ptr = vb->buf;
    *vb->ptr = '\0';
  }
  struct Scratch {
    char* p = nullptr;
    size_t cap = 0;
    ~Scratch() { free(p); }
  };
  static thread_local Scratch s;
  ssize_t n = getline(&s.p, &s.cap, f);
  if (n < 0 && !feof(f) && errno == ENOMEM) return -1;
  int rc = cl_append_text_to_var_buf(vb, s.p != nullptr && n > 0 ? s.p : "", n > 0 ? static_cast<size_t>(n) : 0);
  if (s.cap > (64u << 10)) {
    free(s.p);
    s.p = nullptr;
    s.cap = 0;
  }
  return rc;
}

int cf_get_triple_quote_content(cl_var_buf* vb, FILE* f, int* line_no, const char* line, int pos,
                                const char* prefix) {
  CL_CASSERT(nullptr, CL_MOD_CNF, vb != NULL);
  CL_CASSERT(nullptr, CL_MOD_CNF, line != NULL);
  if (vb->buf != nullptr) {
    vb->ptr = vb->buf;
    *vb->ptr = '\0';
  }
  int i = skip_lead(line, pos);
  if (strlen(line + i) < 3 || strncmp(line + i, "\"\"\"", 3) != 0) return -1;
  i = skip_lead(line, i + 3);

  // Ends the text at the first """ at or after from: 1 when found.
  auto close_at = [vb](size_t from) {
    char* hit = strstr(vb->buf + from, "\"\"\"");
    if (hit == nullptr) return 0;
    *hit = '\n';
    vb->ptr = hit + 1;
    *vb->ptr = '\0';
    return 1;
  };
  auto length = [vb]() { return vb->buf == nullptr ? size_t{0} : static_cast<size_t>(vb->ptr - vb->buf); };

  size_t mark = 0;
  if (line[i] != '\0') {
    if (prefix != nullptr && cl_append_text_to_var_buf(vb, prefix, strlen(prefix)) != 0) return -1;
    if (cl_append_text_to_var_buf(vb, line + i, strlen(line + i)) != 0) return -1;
    if (length() >= 3 && close_at(0)) return 0;
    mark = length();
  }
  while (!feof(f)) {
    (*line_no)++;
    if (prefix != nullptr && cl_append_text_to_var_buf(vb, prefix, strlen(prefix)) != 0) return -1;
    if (cf_file_get_line(f, vb, 1) != 0) return -1;
    if (length() < mark + 3) continue;
    if (close_at(mark)) return 0;
    mark = length();
  }
  return -1;
}

int cf_open_file_for_read(const char* path, FILE** stream, int use_stdin, cl_clogh* log) {
  if (path == nullptr) {
    if (use_stdin) {
      *stream = stdin;
      return 0;
    }
    cf_adf_error(log, "Unable to open file - file name is empty!\n");
    return -1;
  }
  FILE* f = fopen(path, "r");
  if (f == nullptr) {
    int err = errno;
    cf_adf_error(log, "Unable to open file %s for reading: %s\n", path, strerror(err));
    errno = err;
    return -1;
  }
  *stream = f;
  return 0;
}

int cf_config_file_exist(const char* path) { return access(path, F_OK) == 0 ? 0 : -1; }

int cf_config_check_reg_ftype(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) return -1;
  return S_ISREG(st.st_mode) ? 0 : -1;
}

int cf_config_check_empty_file(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) return 0;
  return st.st_size == 0 ? 1 : 0;
}
