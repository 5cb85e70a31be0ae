#include "module_version/support/mv_standin.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include "auto_trans/auto_trans.h"
#include "cdb/support/cdb_fixture.h"
#include "config/cf_globals.h"
#include "daemon/support/daemon_loop.h"
#include "module_version/module_version.h"
#include "statdb/statdb.h"
#include "sync/cl_sync.h"
#include "utils/cl_com_local_online.h"
#include "utils/cl_event.h"
#include "utils/clm_cluster.h"
#include "utils/hm_alloc.h"
#include "utils/hm_be.h"
#include "utils/passthru.h"

namespace mvtest {

Standin *standin;

namespace {

struct Watch {
    std::string pattern;
    cl_event_queue *queue;
};
std::vector<Watch> watches;

struct OpenTxn {
    cdbtest::Txn txn;
    std::vector<std::pair<std::string, std::string>> sets;
};

// The reply as the auto transaction gives it; the open stand-in
// transaction travels as its handle.
void post_trans_reply(cl_event_queue *q, uint32_t type, int result, OpenTxn *trans)
{
    auto *r = new auto_trans_reply{result, type, reinterpret_cast<cl_config_handle *>(trans)};
    cl_enqueue_event(q, cl_create_event(CL_AUTO_TRANS_EVENT, r,
                                        [](void *p) { delete static_cast<auto_trans_reply *>(p); }));
}

void fire(const std::vector<std::pair<std::string, std::string>> &sets)
{
    for (const auto &w : watches) {
        for (const auto &s : sets) {
            if (s.first.compare(0, w.pattern.size(), w.pattern) == 0) {
                cl_enqueue_event(w.queue, cl_create_event(CL_CONFIG_EVENT, nullptr, nullptr));
                break;
            }
        }
    }
}

void set_in(cdbtest::Txn &t, const std::string &path, const std::string &value)
{
    std::string v = value + std::string(1, '\0');
    if (cdbtest::find(path) != nullptr)
        t.update(path, v);
    else
        t.create(path, v);
}

// The configuration summary the status store reads: nodes 1 to 3.
int summary(clm_cluster **out, int, cl_clogh *)
{
    auto *c = static_cast<clm_cluster *>(hm_alloc(sizeof(clm_cluster)));
    memset(c, 0, sizeof *c);
    c->id = 77;
    c->name = hm_strdup("sectest");
    cl_list_init(&c->nodes);
    for (uint32_t id = 1; id <= 3; id++) {
        auto *n = static_cast<clm_node *>(cl_list_add(&c->nodes, sizeof(clm_node)));
        n->id = id;
        n->name = hm_strdup(("n" + std::to_string(id)).c_str());
        cl_list_init(&n->addresses);
    }
    *out = c;
    return 0;
}

} // namespace

Standin::Standin()
{
    hmtest::daemon_loop_setup();
    cdbtest::reset_database();
    cdbtest::commit_creates({"/cluster", "/module_versions"});
    watches.clear();
    standin = this;
    auto &h = module_version_hooks;
    h.db_get = [](const char *path, std::string *value) {
        const cdbo *o = cdbtest::find(path);
        if (o == nullptr)
            return ENOENT;
        *value = cdbtest::value_of(o);
        return 0;
    };
    h.db_watch = [](const char *, const char *pattern, cl_event_queue *q) {
        watches.push_back({pattern, q});
        return 0;
    };
    h.trans_begin = [](cl_event_queue *q) {
        standin->begins++;
        if (standin->refuse_begin)
            return EBUSY;
        if (standin->begin_result != 0) {
            post_trans_reply(q, AUTO_TRANS_BEGIN_REPLY, standin->begin_result, nullptr);
            return 0;
        }
        auto *t = new OpenTxn;
        EXPECT_EQ(0, t->txn.begin_rc);
        post_trans_reply(q, AUTO_TRANS_BEGIN_REPLY, 0, t);
        return 0;
    };
    h.trans_set = [](void *trans, const char *path, const char *value) {
        auto *t = static_cast<OpenTxn *>(trans);
        set_in(t->txn, path, value);
        t->sets.push_back({path, value});
        return 0;
    };
    h.trans_commit = [](void *trans, cl_event_queue *q) {
        auto *t = static_cast<OpenTxn *>(trans);
        int result = standin->commit_result;
        if (result == 0) {
            EXPECT_EQ(0, t->txn.run());
            standin->commits.push_back(t->sets);
            fire(t->sets);
        } else {
            t->txn.rollback();
            t->txn.clear();
        }
        delete t;
        post_trans_reply(q, AUTO_TRANS_COMMIT_REPLY, result, nullptr);
        return 0;
    };
    h.initiate_reformation = [] { standin->reformations++; };
    h.comm_bind = [](cl_event_queue *) { return 0; };
    h.comm_query_all = [](const void *data, uint32_t len, cl_event_queue *) {
        auto *d = static_cast<const uint8_t *>(data);
        standin->queries.emplace_back(d, d + len);
        return 0;
    };
    h.comm_reply = [](const cl_comm_msg_t *, const void *data, uint32_t len) {
        auto *d = static_cast<const uint8_t *>(data);
        standin->replies.emplace_back(d, d + len);
        return 0;
    };
    if (bc_local_node_id == 0)
        bc_local_node_id = 1; // this node, unless the caller chose
    clm_local_summary_hook = summary;
    st_init();
    st_create(0, CL_COM_STATUS_ENTRY_TYPE, CL_COM_STATUS_ENTRY_NAME);
}

Standin::~Standin()
{
    module_version_hooks = module_version_hooks_t{};
    watches.clear();
    standin = nullptr;
    st_shutdown();
    clm_local_summary_hook = nullptr;
    cdbtest::reset_database();
}

std::string Standin::value(const std::string &path) const
{
    const cdbo *o = cdbtest::find(path);
    return o == nullptr ? "" : cdbtest::value_of(o).c_str();
}

void Standin::store(const std::string &path, const std::string &value)
{
    cdbtest::Txn t;
    ASSERT_EQ(0, t.begin_rc);
    set_in(t, path, value);
    ASSERT_EQ(0, t.run());
    fire({{path, value}});
}

void publish_status(uint32_t incarnation, const std::vector<std::pair<uint32_t, bool>> &nodes, uint32_t coordinator)
{
    const uint32_t global_size = CL_COM_CS_CLUSTER_NAME + 32, item_size = CL_COM_CS_NODE_NAME + 39;
    void *pt = alloc_passthru(global_size, uint32_t(nodes.size()), item_size);
    auto *g = static_cast<uint8_t *>(pt_get_global(pt));
    hm_put_be32(g + CL_COM_CS_INCARNATION, incarnation);
    hm_put_be32(g + CL_COM_CS_CLUSTER_ID, 77);
    hm_put_be32(g + CL_SYNC_CS_COORDINATOR, coordinator);
    for (size_t i = 0; i < nodes.size(); i++) {
        auto *it = static_cast<uint8_t *>(pt_get_item(pt, uint32_t(i)));
        hm_put_be32(it + CL_COM_CS_NODE_ID, nodes[i].first);
        hm_put_be32(it + CL_COM_CS_STATUS, nodes[i].second ? 1 : 0);
    }
    EXPECT_EQ(0, st_set_status(0, CL_COM_STATUS_ENTRY_TYPE, CL_COM_STATUS_ENTRY_NAME, pt_get_size(pt), pt, 0, nullptr));
    hm_free(pt);
}

void pump()
{
    for (int i = 0; i < 1000 && cl_deliver_events() != 0; i++) {
    }
}

} // namespace mvtest
