// Library start, the record caches and the small record operations (see
// cf_cache.h).
#include "config/model/cf_cache.h"

#include <arpa/inet.h>
#include <regex.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cdb/cl_config.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_verify_value.h"
#include "utils/com/cl_com_online.h"
#include "utils/com/cl_com_search.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/platform_vars.h"
#include "utils/core/yo.h"

cl_list cdb_cache;
cl_list probe_cache;
char binary_cluster_file[4096];
int32_t cf_private_cache_sequence;

namespace {

int uid_for_test = -1;

const char kUnused[] = "UNUSED";

bool named(const cl* c, const char* name) {
  return strncmp(c->cluster.cluster_name, name, sizeof c->cluster.cluster_name) == 0;
}

void destroy_all(cl_list& l) {
  while (auto* c = static_cast<cl*>(cl_list_dequeue(&l))) cf_destroy_cluster(&c);
}

// Takes c off the cache and destroys it.
void uncache(cl_list* cache, cl* c) {
  cl_list_remove(cache, c);
  cf_destroy_cluster(&c);
}

}  // namespace

void cf_init_set_uid_for_test(int uid) { uid_for_test = uid; }

int cf_init2(int flags, const char* progname) {
  int uid = uid_for_test >= 0 ? uid_for_test : static_cast<int>(geteuid());
  int rc = (flags & CF_INIT_ONLINE_ROOT) && uid == 0
               ? cl_com_am_local_online_root_client(progname, 0, nullptr)
               : cl_com_am_generic_client(progname, nullptr);
  if (rc != 0) return -1;
  if ((flags & CF_INIT_CACHE_TARGETS) && cl_com_cache_targets(nullptr) != 0) return -1;
  // A second start in one process finds the client started: that is no
  // failure.
  if (cl_config_init(nullptr) != 0 && errno != EBUSY) return -1;
  cl_list_init(&cls);
  cl_list_init(&cdb_cache);
  cl_list_init(&probe_cache);
  int err = check_conf_file_access(nullptr);
  if (err != 0) return err;
  char buf[820];
  if (get_bconfig_filename(buf) != 0) return -1;
  snprintf(binary_cluster_file, sizeof binary_cluster_file, "%s", buf);
  return 0;
}

int cf_init(const char* progname) { return cf_init2(0, progname); }

cl* cf_private_lookup_cache_cl(cl_list* cache, const char* name) {
  cl* found = nullptr;
  if (cache == nullptr || name == nullptr) return nullptr;
  for (cl* c : cf_each<cl>(*cache))
    if (named(c, name)) found = c;
  return found;
}

int cf_private_cache_cl(cl_list* cache, cl* c, int32_t seq, cl_clogh* log) {
  for (cl_list_node* e = cache->first; e != nullptr;) {
    cl_list_node* next = e->next;
    cl* copy = reinterpret_cast<cl*>(e);
    if (named(copy, c->cluster.cluster_name)) {
      cl_clog(log, CL_LOG_ACTION, 5, CL_MOD_CNF, "Destroying cache (%p) copy of cluster %s\n",
              static_cast<void*>(cache), copy->cluster.cluster_name);
      uncache(cache, copy);
      e = next;
      continue;
    }
    for (cf_node* n : cf_each<cf_node>(c->nodes)) {
      cf_node* held = cf_lookup_node_by_name(copy, n->node.node_name);
      if (held == nullptr || held->cache_stamp == seq) continue;
      cl_clog(log, CL_LOG_ACTION, 5, CL_MOD_CNF, "Deleting cache (%p) copy of node %s\n",
              static_cast<void*>(cache), n->node.node_name);
      cf_destroy_node(&copy, n->node.node_name, log);
      if (copy->nodes.count == 0) {
        cl_clog(log, CL_LOG_ACTION, 5, CL_MOD_CNF, "Destroying cache (%p) copy of cluster %s\n",
                static_cast<void*>(cache), copy->cluster.cluster_name);
        uncache(cache, copy);
        break;
      }
    }
    e = next;
  }
  cl* copy = nullptr;
  if (cf_duplicate_cluster(c, &copy, log) != 0) return -1;
  for (cf_node* n : cf_each<cf_node>(copy->nodes)) n->cache_stamp = seq;
  cl_list_enqueue(cache, copy);
  c->cached_id = copy->cached_id = ntohl(c->cluster.cluster_id);
  cl_clog(log, CL_LOG_ACTION, 5, CL_MOD_CNF, "Created cache (%p) copy of cluster %s\n",
          static_cast<void*>(cache), c->cluster.cluster_name);
  return 0;
}

int cf_private_cache_unconfigured_cl(cl_list* cache, cl* c, cl_clogh* log) {
  cl* unused = cf_private_lookup_cache_cl(cache, kUnused);
  for (cl_list_node* e = cache->first; e != nullptr;) {
    cl* copy = reinterpret_cast<cl*>(e);
    bool gone = false;
    for (cf_node* n : cf_each<cf_node>(c->nodes)) {
      cf_node* held = cf_lookup_node_by_name(copy, n->node.node_name);
      if (held == nullptr) continue;
      if (unused == nullptr) {
        unused = static_cast<cl*>(hm_alloc(sizeof(cl)));
        snprintf(unused->cluster.cluster_name, sizeof unused->cluster.cluster_name, "%s", kUnused);
        cl_list_enqueue(cache, unused);
      }
      auto* moved = cf_append<cf_node>(unused->nodes);
      memcpy(moved->node.node_name, held->node.node_name, sizeof moved->node.node_name);
      memcpy(moved->hm_version, held->hm_version, sizeof moved->hm_version);
      memcpy(moved->os_release, held->os_release, sizeof moved->os_release);
      snprintf(moved->cluster_name, sizeof moved->cluster_name, "%s", kUnused);
      if (copy == unused) {
        // The pseudo-cluster itself: the node is there once already.
        cl_list_delete(&unused->nodes, moved);
        continue;
      }
      cf_destroy_node(&copy, n->node.node_name, log);
      if (copy->nodes.count == 0) {
        gone = true;
        break;
      }
    }
    cl_list_node* next = e->next;
    if (gone) uncache(cache, copy);
    e = next;
  }
  return 0;
}

void cf_clear_cache(void) {
  destroy_all(cls);
  destroy_all(cdb_cache);
  destroy_all(probe_cache);
  cl_com_clear(nullptr);
}

int cf_private_check_valid_name(const char* name, const char* what, int line, cl_clogh* log) {
  char suffix[32];
  if (line > 0)
    snprintf(suffix, sizeof suffix, " at line %d.", line);
  else
    snprintf(suffix, sizeof suffix, ".");
  if (name == nullptr || name[0] == '\0') {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "Missing value for %s%s\n", what, suffix);
    return -1;
  }
  if (cf_verify_legal_cdb_chars(what, name, line, log) != 0) return -1;
  size_t n = strlen(name);
  auto edge = [](char ch) { return ch == '-' || ch == '.' || ch == '_'; };
  bool odd = edge(name[0]) || edge(name[n - 1]);
  for (size_t i = 1; i < n && !odd; i++) {
    unsigned char ch = static_cast<unsigned char>(name[i]);
    if (!isalnum(ch) && !edge(name[i])) odd = true;
  }
  if (odd)
    cl_clog(log, CL_LOG_EVENT, 0, CL_MOD_CNF,
            "\nWARNING. %s %s will cause an error in the next release. Begin and\nend the name with an "
            "alphanumeric character.  Within the name\nuse an alphanumeric, a dot (.), a hyphen (-), or "
            "an underscore (_).\n",
            what, name);
  return 0;
}

int cf_private_match_regexp(const char* text, const char* pattern) {
  regex_t re;
  int rc = regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB);
  if (rc != 0) {
    char buf[256];
    regerror(rc, &re, buf, sizeof buf);
    cl_clog(nullptr, CL_LOG_ACTION, 0, CL_MOD_CNF, "%s\n", buf);
    return -1;
  }
  rc = regexec(&re, text, 0, nullptr, 0);
  regfree(&re);
  return rc;
}

int cf_check_reachable(cl* c, char** out) {
  std::string names;
  for (cf_node* n : cf_each<cf_node>(c->nodes))
    if (n->flags & CF_NODE_EXPIRED) names += std::string(n->node.node_name) + " ";
  *out = names.empty() ? nullptr : hm_strdup(names.c_str());
  return 0;
}

cl* cf_lookup_cl(uint32_t cluster_id) {
  return cf_find<cl>(cls, [&](cl* c) { return ntohl(c->cluster.cluster_id) == cluster_id; });
}

cl* cf_lookup_cl_by_name(const char* name) {
  return cf_find<cl>(cls, [&](cl* c) { return named(c, name); });
}

int cf_validate_rd_monitor_exclude_node(const char* node, yo* list) {
  if (list == nullptr || !yo_is_list(list)) return 1;
  return yo_list_find_by_value(list, "name", node) == nullptr ? 1 : 0;
}
