// Four small services of the configuration readers and commands (see
// cf_clfile.h): where a legacy run or halt script may lie, the parts of a
// RESOURCE_UP_VALUE criterion, whether a command's -v takes a value, and the
// next free site id.
#include <fnmatch.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cmdutils/cf_pkg_lookups.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/clfile/cf_clfile.h"
#include "utils/core/cl_log.h"
#include "utils/core/platform_vars.h"
#include "utils/core/yo.h"


namespace {

#define CNF CL_MOD_CNF

constexpr size_t kScriptPathMax = 4095;

// Failure kinds of the script-path check.
enum { PATH_OK = 0, PATH_ESCAPES_ROOT = 1, PATH_EMPTY = 2, PATH_OUTSIDE = 3 };

// The path with "", "." and ".." components resolved; always absolute.
// kind receives PATH_ESCAPES_ROOT or PATH_EMPTY when the path has no
// normal form.
std::string normalise(const char* path, int* kind) {
  std::string norm;
  const char* p = path;
  while (true) {
    const char* end = strchr(p, '/');
    std::string part(p, end != nullptr ? static_cast<size_t>(end - p) : strlen(p));
    if (part == "..") {
      if (norm.empty()) {
        *kind = PATH_ESCAPES_ROOT;
        return norm;
      }
      norm.erase(norm.rfind('/'));
    } else if (!part.empty() && part != ".") {
      norm += "/" + part;
    }
    if (end == nullptr) break;
    p = end + 1;
  }
  if (norm.empty()) *kind = PATH_EMPTY;
  return norm;
}

// Somewhere below a directory named hxcluster ('*' matches '/' too).
bool in_allowed_place(const std::string& norm) {
  return fnmatch("/hxcluster/*", norm.c_str(), 0) == 0 || fnmatch("/*/hxcluster/*", norm.c_str(), 0) == 0;
}

int judge(const char* path) {
  std::string expanded;
  if (strchr(path, '$') != nullptr) {
    // A platform variable is judged by where it leads: an unknown variable
    // or a path that does not fit is outside every allowed place.
    char buf[PLATFORM_VAR_BUF_SIZE];
    int saved = errno;
    int rc = expand_platform_vars(path, buf, sizeof buf);
    errno = saved;
    if (rc != 0) return PATH_OUTSIDE;
    expanded = buf;
    path = expanded.c_str();
  }
  int kind = PATH_OK;
  std::string norm = normalise(path, &kind);
  if (kind != PATH_OK) return kind;
  return in_allowed_place(norm) ? PATH_OK : PATH_OUTSIDE;
}

void report(int kind, const char* label, const char* path, int category, cl_clogh* log) {
  if (kind == PATH_OUTSIDE)
    cl_clog(log, category, 0, CNF, "Invalid %s location (3):\"%s\"\n\t\"hxcluster\" must be a component of the pathname\n",
            label, path);
  else
    cl_clog(log, category, 0, CNF, "Invalid %s location (%d):\n\t\t \"%s\"\n", label, kind, path);
  if (!zoption) return;
  char text[4096];
  if (kind == PATH_OUTSIDE)
    snprintf(text, sizeof text, "Invalid %s location: \"%s\"\n\t\"hxcluster\" must be a component of the pathname\n",
             label, path);
  else
    snprintf(text, sizeof text, "Invalid %s location: \n\t\t \"%s\"\n", label, path);
  if (category == CL_LOG_EXTERNAL_ERROR)
    cf_populate_cmd_misc_error(text);
  else
    cf_populate_cmd_misc_warning(text);
}

const char kBlanks[] = " \t\r\n";

char* skip_blanks(char* p) { return p + strspn(p, kBlanks); }

// Ends the word at p (writing a terminator over the blank after it) and
// returns what follows that blank; none when the text ends with the word.
char* end_word(char* p) {
  char* end = p + strcspn(p, kBlanks);
  if (*end == '\0') return nullptr;
  *end = '\0';
  return end + 1;
}

enum limit_result { LIMIT_OK, LIMIT_NO_QUOTE, LIMIT_EMPTY };

// A limit at *at: a word or a double-quoted text (quotes dropped).  On
// success *out is the limit and *at what follows it.
limit_result take_limit(char** at, char** out) {
  char* p = *at;
  if (*p == '"') {
    char* close = strchr(p + 1, '"');
    if (close == nullptr) return LIMIT_NO_QUOTE;
    *close = '\0';
    if (close == p + 1) return LIMIT_EMPTY;
    *out = p + 1;
    *at = close + 1;
    return LIMIT_OK;
  }
  if (*p == '\0') return LIMIT_EMPTY;
  *out = p;
  char* rest = end_word(p);
  *at = rest != nullptr ? rest : p + strlen(p);
  return LIMIT_OK;
}

int criterion_error(int line, const char* what, cl_clogh* log) {
  cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Invalid RESOURCE_UP_VALUE, line %d; %s\n", line, what);
  return -1;
}

int limit_error(limit_result r, int line, cl_clogh* log) {
  return criterion_error(line, r == LIMIT_NO_QUOTE ? "Missing '\"'" : "Error with limit", log);
}

}  // namespace

int check_script_path_private(const char* label, const char* path, int category, cl_clogh* log) {
  if (path == nullptr) path = "";
  int kind = judge(path);
  if (kind == PATH_OK) return 0;
  report(kind, label, path, category, log);
  return -1;
}

int cf_private_check_script_path(const char* label, const char* path, const char* old_path, pkg* p,
                                 cl_clogh* log) {
  if (path == nullptr) path = "";
  if (strlen(path) > kScriptPathMax) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "%s path is too long\n", label);
    return -1;
  }
  if (p != nullptr && old_path != nullptr && cf_pkg_is_detached(p, nullptr, nullptr, 0, log) &&
      strcmp(path, old_path) == 0) {
    // A detached package keeps running its scripts: an unchanged path only
    // warns.
    check_script_path_private(label, path, CL_LOG_EVENT, log);
    return 0;
  }
  return check_script_path_private(label, path, CL_LOG_EXTERNAL_ERROR, log);
}

int cf_private_parse_resource_up_value(char* text, char** op, char** limit, char** conj, char** op2,
                                       char** upper, int line, cl_clogh* log) {
  // Nothing at all after a word and only blanks after it are told apart:
  // the first is a missing part, the second an empty one.
  char* p = skip_blanks(text);
  if (*p == '\0') return criterion_error(line, "Missing operator", log);
  *op = p;
  if ((p = end_word(p)) == nullptr) return criterion_error(line, "Missing limit", log);
  p = skip_blanks(p);
  if (limit_result r = take_limit(&p, limit); r != LIMIT_OK) return limit_error(r, line, log);
  p = skip_blanks(p);
  if (*p == '\0') return 0;  // one-sided
  *conj = p;
  if ((p = end_word(p)) == nullptr) return criterion_error(line, "incomplete criteria", log);
  p = skip_blanks(p);
  if (*p == '\0') return criterion_error(line, "Missing operator", log);
  *op2 = p;
  if ((p = end_word(p)) == nullptr) return criterion_error(line, "Missing upper limit", log);
  p = skip_blanks(p);
  if (limit_result r = take_limit(&p, upper); r != LIMIT_OK) return limit_error(r, line, log);
  if (*skip_blanks(p) != '\0') return criterion_error(line, "Too many items", log);
  return 0;
}

int cf_check_verbose(int argc, char* const* argv) {
  for (int i = 0; i < argc; i++) {
    const char* a = argv[i];
    if (a == nullptr || strncmp(a, "-v", 2) != 0) continue;
    if (a[2] != '\0') return a[2] >= '0' && a[2] <= '9' ? 0 : 1;
    if (i + 1 >= argc || argv[i + 1] == nullptr) return 1;
    return strchr(argv[i + 1], '-') != nullptr ? 1 : 0;
  }
  return 0;
}

namespace {

// Whether a site map of the list carries id.
bool match_site_id(yo* sites, uint32_t id) {
  int n = yo_list_size(sites);
  for (cl_list2_element* e = cl_list2_first(yo_get_list(sites)); e != nullptr && n-- > 0; e = cl_list2_next(e)) {
    yo* site = static_cast<yo*>(cl_list2_element_get_data(e));
    if (site != nullptr && yo_is_map(site) && static_cast<uint32_t>(yo_get_int(site, "id")) == id) return true;
  }
  return false;
}

}  // namespace

uint32_t cf_private_next_site_id(cl* c, uint32_t id) {
  if (c == nullptr || c->cluster_config == nullptr || !yo_is_map(c->cluster_config)) return id;
  yo* sites = yo_map_get(c->cluster_config, "sites");
  if (sites == nullptr || !yo_is_list(sites)) return id;
  while (match_site_id(sites, id)) id++;
  return id;
}
