#include "module_version/support/mv_standin.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <cstdint>

#include "auto_trans/auto_trans.h"
#include "cdb/cdb_tree.h"
#include "cdb/cl_config.h"
#include "cdb/cl_config_callback.h"
#include "cdb/cld_config_daemon.h"
#include "cdb/cld_repl_core.h"
#include "cdb/cld_repl_trans.h"
#include "cdb/support/cdb_fixture.h"
#include "config/model/cf_globals.h"
#include "module_version/module_version.h"
#include "statdb/statdb.h"
#include "sync/cl_sync.h"
#include "utils/com/cl_com_local_online.h"
#include "utils/core/cl_event.h"
#include "cdb/clm_cluster.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/passthru.h"

namespace mvtest {

Standin *standin;

namespace {

// Updates the object when the database has it, else creates it.
int set_in(cl_config_handle *h, const std::string &path, const std::string &value)
{
    cl_config_object_set *found = cl_config_lookup(h, path.c_str(), 0, nullptr);
    int rc;
    if (found != nullptr) {
        cl_config_object *co = cl_config_first_object(found);
        cl_config_set_value(co, value.c_str(), int(value.size() + 1));
        rc = cl_config_update(h, co, nullptr);
        cl_config_destroy_object_set(found);
    } else {
        cl_config_object *co = cl_config_allocate_object();
        cl_config_set_name(co, path.c_str());
        cl_config_set_value(co, value.c_str(), int(value.size() + 1));
        rc = cl_config_create(h, co, nullptr);
        cl_config_destroy_object(co);
    }
    return rc;
}

std::string text_of(const cl_config_object *co)
{
    const char *v = static_cast<const char *>(cl_config_get_value(co));
    int size = cl_config_get_value_size(co);
    return v != nullptr && size > 0 ? std::string(v, strnlen(v, size_t(size))) : std::string();
}

// The change callback of the versions: vetoes prepares on request and
// records what each commit sets.
void watch_versions(cl_event *e)
{
    auto *ev = static_cast<cl_config_event *>(cl_get_event(e));
    if (cl_get_event_type(e) == CL_CONFIG_EVENT && ev != nullptr) {
        if (cl_config_is_prepare(ev)) {
            ev->result = standin->veto;
        } else if (cl_config_is_commit(ev) && !standin->storing) {
            std::vector<std::pair<std::string, std::string>> sets;
            for (cdb_conf_op *op = cl_config_first_operation(ev); op != nullptr; op = cl_config_next_operation(op)) {
                cl_config_object *co = nullptr;
                if (cl_config_is_create(op, &co) || cl_config_is_update(op, &co))
                    sets.push_back({cl_config_get_name(co), text_of(co)});
            }
            standin->commits.push_back(sets);
        }
    }
    cl_delete_event(e);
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

Standin::Standin(uint32_t id) : node(id)
{
    dir = cdbtest::repl_env_up();
    bc_local_node_id = node;
    config_coordinator = node;
    cdbtest::repl_nodes({node});
    cdbtest::commit_creates({"/cluster", "/module_versions"});
    cld_config_daemon_setup();
    auto_trans_setup(nullptr);
    standin = this;
    watcher = cl_create_event_queue("version watcher", watch_versions, CL_EVENT_QUEUE_LOW_PRIORITY);
    for (const char *pattern : {"/module_versions", "/cluster/security"})
        EXPECT_EQ(0, cl_config_create_callback_e(nullptr, "version watcher", pattern, CDB_LOOKUP_SUBTREE, 1, nullptr,
                                                 watcher, nullptr));
    // The module's database and transaction calls stay the daemon's own.
    auto &h = module_version_hooks;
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
    clm_local_summary_hook = summary;
    st_init();
    st_create(0, CL_COM_STATUS_ENTRY_TYPE, CL_COM_STATUS_ENTRY_NAME);
}

Standin::~Standin()
{
    module_version_hooks = module_version_hooks_t{};
    st_shutdown();
    clm_local_summary_hook = nullptr;
    cdbtest::pump();
    auto_trans_teardown();
    cld_config_daemon_teardown();
    cdbtest::repl_env_down(dir);
    cl_delete_event_queue(watcher);
    standin = nullptr;
}

void Standin::refuse_begins(bool on)
{
    config_coordinator = on ? 0 : node;
    config_incarnation = on ? 0 : 7;
}

void Standin::fail_begins(bool on)
{
    coord_state.node_states[0].msg_version = on ? 2 : CDB_MSG_VERSION;
}

void Standin::veto_commits(int status) { veto = status; }

size_t Standin::begins_sent() const { return rec.sent_of(CONF_BEGIN_REQ).size(); }

std::string Standin::value(const std::string &path) const
{
    const cdbo *o = cdbtest::find(path);
    return o == nullptr ? "" : cdbtest::value_of(o).c_str();
}

void Standin::store(const std::string &path, const std::string &value)
{
    storing = true;
    cl_event_queue *q = cl_create_event_queue("store", nullptr, CL_EVENT_QUEUE_LOW_PRIORITY);
    ASSERT_EQ(0, auto_trans_begin_trans_e(q));
    pump();
    cl_event *e = cl_first_event(q);
    ASSERT_NE(nullptr, e);
    cl_remove_event(q, e);
    const void *r = cl_get_event(e);
    EXPECT_EQ(0, auto_trans_event_get_result(r));
    EXPECT_EQ(0, set_in(auto_trans_event_get_trans_info(r), path, value));
    cl_delete_event(e);
    auto_trans_commit_trans_e();
    pump();
    while ((e = cl_first_event(q)) != nullptr) {
        cl_remove_event(q, e);
        EXPECT_EQ(0, auto_trans_event_get_result(cl_get_event(e)));
        cl_delete_event(e);
    }
    cl_delete_event_queue(q);
    storing = false;
    EXPECT_EQ(value, this->value(path));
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

void pump() { cdbtest::pump(); }

} // namespace mvtest
