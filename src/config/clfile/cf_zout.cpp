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
// Cost: one stable sort per list (O(n log n) in its records) and one append
// of the whole text to the caller's buffer at the end, so the output grows
// linearly with the records (the buffer's own growth step is small, and a
// buffer grown line by line would be copied over and over).
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "config/cf_cmd_errors.h"
#include "config/cf_list_walk.h"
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

template <size_t N>
std::string field(const char (&f)[N]) {
  return std::string(f, strnlen(f, N));
}

// "msgtype:M|resource_type:R|resource:N" up to the segment given: the
// prefix shared by every line below one object.
std::string object_path(const char* msgtype, const char* resource_type, const std::string& name) {
  return std::string("msgtype:") + msgtype + "|resource_type:" + resource_type + "|resource:" + name;
}

void print_cmd_list(std::string& out, const char* msgtype, cl_list2* list) {
  if (list == nullptr || cl_list2_size(list) == 0) return;
  std::string m = std::string("msgtype:") + msgtype;
  out += m + "|resource_type=Generic\n";
  out += m + "|resource_type:Generic|resource=generic\n";
  std::string path = m + "|resource_type:Generic|resource:generic";
  out += path + "|error_type=Command\n";
  out += path + "|error_type:Command|error_sub_type=Command\n";
  path += "|error_type:Command|error_sub_type:Command|value";
  int n = 0;
  for (cl_list2_element* e = cl_list2_first(list); e != nullptr; e = cl_list2_next(e)) {
    const char* text = static_cast<const char*>(e->data);
    out += path + std::to_string(++n) + "=" + (text != nullptr ? text : "") + "\n";
  }
}

// The grouped lines of one error or warning list of one object.
void print_records(std::string& out, const char* msgtype, const vocab& v, const std::string& name,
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
      out += base + "|error_type=" + v.type_name(type) + "\n";
      type_path = base + "|error_type:" + v.type_name(type);
    }
    if (it.subtype != subtype) {
      subtype = it.subtype;
      k = 0;
      out += type_path + "|error_sub_type=" + v.subtype_name(subtype) + "\n";
      sub_path = type_path + "|error_sub_type:" + v.subtype_name(subtype) + "|value";
    }
    out += sub_path + std::to_string(++k) + "=";
    out.append(it.e->text, strnlen(it.e->text, sizeof it.e->text));
    out += "\n";
  }
}

// One object's error block, then its warning block; the resource-type line
// of each kind is printed before the first object that has a block of it.
struct kind_state {
  bool errors_announced = false;
  bool warnings_announced = false;
};

void print_object(std::string& out, const vocab& v, kind_state& ks, const std::string& name,
                  const cl_list& errors, const cl_list& warnings) {
  auto block = [&](const char* msgtype, bool& announced, const cl_list& list) {
    if (list.count == 0) return;
    if (!announced) {
      out += std::string("msgtype:") + msgtype + "|resource_type=" + v.resource_type + "\n";
      announced = true;
    }
    out += std::string("msgtype:") + msgtype + "|resource_type:" + v.resource_type + "|resource=" + name +
           "\n";
    print_records(out, msgtype, v, name, list);
  };
  block("ERROR", ks.errors_announced, errors);
  block("WARNING", ks.warnings_announced, warnings);
}

}  // namespace

void cf_print_errors_and_warnings_to_lines(cl* c, cl_var_buf* buf) {
  std::string out;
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
  // One append: a long text is formatted straight into a block of its size.
  if (!out.empty()) cl_append_to_var_buf(buf, "%s", out.c_str());
}
