// The node flags of the configuration daemon's status query, read from the
// cluster daemon's per-node status value (a pass-through container that
// comes from another process) and, for this node without a status value,
// from whether its cluster daemon runs.
#include <errno.h>

#include <gtest/gtest.h>
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "config/daemon/cfgd.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/passthru.h"

namespace {

struct Item {
  uint32_t kind, node_id, state;
};

// A per-node status value holding items, in the cluster daemon's layout.
struct StatusValue {
  std::unique_ptr<void, void (*)(void *)> pt{nullptr, hm_free};
  uint32_t len = 0;
  explicit StatusValue(const std::vector<Item> &items, uint32_t item_size = CFGD_CM_ITEM_STATE + 8) {
    pt.reset(alloc_passthru(8, static_cast<uint32_t>(items.size()), item_size));
    len = pt_get_size(pt.get());
    for (size_t i = 0; i < items.size(); i++) {
      auto *it = static_cast<uint8_t *>(pt_get_item(pt.get(), static_cast<uint32_t>(i)));
      hm_put_be32(it, items[i].kind);
      hm_put_be32(it + CFGD_CM_ITEM_NODE_ID, items[i].node_id);
      // Items too small to hold a state get none.
      if (item_size >= CFGD_CM_ITEM_STATE + 4) hm_put_be32(it + CFGD_CM_ITEM_STATE, items[i].state);
    }
  }
};

constexpr uint32_t K = CFGD_CM_ITEM_KIND;

TEST(QueryFlags, EachClusterStateGivesItsNodeFlags) {
  struct Row {
    uint32_t state, flags;
  } rows[] = {
      {1, CFGD_QF_STARTING | CFGD_QF_UP},      {2, CFGD_QF_FAILED | CFGD_QF_DOWN},
      {3, CFGD_QF_DISABLED | CFGD_QF_DOWN},    {4, CFGD_QF_RECONFIGURING | CFGD_QF_UP},
      {5, CFGD_QF_UP},                         {6, CFGD_QF_DOWN},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.state);
    // The node's item is found among the others', whatever its place.
    StatusValue v({{K, 1, 5}, {K, 7, r.state}, {K, 3, 6}});
    errno = 0;
    EXPECT_EQ(get_node_status_flags(v.pt.get(), v.len, 7, CFGD_QUERY_VERSION), r.flags);
  }
}

TEST(QueryFlags, StatusValuesThatCannotBeReadGiveNoFlags) {
  StatusValue good({{K, 1, 5}, {K, 2, 5}});
  StatusValue other_kind({{K + 1, 1, 5}, {K, 2, 5}});
  StatusValue bad_state({{K, 2, 7}});
  StatusValue zero_state({{K, 2, 0}});
  StatusValue short_items({{K, 2, 5}}, CFGD_CM_ITEM_STATE);
  struct Row {
    const char *what;
    const void *value;
    uint32_t len, node;
    int err;
  } rows[] = {
      {"no value", nullptr, 0, 2, EINVAL},
      {"shorter than its size word", good.pt.get(), good.len - 1, 2, EINVAL},
      {"only the header's first bytes", good.pt.get(), 16, 2, EINVAL},
      {"no item for the node", good.pt.get(), good.len, 9, ENOENT},
      {"an item of another kind before the node's", other_kind.pt.get(), other_kind.len, 2, EIO},
      {"a state beyond the known ones", bad_state.pt.get(), bad_state.len, 2, EIO},
      {"state zero", zero_state.pt.get(), zero_state.len, 2, EIO},
      {"items too small to hold a state", short_items.pt.get(), short_items.len, 2, EIO},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    errno = 0;
    EXPECT_EQ(get_node_status_flags(r.value, r.len, r.node, CFGD_QUERY_VERSION), 0u);
    EXPECT_EQ(errno, r.err);
  }
}

TEST(QueryFlags, ThisNodeWithoutAStatusValue) {
  // Running but with no status entry yet: starting; running with the entry
  // unreadable for another reason: busy; not running: down.
  EXPECT_EQ(get_local_unstatus_flags(1, CFGD_SDB_NO_ENTRY), uint32_t(CFGD_QF_STARTING | CFGD_QF_UP));
  EXPECT_EQ(get_local_unstatus_flags(1, 6001), uint32_t(CFGD_QF_BUSY | CFGD_QF_UP));
  EXPECT_EQ(get_local_unstatus_flags(1, 0), uint32_t(CFGD_QF_BUSY | CFGD_QF_UP));
  EXPECT_EQ(get_local_unstatus_flags(0, CFGD_SDB_NO_ENTRY), uint32_t(CFGD_QF_DOWN));
  EXPECT_EQ(get_local_unstatus_flags(0, 0), uint32_t(CFGD_QF_DOWN));
}

}  // namespace
