// The printer of the structured error output (see cf_clfile.h): command
// errors and warnings, then the records of the cluster, its nodes and its
// packages, as line-format text.
//
// Every line is a path of "name:value" segments joined by '|' whose last
// segment is written "name=value"; before the first record below a new
// path, the path is announced by lines that end in such a '=' segment.
// Records of one list are grouped by (type, subtype) in ascending order and
// numbered from 1 within each pair, keeping list order inside a pair.
//
// Cost: one stable sort per list (O(n log n) in its records); the text goes
// to the caller's buffer in pieces of about 64 KiB (the buffer formats each
// append and grows by a small fixed step, so a line at a time would cost
// more than the printing).
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/clfile/cf_clfile.h"

namespace {

struct vocab {
  const char* resource_type;
  const char* (*type_name)(int);
  const char* (*subtype_name)(int);
  int misc_type;
  int misc_subtype;
};

const vocab kCluster = {"Cluster", get_cl_type_str, get_cl_subtype_str, 9, 18};
const vocab kNode = {"Node", get_node_type_str, get_node_subtype_str, 6, 11};
const vocab kPackage = {"Package", get_pkg_type_str, get_pkg_subtype_str, 9, 26};

// The text being printed: built in a string kept small enough to stay in
// cache, and moved to the caller's buffer in pieces of about 64 KiB.
struct zout {
  static constexpr size_t kPiece = 64 * 1024;
  cl_var_buf* buf;
  std::string text;
  void spill(bool all) {
    if (text.empty() || (!all && text.size() < kPiece)) return;
    cl_append_text_to_var_buf(buf, text.data(), text.size());
    text.clear();
  }
};

template <size_t N>
std::string field(const char (&f)[N]) {
  return std::string(f, strnlen(f, N));
}

// "msgtype:M|resource_type:R|resource:N" up to the segment given: the
// prefix shared by every line below one object.
std::string object_path(const char* msgtype, const char* resource_type, const std::string& name) {
  return std::string("msgtype:") + msgtype + "|resource_type:" + resource_type + "|resource:" + name;
}

void print_cmd_list(zout& out, const char* msgtype, cl_list2* list) {
  if (list == nullptr || cl_list2_size(list) == 0) return;
  std::string m = std::string("msgtype:") + msgtype;
  out.text += m + "|resource_type=Generic\n";
  out.text += m + "|resource_type:Generic|resource=generic\n";
  std::string path = m + "|resource_type:Generic|resource:generic";
  out.text += path + "|error_type=Command\n";
  out.text += path + "|error_type:Command|error_sub_type=Command\n";
  path += "|error_type:Command|error_sub_type:Command|value";
  int n = 0;
  for (cl_list2_element* e = cl_list2_first(list); e != nullptr; e = cl_list2_next(e)) {
    const char* text = static_cast<const char*>(e->data);
    out.text += path;
    out.text += std::to_string(++n);
    out.text += '=';
    out.text += text != nullptr ? text : "";
    out.text += '\n';
    out.spill(false);
  }
}

// Prints "<path>|<segment>=<value>" and returns "<path>|<segment>:<value>",
// the path of the lines below it.
std::string announce(zout& out, const std::string& path, const char* segment, const char* value) {
  std::string below = path + "|" + segment;
  out.text += below;
  out.text += '=';
  out.text += value;
  out.text += '\n';
  return below + ":" + value;
}

// The grouped lines of one error or warning list of one object.
void print_records(zout& out, const char* msgtype, const vocab& v, const std::string& name,
                   const cl_list& list) {
  struct item {
    int type;
    int subtype;
    const err_warn_entry* e;
  };
  std::vector<item> items;
  items.reserve(list.count);
  for (err_warn_entry* e : cf_each<err_warn_entry>(list)) {
    item it{e->type, e->subtype, e};
    if (*v.type_name(it.type) == '\0' || *v.subtype_name(it.subtype) == '\0') {
      it.type = v.misc_type;
      it.subtype = v.misc_subtype;
    }
    items.push_back(it);
  }
  std::stable_sort(items.begin(), items.end(), [](const item& a, const item& b) {
    return a.type != b.type ? a.type < b.type : a.subtype < b.subtype;
  });
  std::string base = object_path(msgtype, v.resource_type, name);
  std::string type_path, sub_path;
  int type = 0, subtype = 0, k = 0;
  for (const item& it : items) {
    if (it.type != type) {
      type = it.type;
      subtype = 0;
      type_path = announce(out, base, "error_type", v.type_name(type));
    }
    if (it.subtype != subtype) {
      subtype = it.subtype;
      k = 0;
      sub_path = announce(out, type_path, "error_sub_type", v.subtype_name(subtype)) + "|value";
    }
    out.text += sub_path;
    out.text += std::to_string(++k);
    out.text += '=';
    out.text.append(it.e->text, strnlen(it.e->text, sizeof it.e->text));
    out.text += '\n';
    out.spill(false);
  }
}

// One object's error block, then its warning block; the resource-type line
// of each kind is printed before the first object that has a block of it.
struct kind_state {
  bool errors_announced = false;
  bool warnings_announced = false;
};

void print_object(zout& out, const vocab& v, kind_state& ks, const std::string& name,
                  const cl_list& errors, const cl_list& warnings) {
  auto block = [&](const char* msgtype, bool& announced, const cl_list& list) {
    if (list.count == 0) return;
    if (!announced) {
      out.text += std::string("msgtype:") + msgtype + "|resource_type=" + v.resource_type + "\n";
      announced = true;
    }
    out.text += std::string("msgtype:") + msgtype + "|resource_type:" + v.resource_type + "|resource=" + name +
           "\n";
    print_records(out, msgtype, v, name, list);
  };
  block("ERROR", ks.errors_announced, errors);
  block("WARNING", ks.warnings_announced, warnings);
}

}  // namespace

void cf_print_errors_and_warnings_to_lines(cl* c, cl_var_buf* buf) {
  zout out{buf, {}};
  out.text.reserve(zout::kPiece + CF_ERR_TEXT_SIZE + 512);
  print_cmd_list(out, "ERROR", misc_cmd_err_list);
  print_cmd_list(out, "WARNING", misc_cmd_warn_list);
  if (c != nullptr) {
    kind_state cluster;
    print_object(out, kCluster, cluster, field(c->cluster.cluster_name), c->errors, c->warnings);
    kind_state nodes;
    for (cf_node* n : cf_each<cf_node>(c->nodes))
      print_object(out, kNode, nodes, field(n->node.node_name), n->errors, n->warnings);
    kind_state pkgs;
    for (pkg* p : cf_each<pkg>(c->pkgs))
      print_object(out, kPackage, pkgs, field(p->pkg.pkg_name), p->lists[CF_PKG_ERRORS],
                   p->lists[CF_PKG_WARNINGS]);
  }
  out.spill(true);
}
