// The module definition file readers: the full reader, the listing-only
// reader and the names-only reader.
//
// A reading goes line by line; the first token picks the keyword handler
// (cf_map_adf_keyword).  Every fault is reported, counted in the caller's
// error count and passed over, so one reading lists every problem of a
// file; only a file that does not resolve or open stops it.  A reading
// keeps the module, the attribute being defined (open from its
// attribute_name line until the next attribute_name, an override line or
// the end), and T, the attribute of the last override that was not a child
// value, under whose last value the child values gather.
//
// The file read is the descriptor the resolution checked (adf_resolve).
#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <string>

#include "config/pkgconf/cf_pkgconf.h"
#include "config/pkgconf/cf_pkgconf_private.h"
#include "utils/core/cl_list.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"

namespace {

enum : int {
  K_OVERRIDE = 0, K_COMMENT, K_LISTING, K_INCOMPATIBLE, K_SCRIPT, K_START_AFTER, K_START_BEFORE, K_ENV_PREFIX,
  K_HEADER, K_INCLUDE, K_ATTRIBUTE, K_PREFIX_ATTRIBUTE, K_ALIAS, K_ITERATIONS, K_TYPE, K_LENGTH, K_LEGAL_VALUE,
  K_LEGAL_VALUE_HEADLINE, K_DEFAULT_VALUE, K_PARENT, K_HEADLINE, K_DESCRIPTION,
};

enum class Mode { Full, Listing, Names };

const char* text_or_empty(const char* s) { return s != nullptr ? s : ""; }

bool named(const adf_attribute* a, const char* name) {
  return a != nullptr && a->name != nullptr && strcasecmp(a->name, name) == 0;
}

// What one attribute has been given so far, for the duplicate checks.
struct Seen {
  bool iterations = false, type = false, length = false, lv_headline = false, default_value = false,
       parent = false, headline = false, description = false;
};

struct Reader {
  Mode mode = Mode::Full;
  std::string path;
  FILE* f = nullptr;
  cl_list2* modules = nullptr;
  adf_module* m = nullptr;
  int* errors = nullptr;
  int store = 0;
  int pass_on = 0;
  cl_clogh* log = nullptr;

  int line = 0;
  cl_var_buf text = {nullptr, 0, nullptr};
  cl_var_buf block = {nullptr, 0, nullptr};
  const char* cur_line = "";
  int pos = 0;
  const char* keyword = "";

  adf_attribute* cur = nullptr;
  bool cur_bad = false;  // an attribute whose name was refused: dropped at close
  Seen seen;
  adf_attribute* top = nullptr;  // T
  bool listing_seen = false, header_seen = false, script_seen = false, prefix_seen = false;

  ~Reader() {
    cl_free_var_buf(&text);
    cl_free_var_buf(&block);
  }

  void count() {
    if (errors != nullptr) (*errors)++;
  }

  // A fault of the current line: logged with path and line, recorded
  // without the line while structured output is on (unless log only),
  // counted.
  void vreport(bool structured, const char* fmt, va_list ap) {
    char tail[2 * CF_TEXT_TOKEN_MAX];
    vsnprintf(tail, sizeof tail, fmt, ap);
    cf_adf_log(log, "%s:%d: %s", path.c_str(), line, tail);
    if (structured) cf_adf_zerror("%s: %s", path.c_str(), tail);
    count();
  }
  void fault(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    va_list ap;
    va_start(ap, fmt);
    vreport(true, fmt, ap);
    va_end(ap);
  }
  void log_fault(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    va_list ap;
    va_start(ap, fmt);
    vreport(false, fmt, ap);
    va_end(ap);
  }
  void missing() { fault("Parsing error, missing or invalid value after keyword %s!\n", keyword); }
  void duplicate(const char* what, const char* name) {
    fault("Duplicate %s entry for %s %s.\n", keyword, what, text_or_empty(name));
  }

  // The triple-quoted block at the current position, or NULL after the
  // missing-or-invalid message (at the last line read).
  char* read_block(const char* prefix) {
    if (cf_get_triple_quote_content(&block, f, &line, cur_line, pos, prefix) != 0) {
      missing();
      return nullptr;
    }
    return hm_strdup(text_or_empty(cl_get_var_buf_str(&block)));
  }

  bool token(char* out) { return cf_get_token(cur_line, out, &pos, CF_TEXT_TOKEN_MAX) > 0; }
  bool word(char* out) { return cf_get_string(cur_line, out, &pos, CF_TEXT_TOKEN_MAX) > 0; }

  int run();
  void dispatch(int code, const char* tok);
  void close_attribute();
  void start_attribute(int prefix);
  void attribute_keyword(int code);
  void include();
  void override_value(const char* tok);
  void finish();
};

bool in_list(cl_list2* list, const char* text) {
  for (cl_list2_element* e = cl_list2_first(list); e != nullptr; e = cl_list2_next(e))
    if (strcmp(static_cast<char*>(e->data), text) == 0) return true;
  return false;
}

bool in_list_nocase(cl_list2* list, const char* text) {
  for (cl_list2_element* e = cl_list2_first(list); e != nullptr; e = cl_list2_next(e))
    if (strcasecmp(static_cast<char*>(e->data), text) == 0) return true;
  return false;
}

// The iterations forms N, N..M and N..n: numbers in strtol's base 0, not
// negative.
bool parse_iterations(const char* t, int* min, int* max) {
  auto number = [](const char* s, const char* end, int* out) {
    if (s == end) return false;
    std::string part(s, end);
    char* stop = nullptr;
    errno = 0;
    long n = strtol(part.c_str(), &stop, 0);
    if (*stop != '\0' || errno != 0 || n < 0 || n > 0x7fffffff || part[0] == ' ') return false;
    *out = static_cast<int>(n);
    return true;
  };
  const char* dots = strstr(t, "..");
  if (dots == nullptr) {
    if (!number(t, t + strlen(t), min)) return false;
    *max = *min;
    return true;
  }
  if (!number(t, dots, min)) return false;
  if (strcmp(dots + 2, "n") == 0) {
    *max = 0;
    return true;
  }
  return number(dots + 2, dots + 2 + strlen(dots + 2), max);
}

void Reader::close_attribute() {
  adf_attribute* a = cur;
  if (a == nullptr) return;
  cur = nullptr;
  bool keep = !cur_bad && a->name != nullptr && a->name[0] != '\0' &&
              cf_validate_attr(a, errors, path.c_str(), line, log) == 0;
  cur_bad = false;
  if (keep) {
    cl_list2_element_create(m->attrs, a);
    return;
  }
  // A dropped attribute leaves no reference behind in its parent.
  if (a->parent != nullptr && a->parent != a) {
    cl_list2_element* e = cl_list2_find_data(a->parent->children, a);
    if (e != nullptr) cl_list2_element_delete(&e);
  }
  cf_delete_adf_attribute(a);
}

void Reader::start_attribute(int prefix) {
  close_attribute();
  char name[CF_TEXT_TOKEN_MAX];
  if (!token(name)) {
    missing();
    return;
  }
  if (mode == Mode::Names) {
    adf_attribute* a = cf_create_adf_attribute();
    a->name = hm_strdup(name);
    cl_list2_element_create(m->attrs, a);
    return;
  }
  cf_add_module_prefix_to_attribute(m->name, name);
  bool bad = false;
  if (!cf_validate_attribute_name(name, path.c_str(), line, log)) {
    count();
    bad = true;
  } else {
    for (cl_list2_element* e = cl_list2_first(m->attrs); e != nullptr && !bad; e = cl_list2_next(e)) {
      auto* other = static_cast<adf_attribute*>(e->data);
      if (named(other, name) || in_list_nocase(other->aliases, name)) {
        fault("Parsing error, duplicate attribute name %s defined!\n", name);
        bad = true;
      }
    }
  }
  // A refused attribute still takes its own keyword lines, so they are not
  // reported once more as lines without an attribute; it is dropped at close.
  adf_attribute* a = cf_create_adf_attribute();
  a->name = hm_strdup(name);
  a->prefix = prefix;
  a->module_name = hm_strdup(text_or_empty(m->name));
  a->module_version = m->version;
  a->env_prefix = m->env_prefix != nullptr ? hm_strdup(m->env_prefix) : nullptr;
  cur = a;
  cur_bad = bad;
  seen = Seen();
}

void Reader::attribute_keyword(int code) {
  adf_attribute* a = cur;
  if (a == nullptr) {
    if (code == K_HEADLINE || code == K_DESCRIPTION) {
      char* text = read_block("# ");
      if (text == nullptr) return;
      hm_free(text);
      fault("Unexpected %s defined! \nKeyword %s must follow a valid attribute name definition or default value "
            "override.\n",
            keyword, keyword);
      return;
    }
    fault("No previous %s is specified for the keyword %s.\n", "attribute_name", keyword);
    return;
  }
  char tok[CF_TEXT_TOKEN_MAX];
  switch (code) {
    case K_ALIAS: {
      if (!token(tok)) return missing();
      cf_add_module_prefix_to_attribute(text_or_empty(a->module_name), tok);
      cl_list2_element_create(a->aliases, hm_strdup(tok));
      return;
    }
    case K_ITERATIONS: {
      if (seen.iterations) return duplicate("attribute", a->name);
      int min = 0, max = 0;
      if (!token(tok) || !parse_iterations(tok, &min, &max)) return missing();
      a->min_iterations = min;
      a->max_iterations = max;
      seen.iterations = true;
      return;
    }
    case K_TYPE: {
      if (seen.type) return duplicate("attribute", a->name);
      if (!token(tok)) return missing();
      if (strcasecmp(tok, "integer") == 0)
        a->type = ADF_TYPE_INTEGER;
      else if (strcasecmp(tok, "float") == 0)
        a->type = ADF_TYPE_FLOAT;
      else if (strcasecmp(tok, "string") == 0)
        a->type = ADF_TYPE_STRING;
      else
        return missing();
      seen.type = true;
      return;
    }
    case K_LENGTH: {
      if (seen.length) return duplicate("attribute", a->name);
      if (!token(tok)) return missing();
      char* end = nullptr;
      errno = 0;
      long n = strtol(tok, &end, 0);
      if (*end != '\0' || errno != 0 || n < 0 || n > 0x7fffffff) return missing();
      a->length = static_cast<int>(n);
      seen.length = n != 0;
      return;
    }
    case K_LEGAL_VALUE: {
      int style = cf_get_legal_value(cur_line, tok, &pos, CF_TEXT_TOKEN_MAX);
      if (style == 0 || (style != Mathexp && a->type == ADF_TYPE_INTEGER)) return missing();
      adf_legal_value* lv = cf_create_legal_value();
      lv->style = style;
      lv->value = hm_strdup(tok);
      if (style == Mathexp && cf_validate_integer_legal_value(lv, 0, a->name, 0, path.c_str(), line, log) != 0) {
        delete_legal_value(lv);
        count();
        return;
      }
      cl_list2_element_create(a->legal_values, lv);
      return;
    }
    case K_LEGAL_VALUE_HEADLINE: {
      if (seen.lv_headline) return duplicate("attribute", a->name);
      char* text = read_block("#   ");
      if (text == nullptr) return;
      a->legal_value_headline = text;
      seen.lv_headline = true;
      return;
    }
    case K_DEFAULT_VALUE: {
      if (seen.default_value) return duplicate("attribute", a->name);
      if (cf_get_string_line(cur_line, tok, &pos, CF_TEXT_TOKEN_MAX) <= 0) return missing();
      a->default_value = hm_strdup(tok);
      seen.default_value = true;
      return;
    }
    case K_PARENT: {
      if (seen.parent) return duplicate("attribute", a->name);
      if (!token(tok)) return missing();
      adf_attribute* found = nullptr;
      int n = cf_find_unqualified_attr_in_module(m, tok, &found, log);
      if (n == 1) {
        a->parent = found;
        cl_list2_element_create(found->children, a);
      } else if (n > 1) {
        log_fault("Ambiguous parent name (%s)!\nThere are more than one defined in the current module and its "
                  "include modules.\n ",
                  tok);
      } else if (strcasecmp(tok, "PACKAGE_NAME") == 0) {
        // top level: linked under PACKAGE_NAME when the tree is built
      } else if (strcasecmp(tok, "CLUSTER_NAME") == 0) {
        a->parent = a;
      } else {
        return missing();
      }
      seen.parent = true;
      return;
    }
    case K_HEADLINE:
    case K_DESCRIPTION: {
      char* text = read_block("# ");
      if (text == nullptr) return;
      bool& flag = code == K_HEADLINE ? seen.headline : seen.description;
      if (flag) {
        hm_free(text);
        return duplicate("attribute", a->name);
      }
      (code == K_HEADLINE ? a->headline : a->description) = text;
      flag = true;
      return;
    }
    default:
      return;
  }
}

void Reader::include() {
  char name[CF_TEXT_TOKEN_MAX];
  if (!word(name)) return missing();
  if (cf_validate_module_file(name, nullptr, nullptr, log) != 0) {
    fault("Could not find %s file: %s.\n Or file %s has the wrong permission.\nOnly root/bin is allowed read "
          "permission to module files.\n",
          "include", name, name);
    return;
  }
  adf_module* inc = nullptr;
  int rc = mode == Mode::Names ? cf_read_adf_file_to_build_attr_list(name, modules, errors, log)
                               : cf_read_adf_file(name, modules, &inc, nullptr, errors, store, pass_on, log);
  if (mode == Mode::Names || rc < 0 || inc == nullptr) return;
  cl_list2_element_create(m->includes, inc);
}

void Reader::override_value(const char* tok) {
  cl_clog(log, CL_LOG_ACTION, 5, CL_MOD_CNF, "keyword name is (%s)\n", tok);
  close_attribute();
  adf_attribute* found = cf_find_attr_in_module(m, tok, 1, log);
  if (found == nullptr) {
    int n = cf_find_unqualified_attr_in_module(m, tok, &found, log);
    if (n == 0) return fault("Unrecognized keyword or %s: %s specified.\n", "attribute_name", tok);
    if (n > 1)
      return log_fault("Ambiguous attribute name (%s) specified!\nThere are more than one defined in the current "
                       "module and its include modules.\n ",
                       tok);
  }
  if (!store) return;

  bool child = false;
  if (top == nullptr) top = found;
  if (!named(found, "PACKAGE_NAME") && found->parent == top && found != top) {
    child = true;
  } else {
    if (cl_list2_size(top->children) > 0 && cl_list2_size(top->values) > 0)
      cf_attr_save_subtree_values(top, errors, path.c_str(), line, log);
    top = found;
  }

  char name[CF_TEXT_TOKEN_MAX];
  snprintf(name, sizeof name, "%s", tok);
  cf_add_module_prefix_to_attribute(text_or_empty(found->module_name), name);
  char value[CF_TEXT_TOKEN_MAX];
  int n = cf_get_string_line(cur_line, value, &pos, CF_TEXT_TOKEN_MAX);
  if (n == 0) return fault("Missing value after attribute %s!\n", name);
  if (n < 0)
    return fault("Value specified for %s is too long. Its length should not exceed %d characters.\n", name,
                 CF_TEXT_TOKEN_MAX - 1);
  if (found->prefix && !cf_validate_attribute_name(name, path.c_str(), line, log)) return count();

  config_value* v = cf_create_config_value();
  v->name = hm_strdup(name);
  v->value = hm_strdup(value);
  v->line = static_cast<uint32_t>(line);
  if (cf_validate_attr_value(found, v, errors, path.c_str(), log) != 0) {
    cf_delete_config_value(v);
    return count();
  }
  bool single = found->max_iterations == 1 && found->default_value != nullptr;
  if (single && !child) {
    hm_free(found->default_value);
    found->default_value = hm_strdup(v->value);
    cl_list2_element_create(m->pre_configs, v);
    return;
  }
  if (cl_list2_size(found->values) > 0 &&
      (single || (found->max_iterations > 0 && cl_list2_size(found->values) >= found->max_iterations))) {
    cl_list2_element* last = cl_list2_last(found->values);
    cf_delete_config_value(static_cast<config_value*>(last->data));
    cl_list2_element_set_data(last, v);
    return;
  }
  cl_list2_element_create(found->values, v);
}

void Reader::dispatch(int code, const char* tok) {
  keyword = code >= K_LISTING ? cf_adf_keyword_name(code) : tok;
  if (mode == Mode::Listing && code != K_LISTING) return;
  if (mode == Mode::Names && code != K_INCLUDE && code != K_ATTRIBUTE) return;
  switch (code) {
    case K_COMMENT:
      return;
    case K_LISTING:
    case K_HEADER: {
      bool& flag = code == K_LISTING ? listing_seen : header_seen;
      if (flag) return duplicate("module", m->name);
      char* text = read_block(code == K_LISTING ? nullptr : "# ");
      if (text == nullptr) return;
      (code == K_LISTING ? m->listing : m->header) = text;
      flag = true;
      return;
    }
    case K_INCOMPATIBLE:
    case K_START_AFTER:
    case K_START_BEFORE: {
      char w[CF_TEXT_TOKEN_MAX];
      if (!word(w)) return missing();
      cl_list2* list = code == K_INCOMPATIBLE ? m->incompatible : code == K_START_AFTER ? m->start_after : m->start_before;
      if (code != K_INCOMPATIBLE && in_list(list, w)) return duplicate("module", m->name);
      cl_list2_element_create(list, hm_strdup(w));
      return;
    }
    case K_SCRIPT: {
      char w[CF_TEXT_TOKEN_MAX];
      if (script_seen || cf_get_string_line(cur_line, w, &pos, CF_TEXT_TOKEN_MAX) <= 0) return missing();
      m->script = hm_strdup(w);
      script_seen = true;
      return;
    }
    case K_ENV_PREFIX: {
      if (prefix_seen) return duplicate("module", m->name);
      char w[CF_TEXT_TOKEN_MAX];
      if (!token(w)) return missing();
      m->env_prefix = hm_strdup(w);
      prefix_seen = true;
      return;
    }
    case K_INCLUDE:
      return include();
    case K_ATTRIBUTE:
    case K_PREFIX_ATTRIBUTE:
      return start_attribute(code == K_PREFIX_ATTRIBUTE);
    case K_OVERRIDE:
      return override_value(tok);
    default:
      return attribute_keyword(code);
  }
}

void Reader::finish() {
  close_attribute();
  if (mode == Mode::Full && top != nullptr && !named(top, "PACKAGE_NAME") && cl_list2_size(top->children) > 0 &&
      cl_list2_size(top->values) > 0)
    cf_attr_save_subtree_values(top, errors, path.c_str(), line, log);
  if (mode == Mode::Names) return;
  int faults = cf_validate_module_struct(m, path.c_str(), line, log);
  if (errors != nullptr) *errors += faults;
  if (m->header != nullptr && cl_list2_size(m->attrs) > 0) {
    auto* first = static_cast<adf_attribute*>(cl_list2_first(m->attrs)->data);
    std::string h = std::string(m->header) + text_or_empty(first->headline);
    hm_free(first->headline);
    first->headline = hm_strdup(h.c_str());
    hm_free(m->header);
    m->header = nullptr;
  }
}

int Reader::run() {
  char tok[CF_TEXT_TOKEN_MAX];
  while (!feof(f)) {
    if (cf_file_get_line(f, &text, 0) != 0) break;
    cur_line = text.buf != nullptr ? text.buf : "";
    if (cur_line[0] == '\0' && feof(f)) break;
    line++;
    pos = 0;
    int n = cf_get_token(cur_line, tok, &pos, sizeof tok);
    if (n == 0) continue;
    if (n < 0) {
      keyword = "";
      fault("Unrecognized keyword or %s: %s specified.\n", "attribute_name", "(too long)");
      continue;
    }
    dispatch(cf_map_adf_keyword(tok), tok);
  }
  finish();
  return errors != nullptr ? *errors : 0;
}

// Resolves, enters and, when new, reads the module of full in mode.
int read_module(Mode mode, const char* full, cl_list2* modules, adf_module** out, cl* c, int* errors, int store,
                int pass_on, cl_clogh* log) {
  adf_file file;
  if (adf_resolve(full, c, true, &file, log) != 0) {
    if (errors != nullptr) (*errors)++;
    return -1;
  }
  adf_module* m = nullptr;
  int is_new = 0;
  if (mode == Mode::Listing) {
    for (cl_list2_element* e = cl_list2_first(modules); e != nullptr && m == nullptr; e = cl_list2_next(e)) {
      auto* x = static_cast<adf_module*>(e->data);
      if (x->name != nullptr && file.name == x->name && x->version == file.version) m = x;
    }
    if (m == nullptr) {
      m = cf_create_adf_module();
      m->name = hm_strdup(file.name.c_str());
      m->version = file.version;
      cl_list2_element_create(modules, m);
      is_new = 1;
    }
  } else {
    m = adf_enter_module(modules, file, &is_new);
  }
  if (out != nullptr) *out = m;
  if (!is_new) {
    close(file.fd);
    return 0;
  }
  FILE* f = fdopen(file.fd, "r");
  if (f == nullptr) {
    int err = errno;
    close(file.fd);
    cf_adf_error(log, "Unable to open file %s for reading: %s\n", file.path.c_str(), strerror(err));
    if (errors != nullptr) (*errors)++;
    return -1;
  }
  Reader r;
  r.mode = mode;
  r.path = file.path;
  r.f = f;
  r.modules = modules;
  r.m = m;
  r.errors = errors;
  r.store = store;
  r.pass_on = pass_on;
  r.log = log;
  int rc = r.run();
  fclose(f);
  return rc;
}

}  // namespace

int cf_validate_attr(adf_attribute* a, int* errors, const char* path, int line, cl_clogh* log) {
  int found = 0;  // faults of this attribute, the validators' included
  const char* p = text_or_empty(path);
  const char* name = text_or_empty(a->name);
  if (a->min_iterations == -1 && a->max_iterations == -1) {
    cf_adf_log(log, "%s:%d: Missing iteration definition for attribute name %s!\n", p, line, name);
    found++;
  }
  if (a->type == ADF_TYPE_UNSET) {
    cf_adf_log(log, "%s:%d: Missing type definition for attribute name %s!\n", p, line, name);
    found++;
  }
  if (a->default_value != nullptr) {
    if (a->type == ADF_TYPE_INTEGER) {
      char* end = nullptr;
      errno = 0;
      unsigned long n = strtoul(a->default_value, &end, 0);
      if (end == a->default_value || *end != '\0' || errno != 0) {
        cf_adf_log(log, "%s:%d: Invalid default value for attribute name %s!\n", p, line, name);
        found++;
      } else {
        cf_validate_integer_value(a, static_cast<long>(n), &found, p, line, log);
      }
    } else {
      config_value* v = cf_create_config_value();
      v->name = hm_strdup(name);
      v->value = hm_strdup(a->default_value);
      v->line = static_cast<uint32_t>(line);
      cf_validate_string_value(a, v, &found, p, log);
      cf_delete_config_value(v);
    }
  }
  if (a->prefix && a->parent != nullptr && !named(a->parent, "PACKAGE_NAME")) {
    cf_adf_log(log, "%s:%d: Invalid parent for prefix attribute name %s!\n", p, line, name);
    found++;
  }
  if (errors != nullptr) *errors += found;
  return found != 0 ? -1 : 0;
}

int cf_validate_module_struct(const adf_module* m, const char* path, int line, cl_clogh* log) {
  const char* p = text_or_empty(path);
  if (m->name == nullptr || m->name[0] == '\0') {
    cf_adf_log(log, "%s:%d: Missing module name!\n", p, line);
    return 1;
  }
  int faults = 0;
  if (m->version == -1) {
    cf_adf_log(log, "%s:%d: Missing module version for module %s!\n", p, line, m->name);
    faults++;
  }
  if (m->listing == nullptr) {
    cf_adf_log(log, "%s:%d: Missing module listing for module %s!\n", p, line, m->name);
    faults++;
  }
  return faults;
}

int cf_read_adf_file(const char* full, cl_list2* modules, adf_module** out, cl* c, int* errors, int store,
                     int pass_on, cl_clogh* log) {
  return read_module(Mode::Full, full, modules, out, c, errors, store, pass_on, log);
}

int cf_read_brief_adf_file(const char* full, cl_list2* modules, adf_module** out, int* errors, cl_clogh* log) {
  return read_module(Mode::Listing, full, modules, out, nullptr, errors, 0, 0, log);
}

int cf_read_adf_file_to_build_attr_list(const char* full, cl_list2* modules, int* errors, cl_clogh* log) {
  return read_module(Mode::Names, full, modules, nullptr, nullptr, errors, 0, 0, log);
}
