// The control-script environment: the text of shell assignments a package's
// control scripts source.  Built for modular packages from the package's
// attribute and prefix maps (the package file reader, the validation run on
// the nodes, the package manager's environment files), and for legacy
// packages from their keyword lines, which are also checked here as they
// are read.
//
// Sourcing the text must never run anything the administrator wrote as a
// value: a value goes between double quotes with '"', '\', the backquote and
// every '$' that does not start a plain $NAME or ${NAME} escaped, so those
// references still expand while "$(...)", "${x:-...}" and arithmetic do
// not.  A value that begins with a quote is written as it stands only when
// it is one closed quoted word that needs no escaping; otherwise its quotes
// are part of the value.  A line whose name is not a shell identifier is
// left out (logged): nothing else a name could hold would be an assignment.
//
// The modular walk keeps its state in one record per call and is
// re-entrant.  The legacy check remembers two keywords across calls; a new
// package (an empty buffer, or another package record) starts afresh.  Cost:
// linear in the text, plus one pass over the text per service command line
// for the reordering.
#include "config/model/cf_pkg_env.h"

#include <ctype.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "config/model/cf_attr_name.h"
#include "config/model/cf_cluster.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_pkg.h"
#include "utils/core/cl_list.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/cl_var_buf.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"

namespace {

bool ident_start(char ch) { return isalpha(static_cast<unsigned char>(ch)) || ch == '_'; }
bool ident_char(char ch) { return isalnum(static_cast<unsigned char>(ch)) || ch == '_'; }

bool is_shell_name(const std::string& s) {
  if (s.empty() || !ident_start(s[0])) return false;
  for (char ch : s)
    if (!ident_char(ch)) return false;
  return true;
}

// Length of a plain reference at s (s[0] == '$'): "$NAME" or "${NAME}";
// 0 for anything else.
size_t plain_reference(const char* s) {
  if (ident_start(s[1])) {
    size_t n = 2;
    while (ident_char(s[n])) n++;
    return n;
  }
  if (s[1] == '{' && ident_start(s[2])) {
    size_t n = 3;
    while (ident_char(s[n])) n++;
    if (s[n] == '}') return n + 1;
  }
  return 0;
}

// The value as it goes between double quotes.
std::string escape_value(const char* v) {
  std::string out;
  for (const char* s = v; *s != '\0';) {
    char ch = *s;
    if (ch == '$') {
      size_t n = plain_reference(s);
      if (n > 0) {
        out.append(s, n);
        s += n;
        continue;
      }
      out += "\\$";
      s++;
      continue;
    }
    if (ch == '"' || ch == '\\' || ch == '`') out += '\\';
    out += ch;
    s++;
  }
  return out;
}

// A value written without added quotes: one closed quoted word, nothing
// behind its closing quote; a double-quoted one only when its inside needs
// no escaping.
bool raw_quoted_word(const char* v) {
  char q = v[0];
  if (q != '"' && q != '\'') return false;
  size_t len = strlen(v);
  if (len < 2 || v[len - 1] != q) return false;
  std::string inside(v + 1, len - 2);
  if (inside.find(q) != std::string::npos) return false;
  return q == '\'' || escape_value(inside.c_str()) == inside;
}

void append_value(std::string& out, const char* v) {
  if (raw_quoted_word(v)) {
    out += v;
    return;
  }
  out += '"';
  out += escape_value(v);
  out += '"';
}

const char* text_of(const yo* s) {
  const char* t = s != nullptr ? yo_string_get(s) : nullptr;
  return t != nullptr ? t : "";
}

// Walk state of one modular conversion.
struct walk {
  std::string text;
  yo* prefixes = nullptr;
  std::string list_name;
  std::string head;
  std::string sub_name;
  int row = -1;
  int sub = 0;
  bool first_entry = false;
  uint32_t pkg_id = 0;
  cl* c = nullptr;
  cl_clogh* log = nullptr;
};

// One line: "<prefix><NAME>=value" or "<prefix><NAME>[row]=value".
void add_variable(walk& w, const char* name, int row, const char* value) {
  char part[CF_TEXT_TOKEN_MAX];
  cf_strip_attr_qualifier(name, part);
  std::string upper;
  for (const char* s = part; *s != '\0'; s++) upper += static_cast<char>(toupper(static_cast<unsigned char>(*s)));
  const char* prefix = "";
  if (w.prefixes != nullptr) {
    yo* p = yo_map_get(w.prefixes, name);
    if (p != nullptr && yo_is_string(p)) prefix = text_of(p);
  }
  std::string full = std::string(prefix) + upper;
  if (!is_shell_name(full)) {
    cl_clog(w.log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF,
            "Attribute %s gives no shell variable name (%s); left out of the environment.\n", name, full.c_str());
    return;
  }
  w.text += full;
  if (row >= 0) w.text += "[" + std::to_string(row) + "]";
  w.text += '=';
  append_value(w.text, value);
  w.text += '\n';
}

void add_service_pid_to_env(walk& w) {
  pkg* p = cf_lookup_package(w.c, w.pkg_id);
  if (p == nullptr) return;
  cf_p_service* svc = cf_find<cf_p_service>(p->services, [&](cf_p_service* s) {
    return strncmp(s->service.service_name, w.head.c_str(), sizeof s->service.service_name) == 0;
  });
  if (svc == nullptr) return;
  for (cf_noded* d : cf_each<cf_noded>(svc->nodeds)) {
    cf_node* n = cf_lookup_node(w.c, d->node_id);
    if (n == nullptr) continue;
    std::string node(n->node.node_name, strnlen(n->node.node_name, sizeof n->node.node_name));
    for (char& ch : node)
      if (ch == '-') ch = '_';
    std::string name = "HM_" + node + "_PID";
    std::string pid = d->word3 != 0 ? std::to_string(d->word3) : "";
    add_variable(w, name.c_str(), w.row, pid.c_str());
  }
}

void sub_list_string(walk& w, const char* s) {
  if (w.first_entry) {
    w.sub = w.row;
    add_variable(w, w.sub_name.c_str(), w.sub, s);
    w.first_entry = false;
  } else {
    add_variable(w, w.list_name.c_str(), w.sub, w.head.c_str());
    add_variable(w, w.sub_name.c_str(), w.sub, s);
  }
  w.row = w.sub;
  w.sub++;
}

void map_entry(yo* value, const char* key, void* arg) {
  walk& w = *static_cast<walk*>(arg);
  if (yo_is_string(value)) {
    const char* v = text_of(value);
    if (strcasecmp(key, "module_scripts") == 0) return;
    if (w.row == -1) {
      w.row = 0;
      w.sub = 0;
      w.head = v;
    } else if (strcasecmp(key, w.list_name.c_str()) == 0) {
      w.head = v;
      w.row++;
    }
    add_variable(w, key, w.row, v);
    w.first_entry = true;
    return;
  }
  if (yo_is_list(value)) {
    w.sub_name = key;
    cl_list2* l = yo_get_list(value);
    for (cl_list2_element* e = l != nullptr ? cl_list2_first(l) : nullptr; e != nullptr; e = cl_list2_next(e)) {
      yo* s = static_cast<yo*>(e->data);
      if (yo_is_string(s))
        sub_list_string(w, text_of(s));
      else
        cl_clog(w.log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF,
                "Attribute %s of %s holds a value nested too deep; left out of the environment.\n", key,
                w.list_name.c_str());
    }
    return;
  }
  cl_clog(w.log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF,
          "Attribute %s of %s holds a value nested too deep; left out of the environment.\n", key,
          w.list_name.c_str());
}

void list_element(yo* e, walk& w) {
  if (yo_is_string(e)) {
    w.row++;
    w.sub = 0;
    add_variable(w, w.list_name.c_str(), w.row, text_of(e));
    return;
  }
  if (yo_is_map(e)) {
    yo_map_each(e, map_entry, &w);
    if (strcasecmp(w.list_name.c_str(), "service_name") == 0 && w.pkg_id != 0 && w.c != nullptr)
      add_service_pid_to_env(w);
    return;
  }
  cl_clog(w.log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF,
          "Attribute %s holds a value nested too deep; left out of the environment.\n", w.list_name.c_str());
}

void attribute(yo* value, const char* name, void* arg) {
  walk& w = *static_cast<walk*>(arg);
  if (yo_is_string(value)) {
    add_variable(w, name, -1, text_of(value));
    return;
  }
  if (!yo_is_list(value)) {
    cl_clog(w.log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF,
            "Attribute %s holds a value nested too deep; left out of the environment.\n", name);
    return;
  }
  w.list_name = name;
  w.row = -1;
  w.sub = 0;
  w.first_entry = false;
  cl_list2* l = yo_get_list(value);
  for (cl_list2_element* e = l != nullptr ? cl_list2_first(l) : nullptr; e != nullptr; e = cl_list2_next(e))
    list_element(static_cast<yo*>(e->data), w);
}

// The variable a service command line refers to first: "${NAME}" or
// "$NAME"; empty when the line holds no reference.
std::string referenced_name(const std::string& line) {
  size_t d = line.find('$');
  if (d == std::string::npos) return "";
  size_t i = d + 1;
  if (i < line.size() && line[i] == '{') {
    size_t close = line.find('}', i + 1);
    if (close == std::string::npos) return "";
    return line.substr(i + 1, close - i - 1);
  }
  size_t j = i;
  while (j < line.size() && ident_char(line[j])) j++;
  return line.substr(i, j - i);
}

// Moves the definition of the variable a service command names in front of
// the command when it stands behind it, so that sourcing defines it first.
// Only a definition that begins a line counts: a match inside a value or
// inside a longer name is no definition.
void service_cmd_variable_parser(std::string& t) {
  static const char marker[] = "HM_SERVICE_CMD[";
  size_t pos = 0;
  while ((pos = t.find(marker, pos)) != std::string::npos) {
    size_t start = pos;
    size_t nl = t.find('\n', start);
    size_t end = nl == std::string::npos ? t.size() : nl + 1;
    pos = end;
    std::string name = referenced_name(t.substr(start, end - start));
    if (name.empty() || !is_shell_name(name)) continue;
    std::string key = name + "=";
    size_t def = end;
    while ((def = t.find(key, def)) != std::string::npos && def > 0 && t[def - 1] != '\n') def++;
    if (def == std::string::npos) continue;
    size_t def_nl = t.find('\n', def);
    size_t def_end = def_nl == std::string::npos ? t.size() : def_nl + 1;
    std::string definition = t.substr(def, def_end - def);
    if (definition.back() != '\n') definition += '\n';
    std::string between = t.substr(start, def - start);
    std::string rest = def_end < t.size() ? t.substr(def_end) : "";
    if (between.back() != '\n') between += '\n';
    t = t.substr(0, start) + definition + between + rest;
    pos = start + definition.size() + (end - start);
  }
}

// ---- Legacy package environment -------------------------------------------

enum : int { VAR_HEAD = 1, VAR_REQUIRED = 2 };

struct variable {
  const char* keyword;
  const char* parent;
  int flags;
};

const variable variables[] = {
    {"CVM_DISK_GROUP", nullptr, VAR_HEAD},
    {"CVM_ACTIVATION_MODE", "CVM_DISK_GROUP", VAR_REQUIRED},
    {"CFS_MOUNT_POINT", nullptr, VAR_HEAD},
    {"CFS_VOLUME", "CFS_MOUNT_POINT", VAR_REQUIRED},
    {"CFS_MOUNT_OPTIONS", "CFS_VOLUME", VAR_REQUIRED},
    {"CFS_PRIMARY_POLICY", "CFS_MOUNT_OPTIONS", VAR_REQUIRED},
    {"CKPT_MOUNT_POINT", nullptr, VAR_HEAD},
    {"CKPT_NAME", "CKPT_MOUNT_POINT", VAR_REQUIRED},
    {"CKPT_CFS_MOUNT_POINT", "CKPT_NAME", VAR_REQUIRED},
    {"CKPT_MOUNT_OPTIONS", "CKPT_CFS_MOUNT_POINT", VAR_REQUIRED},
    {"CKPT_PRIMARY_POLICY", "CKPT_MOUNT_OPTIONS", VAR_REQUIRED},
    {"SNAPSHOT_MOUNT_POINT", nullptr, VAR_HEAD},
    {"SNAPSHOT_NAME", "SNAPSHOT_MOUNT_POINT", VAR_REQUIRED},
    {"SNAPSHOT_CFS_MOUNT_POINT", "SNAPSHOT_NAME", VAR_REQUIRED},
    {"SNAPSHOT_MOUNT_OPTIONS", "SNAPSHOT_CFS_MOUNT_POINT", VAR_REQUIRED},
};
constexpr int VARIABLE_COUNT = sizeof variables / sizeof variables[0];

enum : size_t { CL_MAXENVLEN = 40, ENV_VALUE_MAX = 4096 };

int get_variable(const char* keyword) {
  for (int i = 0; i < VARIABLE_COUNT; i++)
    if (strcasecmp(variables[i].keyword, keyword) == 0) return i;
  return -1;
}

// The keyword that must follow keyword, or -1.
int get_required_variable(const char* keyword) {
  for (int i = 0; i < VARIABLE_COUNT; i++)
    if (variables[i].parent != nullptr && (variables[i].flags & VAR_REQUIRED) != 0 &&
        strcasecmp(variables[i].parent, keyword) == 0)
      return i;
  return -1;
}

// What the line check remembers between the lines of one package.
struct legacy_check_state {
  int pending = -1;       // required keyword still owed, or -1
  std::string previous;   // last accepted keyword (table form), or empty
  const pkg* package = nullptr;
};
legacy_check_state legacy_state;

}  // namespace

char* cf_package_config_to_shell_env(yo* attributes, yo* prefixes, uint32_t pkg_id, cl* c, cl_clogh* log) {
  walk w;
  w.prefixes = prefixes;
  w.pkg_id = pkg_id;
  w.c = c;
  w.log = log;
  if (attributes != nullptr && yo_is_map(attributes)) yo_map_each(attributes, attribute, &w);
  service_cmd_variable_parser(w.text);
  return hm_strdup(w.text.c_str());
}

char* cf_package_env_to_shell_env(const char* legacy, const char* /*node_name*/) {
  int index[VARIABLE_COUNT];
  for (int& i : index) i = -1;
  std::string out;
  const char* s = legacy != nullptr ? legacy : "";
  while (*s != '\0') {
    const char* nl = strchr(s, '\n');
    size_t len = nl != nullptr ? size_t(nl - s) : strlen(s);
    std::string line(s, len);
    s += len + (nl != nullptr ? 1 : 0);
    size_t blank = line.find(' ');
    if (blank == std::string::npos || blank == 0 || blank + 1 >= line.size()) break;
    std::string keyword = line.substr(0, blank);
    std::string value = line.substr(blank + 1);
    int k = get_variable(keyword.c_str());
    // Every line passed the line check; one that did not is left out.
    if (k < 0 || !is_shell_name(keyword)) continue;
    int at;
    if ((variables[k].flags & VAR_HEAD) != 0) {
      at = ++index[k];
    } else {
      int parent = get_variable(variables[k].parent);
      at = index[parent];
      index[k] = at;
    }
    if (at < 0) continue;
    out += keyword + "[" + std::to_string(at) + "]=";
    append_value(out, value.c_str());
    out += '\n';
  }
  return hm_strdup(out.c_str());
}

void cf_reset_package_env_check(void) { legacy_state = legacy_check_state(); }

int cf_private_add_package_env(cl* /*c*/, pkg* p, cl_var_buf* buf, const char* keyword, const char* value, int line,
                               cl_clogh* log) {
  keyword = keyword != nullptr ? keyword : "";
  value = value != nullptr ? value : "";
  // A package's first line starts afresh, so nothing one package left
  // pending reaches the next.
  const char* so_far = buf != nullptr ? cl_get_var_buf_str(buf) : nullptr;
  if (legacy_state.package != p || so_far == nullptr || *so_far == '\0') cf_reset_package_env_check();
  legacy_state.package = p;
  if (strlen(keyword) > CL_MAXENVLEN) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "Keyword (%s) is too long on line %d\n", keyword, line);
    return -1;
  }
  if (strlen(value) > ENV_VALUE_MAX) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "Value (%s) is too long on line %d\n", value, line);
    return -1;
  }
  const char* at = strchr(keyword, '@');
  std::string base = at != nullptr ? std::string(keyword, size_t(at - keyword)) : std::string(keyword);
  int k = get_variable(base.c_str());
  if (k < 0) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "Unknown keyword (%s) on line %d\n", keyword, line);
    return -1;
  }
  if (legacy_state.pending >= 0 && legacy_state.pending != k) {
    const variable& owed = variables[legacy_state.pending];
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF,
            "Out of the order keyword (%s) on line %d!\nMissing required keyword (%s) for previously defined "
            "keyword (%s)!\n",
            keyword, line, owed.keyword, owed.parent);
    return -1;
  }
  const variable& v = variables[k];
  if (v.parent != nullptr && strcasecmp(v.parent, legacy_state.previous.c_str()) != 0) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF,
            "Out of the order keyword (%s) on line %d!\nNo prior definition of its parent keyword (%s) found!\n",
            keyword, line, v.parent);
    return -1;
  }
  if (at != nullptr) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF,
            "%s cannot have node specific values (like %s) on line %d.\n", base.c_str(), keyword, line);
    return -1;
  }
  if (buf == nullptr || cl_append_to_var_buf(buf, "%s %s\n", keyword, value) != 0) return -1;
  // The remembered keywords change only with an accepted line.
  legacy_state.pending = get_required_variable(v.keyword);
  legacy_state.previous = v.keyword;
  return 0;
}

int cf_private_validate_package_env(cl* /*c*/, pkg* p, void* /*unused*/, cl_clogh* log) {
  const char* text = p != nullptr ? cl_get_var_buf_str(&p->env) : nullptr;
  if (text == nullptr || *text == '\0') return 0;
  std::string all(text);
  while (!all.empty() && all.back() == '\n') all.pop_back();
  size_t last = all.rfind('\n');
  std::string line = last == std::string::npos ? all : all.substr(last + 1);
  std::string keyword = line.substr(0, line.find(' '));
  int child = get_required_variable(keyword.c_str());
  if (child < 0) return 0;
  cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "Missing required keyword (%s) for previously defined keyword (%s)!\n",
          variables[child].keyword, keyword.c_str());
  return -1;
}
