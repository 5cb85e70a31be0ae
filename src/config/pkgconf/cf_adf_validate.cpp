// Whether a value given to a module attribute is legal (type, length, legal
// values: literals, regular expressions and integer math expressions), and
// whether an attribute name has a legal form.
//
// Math expressions are read token by token (value, operator and number
// separated by blanks) through a four-state machine: 0 at the start and
// after a complete comparison, 1 after && or a lone '(', 2 after value, 3
// after an operator.  Parentheses glued to value or to the number are
// dropped and not counted for balance.
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "config/model/cf_cache.h"
#include "config/model/cf_store.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "config/pkgconf/cf_pkgconf_private.h"
#include "utils/core/cl_list.h"

namespace {

const char* text_or_empty(const char* s) { return s != nullptr ? s : ""; }

enum IntRead { INT_OK, INT_INVALID, INT_RANGE };

// An integer text in strtol's base 0, used up whole.  The smallest value
// counts as out of range, as strtol gives it for an underflow too.
IntRead read_int(const char* text, long* out) {
  errno = 0;
  char* end = nullptr;
  long n = strtol(text, &end, 0);
  if (end == text || *end != '\0') return INT_INVALID;
  if (errno == ERANGE || n == LONG_MIN) return INT_RANGE;
  *out = n;
  return INT_OK;
}

int syntax_error(const char* expr, const char* path, int line, cl_clogh* log) {
  static const char kSyntax[] =
      "Syntax for math expression typed legal value is:\n(value <operator> <integer>) [&& (value <operator> "
      "<integer>)], where operator can be (= != < <= > >=).\n";
  cf_adf_log(log, "%s:%d: Invalid syntax for LEGAL_VALUE_STR %s!\n%s", text_or_empty(path), line, expr, kSyntax);
  cf_adf_zerror("%s: Invalid syntax for LEGAL_VALUE_STR %s!\n%s", text_or_empty(path), expr, kSyntax);
  return -1;
}

int out_of_range(const char* name, const char* path, int line, cl_clogh* log) {
  cf_adf_log(log, "%s:%d: Out-of-range %s value.\n", text_or_empty(path), line, text_or_empty(name));
  cf_adf_zerror("%s: Out-of-range %s value.\n", text_or_empty(path), text_or_empty(name));
  return -1;
}

void count(int* errors) {
  if (errors != nullptr) (*errors)++;
}

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Refuses a package name that begins with a reserved word; true when refused.
bool reserved_package_prefix(const config_value* v, int* errors, const char* path, cl_clogh* log) {
  if (v->name == nullptr || strcmp(v->name, "package_name") != 0 || v->value == nullptr) return false;
  const char* name = v->name;
  if (strncmp(v->value, "config", 6) == 0) {
    cf_adf_log(log,
               "Failed to apply the package configuration as %s starts with \"config\" string.\nRemove \"config\" "
               "string at beginning of %s then try again.\n",
               name, name);
    cf_adf_zerror(
        "Failed to apply the package configuration as %s starts \nwith \"config\" string.\nRemove \"config\" string "
        "at beginning of %s then try again.\n",
        name, name);
  } else if (strncmp(v->value, "DRxR_", 5) == 0 && (rehearsal_id == nullptr || rehearsal_id[0] == '\0')) {
    cf_adf_log(log,
               "Failed to apply the package configuration as %s starts with \"DRxR_\" string. \nRemove \"DRxR_\" "
               "string at beginning of %s then try again.\n",
               name, name);
    cf_adf_zerror(
        "Failed to apply the package configuration as %s starts \nwith \"DRxR_\" string.\nRemove \"DRxR_\" string "
        "at beginning of %s then try again.\n",
        name, name);
  } else {
    return false;
  }
  cf_adf_log(log, "%s:%d: Invalid value for attribute %s.\n", text_or_empty(path), static_cast<int>(v->line), name);
  cf_adf_zerror("Invalid value for attribute %s.\n", name);
  count(errors);
  return true;
}

}  // namespace

int cf_map_math_op(const char* token) {
  static const char* const kOps[] = {"=", "!=", "<", "<=", ">", ">="};
  for (int i = 0; i < 6; i++)
    if (strcmp(token, kOps[i]) == 0) return i + 1;
  return 0;
}

int cf_evaluate_math_exp(long number, int op, long constant, char* reason) {
  bool holds;
  const char* why;
  switch (op) {
    case 1: holds = number == constant; why = "must be equal to %ld\n"; break;
    case 2: holds = number != constant; why = "must not be equal to %ld\n"; break;
    case 3: holds = number < constant; why = "must be less than %ld\n"; break;
    case 4: holds = number <= constant; why = "must be less than or equal to %ld\n"; break;
    case 5: holds = number > constant; why = "must be greater than %ld\n"; break;
    case 6: holds = number >= constant; why = "must be greater than or equal to %ld\n"; break;
    default: return 0;
  }
  if (holds) return 1;
  snprintf(reason, 64, why, constant);
  return 0;
}

int cf_validate_integer_legal_value(const adf_legal_value* lv, int evaluate, const char* attr_name, long number,
                                    const char* path, int line, cl_clogh* log) {
  const char* expr = text_or_empty(lv->value);
  char token[CF_TEXT_TOKEN_MAX];
  int pos = 0;
  int state = 0;
  int op = 0;
  int complete = 0;
  int n;
  while ((n = cf_get_token(expr, token, &pos, sizeof token)) != 0) {
    if (n < 0) return syntax_error(expr, path, line, log);
    char* t = token;
    switch (state) {
      case 0:
      case 1:
        while (*t == ')') t++;
        if (*t == '\0') break;
        if (strcmp(t, "&&") == 0) {
          if (complete == 0) return syntax_error(expr, path, line, log);
          state = 1;
          break;
        }
        while (*t == '(') t++;
        if (*t == '\0') {
          state = 1;
          break;
        }
        if (strcasecmp(t, "value") != 0) return syntax_error(expr, path, line, log);
        state = 2;
        break;
      case 2:
        op = cf_map_math_op(t);
        if (op == 0) return syntax_error(expr, path, line, log);
        state = 3;
        break;
      case 3: {
        size_t len = strlen(t);
        while (len > 0 && t[len - 1] == ')') t[--len] = '\0';
        long constant = 0;
        IntRead r = read_int(t, &constant);
        if (r == INT_INVALID) return syntax_error(expr, path, line, log);
        if (r == INT_RANGE) return out_of_range(attr_name, path, line, log);
        complete++;
        state = 0;
        char reason[64];
        if (evaluate && !cf_evaluate_math_exp(number, op, constant, reason)) {
          cf_adf_log(log, "%s:%d: Invalid value (%ld) for %s. Legal values %s.\n", text_or_empty(path), line, number,
                     text_or_empty(attr_name), reason);
          return -1;
        }
        break;
      }
    }
  }
  if (state != 0 || complete == 0) return syntax_error(expr, path, line, log);
  return 0;
}

int cf_validate_integer_value(const adf_attribute* a, long number, int* errors, const char* path, int line,
                              cl_clogh* log) {
  if (cl_list2_size(a->legal_values) == 0) return 0;
  for (cl_list2_element* e = cl_list2_first(a->legal_values); e != nullptr; e = cl_list2_next(e)) {
    auto* lv = static_cast<adf_legal_value*>(e->data);
    if (lv->style != Mathexp) {
      cf_adf_log(log, "%s: Error value is not expected %s.\n ", text_or_empty(a->name), text_or_empty(lv->value));
      return -1;
    }
    if (cf_validate_integer_legal_value(lv, 1, a->name, number, path, line, log) == 0) return 0;
  }
  count(errors);
  return -1;
}

int cf_validate_string_value(const adf_attribute* a, config_value* v, int* errors, const char* path, cl_clogh* log) {
  const char* text = text_or_empty(v->value);
  const char* name = text_or_empty(v->name);
  int line = static_cast<int>(v->line);
  if (a->length > 0 && strlen(text) > static_cast<size_t>(a->length)) {
    cf_adf_error(log, "%s: Value specified for attribute %s is too long.\nIts length should not exceed %d characters.\n",
                 text_or_empty(path), name, a->length);
    count(errors);
    return -1;
  }
  if (reserved_package_prefix(v, errors, path, log)) return 1;
  if (cl_list2_size(a->legal_values) == 0) return 0;
  for (cl_list2_element* e = cl_list2_first(a->legal_values); e != nullptr; e = cl_list2_next(e)) {
    auto* lv = static_cast<adf_legal_value*>(e->data);
    const char* legal = text_or_empty(lv->value);
    switch (lv->style) {
      case Plain:
        if (v->value != nullptr && strcasecmp(v->value, legal) == 0) {
          memcpy(v->value, legal, strlen(legal));  // same length: the case follows the legal value
          return 0;
        }
        break;
      case Regexp:
        if (cf_private_match_regexp(text, legal) == 0) return 0;
        break;
      case Mathexp: {
        long number = 0;
        IntRead r = read_int(text, &number);
        if (r == INT_INVALID) break;
        if (r == INT_RANGE) {
          out_of_range(name, path, line, log);
          count(errors);
          return 1;
        }
        if (cf_validate_integer_legal_value(lv, 1, a->name, number, a->module_name, 0, log) == 0) return 0;
        break;
      }
      default:
        break;
    }
  }
  cf_adf_log(log, "%s:%d: Invalid value for attribute %s.\n", text_or_empty(path), line, name);
  cf_adf_zerror("Invalid value for attribute %s.\n", name);
  count(errors);
  return 1;
}

int cf_validate_attr_value(const adf_attribute* a, config_value* v, int* errors, const char* path, cl_clogh* log) {
  if (a->type != ADF_TYPE_INTEGER) return cf_validate_string_value(a, v, errors, path, log);
  long number = 0;
  int line = static_cast<int>(v->line);
  switch (read_int(text_or_empty(v->value), &number)) {
    case INT_INVALID:
      cf_adf_log(log, "%s:%d: Invalid integer value specified for %s %s.\n", text_or_empty(path), line,
                 "attribute_name", text_or_empty(v->name));
      cf_adf_zerror("%s: Invalid integer value specified for %s %s.\n", text_or_empty(path), "attribute_name",
                    text_or_empty(v->name));
      count(errors);
      return 1;
    case INT_RANGE:
      out_of_range(v->name, path, line, log);
      count(errors);
      return 1;
    case INT_OK:
      break;
  }
  return cf_validate_integer_value(a, number, errors, path, line, log);
}

int cf_validate_attribute_name(const char* name, const char* path, int line, cl_clogh* log) {
  char part[CF_TEXT_TOKEN_MAX];
  cf_strip_attr_qualifier(name, part);
  if (cf_map_adf_keyword(part) != 0) {
    cf_adf_log(log, "%s:%d: Invalid %s is specified %s keyword used\n", text_or_empty(path), line, "attribute_name",
               name);
    cf_adf_zerror("%s: Invalid %s is specified %s keyword used\n", text_or_empty(path), "attribute_name", name);
    return 0;
  }
  bool ok = (part[0] == '_' || (part[0] >= 'a' && part[0] <= 'z') || (part[0] >= 'A' && part[0] <= 'Z')) &&
            part[1] != '\0';
  for (const char* p = part + 1; ok && *p != '\0'; p++) ok = is_word_char(*p);
  if (ok) return 1;
  static const char kRule[] =
      "A legal name has to be a sequence of letters, digits, or underscores starting with a letter or underscore.\n";
  cf_adf_log(log, "%s:%d: Invalid %s is specified (%s) illegal characters used\n%s", text_or_empty(path), line,
             "attribute_name", name, kRule);
  cf_adf_zerror("%s: Invalid %s is specified (%s) illegal characters used\n%s", text_or_empty(path), "attribute_name",
                name, kRule);
  return 0;
}
