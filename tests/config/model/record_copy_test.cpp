// The deep copy of a cluster record: every carried field equal and in
// order, in memory of its own; the fields it does not carry zero; the
// copy outliving its source; a copy failing at any object copy leaving
// nothing behind.  Also the package and policy copies on their own.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cdb/cdb_object.h"
#include "config/model/cf_list_walk.h"
#include "config/support/cf_fixture.h"
#include "config/support/cf_rich_record.h"
#include "config/verify/cf_verify.h"
#include "utils/support/log_capture.h"

#if defined(__SANITIZE_ADDRESS__)
#define HM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HM_ASAN 1
#endif
#endif

#ifdef HM_ASAN
#include <sanitizer/allocator_interface.h>
#else
// Outside the sanitizer, this program counts its live heap blocks itself
// (glibc's own figures count cached free blocks as in use).
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void __libc_free(void*);
namespace {
long live_blocks = 0;
}
extern "C" void* malloc(size_t n) {
  void* p = __libc_malloc(n);
  if (p != nullptr) live_blocks++;
  return p;
}
extern "C" void* calloc(size_t n, size_t m) {
  void* p = __libc_calloc(n, m);
  if (p != nullptr) live_blocks++;
  return p;
}
extern "C" void* realloc(void* old, size_t n) {
  void* p = __libc_realloc(old, n);
  if (old == nullptr && p != nullptr) live_blocks++;
  if (old != nullptr && n == 0) live_blocks--;
  return p;
}
extern "C" void free(void* p) {
  if (p != nullptr) live_blocks--;
  __libc_free(p);
}
#endif

namespace {

// What is live on the heap: bytes under the sanitizer, blocks otherwise.
long live_heap() {
#ifdef HM_ASAN
  return static_cast<long>(__sanitizer_get_current_allocated_bytes());
#else
  return live_blocks;
#endif
}

// The object copy that fails at the fail_at-th call.
int calls = 0;
int fail_at = 0;
cl_config_object* failing_copy(const cl_config_object* o, cl_clogh* log) {
  if (++calls == fail_at) {
    errno = EINVAL;
    return nullptr;
  }
  return cl_config_duplicate_object(o, log);
}

struct CopySeam {
  explicit CopySeam(int at) {
    calls = 0;
    fail_at = at;
    cf_set_object_copy(failing_copy);
  }
  ~CopySeam() { cf_set_object_copy(nullptr); }
};

pkg* first_pkg(cl* c) { return reinterpret_cast<pkg*>(c->pkgs.first); }
cf_node* first_node(cl* c) { return reinterpret_cast<cf_node*>(c->nodes.first); }

TEST(RecordCopy, CarriesEveryFieldInNewMemoryAndOutlivesItsSource) {
  cl* src = fx::rich_cluster();
  int on_cls = cls.count;
  std::set<const void*> src_blocks, copy_blocks;
  std::string carried = fx::dump(src, true, &src_blocks);
  cl* copy = nullptr;
  ASSERT_EQ(cf_duplicate_cluster(src, &copy, nullptr), 0);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(cls.count, on_cls) << "the copy is on no list";
  EXPECT_EQ(copy->link.next, nullptr);
  EXPECT_EQ(copy->link.prev, nullptr);
  EXPECT_EQ(fx::dump(copy, true, &copy_blocks), carried);
  std::vector<const void*> shared;
  std::set_intersection(src_blocks.begin(), src_blocks.end(), copy_blocks.begin(), copy_blocks.end(),
                        std::back_inserter(shared));
  EXPECT_TRUE(shared.empty()) << shared.size() << " blocks shared with the source";
  EXPECT_GT(copy_blocks.size(), 150u) << "the dump walks the whole record";

  // What the copy does not carry.
  EXPECT_EQ(copy->coordinator_id + copy->incarnation + copy->spare_word, 0u);
  EXPECT_EQ(copy->formation_time, 0);
  EXPECT_EQ(copy->verify_counts[0] + copy->verify_counts[3], 0u);
  EXPECT_EQ(copy->cl_devices.count + copy->services.count + copy->gms_groups.count, 0);
  cf_node* n = first_node(copy);
  EXPECT_EQ(n->status_word + n->initial_incarnation + n->first_lock_status + n->second_lock_status, 0u);
  EXPECT_EQ(n->boot_time, 0);
  EXPECT_STREQ(n->hm_patch, "");
  EXPECT_STREQ(n->distribution, "");
  EXPECT_STREQ(n->distribution_description, "");
  EXPECT_STREQ(n->arch, "");
  EXPECT_STREQ(n->virtualization, "");
  auto* vg = reinterpret_cast<cf_vg*>(n->vgs.first);
  EXPECT_EQ(vg->flags, 0x7u) << "a node's group keeps 0x1-0x4, not 0x8";
  EXPECT_EQ(reinterpret_cast<cf_cl_vg*>(copy->cl_vgs.first)->flags, 0x6fu) << "0x10 is not carried";
  EXPECT_EQ(reinterpret_cast<cf_ascii_vg*>(copy->ascii_vgs.first)->flags, 0x60u)
      << "the cluster file's groups keep their wanted bits";
  auto* sn = reinterpret_cast<cf_sub_net*>(copy->sub_nets.first);
  EXPECT_EQ(reinterpret_cast<cf_polling_target*>(sn->polling_targets.first)->nodeds.count, 0);
  pkg* p = first_pkg(copy);
  EXPECT_EQ(p->flags2 + p->viable_node_id + p->words[0], 0u);
  EXPECT_EQ(reinterpret_cast<cf_p_node*>(p->nodes.first)->online_mod_failed, 0u);

  std::string copy_full = fx::dump(copy);
  ASSERT_EQ(cf_destroy_cluster(&src), 0);
  EXPECT_EQ(src, nullptr);
  EXPECT_EQ(fx::dump(copy), copy_full) << "the copy outlives its source";
  ASSERT_EQ(cf_destroy_cluster(&copy), 0);
  EXPECT_EQ(copy, nullptr);
  EXPECT_EQ(cls.count, on_cls - 1);
}

TEST(RecordCopy, ACopyFailingAtAnyObjectLeavesNothing) {
  cl* src = fx::rich_cluster();
  std::string before = fx::dump(src);
  int on_cls = cls.count;
  // Every object copy in turn fails, until a copy gets through.
  std::set<std::string> reasons;
  int failures = 0;
  for (int at = 1; at < 1000; at++) {
    cl* copy = nullptr;
    int rc;
    {
      hmtest::LogCapture log;
      CopySeam seam(at);
      rc = cf_duplicate_cluster(src, &copy, nullptr);
      for (const auto& l : log.lines())
        if (l.category == CL_LOG_INTERNAL_ERROR && l.text.rfind("Failed to duplicate", 0) == 0) reasons.insert(l.text);
    }
    if (rc == 0) {
      cf_destroy_cluster(&copy);
      break;
    }
    failures++;
    SCOPED_TRACE("object copy " + std::to_string(at));
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(errno, EINVAL) << "errno of the failed object copy";
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(cls.count, on_cls);
  }
  EXPECT_EQ(fx::dump(src), before);
  EXPECT_GT(failures, 60) << "every object of the record was copied once";
  for (const char* kind :
       {"Failed to duplicate cluster config object.\n", "Failed to duplicate cluster object.\n",
        "Failed to duplicate genres object.\n", "Failed to duplicate GMS object.\n",
        "Failed to duplicate weight default object.\n", "Failed to duplicate cluster node object.\n",
        "Failed to duplicate cluster node subnet object.\n", "Failed to duplicate cluster node subnet6 object.\n",
        "Failed to duplicate network ip object.\n", "Failed to duplicate network ip peer object.\n",
        "Failed to duplicate network lan object.\n", "Failed to duplicate network lan peer object.\n",
        "Failed to duplicate ip6 object.\n", "Failed to duplicate ip6 peer object.\n",
        "Failed to duplicate capacity_object.\n", "Failed to duplicate subnet object.\n",
        "Failed to duplicate subnet6 object.\n", "Failed to duplicate polling target object.\n",
        "Failed to duplicate resource object.\n", "Failed to duplicate package object.\n",
        "Failed to duplicate package node object.\n", "Failed to duplicate package subnet object.\n",
        "Failed to duplicate package subnet6 object.\n", "Failed to duplicate package service object.\n",
        "Failed to duplicate package weight object.\n", "Failed to duplicate package resource object.\n",
        "Failed to duplicate resource criterion object.\n", "Failed to duplicate storage group object.\n",
        "Failed to duplicate dependency object.\n", "Failed to duplicate acp object.\n",
        "Failed to duplicate acp user object.\n"})
    EXPECT_EQ(reasons.count(kind), 1u) << kind;

  // Nothing stays allocated after any failure: the heap is back where it
  // was (the first run warms up whatever the logging keeps).
  for (int at = 1; at <= failures; at++) {
    cl* copy = nullptr;
    long heap_before = live_heap();
    {
      CopySeam seam(at);
      ASSERT_EQ(cf_duplicate_cluster(src, &copy, nullptr), -1);
    }
    if (at > 1) {
      EXPECT_EQ(live_heap(), heap_before) << "object copy " << at;
    }
  }
  cf_destroy_cluster(&src);
}

TEST(RecordCopy, PackageAndPolicyCopiesAreOnNoList) {
  cl* src = fx::rich_cluster();
  cl* dst = fx::new_cluster(9, "dst");
  pkg* p = nullptr;
  ASSERT_EQ(cf_duplicate_package(dst, first_pkg(src), &p), 0);
  EXPECT_EQ(dst->pkgs.count, 0);
  EXPECT_EQ(p->link.next, nullptr);
  cl_list_enqueue(&dst->pkgs, p);
  // The copied package dumps like its source (the cluster parts aside).
  auto pkg_lines = [](cl* c) {
    std::string d = fx::dump(c, true), out;
    for (size_t at = d.find("pkgs[0]"); at != std::string::npos; at = d.find("pkgs[0]", at + 1)) {
      size_t end = d.find('\n', at);
      out += d.substr(at, end - at + 1);
    }
    return out;
  };
  EXPECT_EQ(pkg_lines(dst), pkg_lines(src));
  ASSERT_EQ(cf_destroy_package(dst, &p), 0);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(dst->pkgs.count, 0);

  cf_acp* a = nullptr;
  ASSERT_EQ(cf_duplicate_cl_acp(dst, reinterpret_cast<cf_acp*>(src->acps.first), &a), 0);
  EXPECT_EQ(dst->acps.count, 0) << "linked by the caller";
  EXPECT_EQ(a->users.count, 2);
  cl_list_enqueue(&dst->acps, a);
  EXPECT_EQ(cf_destroy_cl_acp(dst, &a), 0);
  EXPECT_EQ(dst->acps.count, 0);

  {
    CopySeam seam(2);  // the first user's object
    a = nullptr;
    EXPECT_EQ(cf_duplicate_pkg_acp(first_pkg(src), reinterpret_cast<cf_acp*>(first_pkg(src)->acps.first), &a), -1);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(first_pkg(src)->acps.count, 1) << "the failed copy left the owner's list";
  }
  cf_destroy_cluster(&dst);
  cf_destroy_cluster(&src);
}

}  // namespace
