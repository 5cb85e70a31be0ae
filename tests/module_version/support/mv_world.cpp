#include "module_version/support/mv_world.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "config/model/cf_globals.h"
#include "gmsg/gmsg.h"
#include "module_version/module_version.h"
#include "security/security_srv.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_init.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_map.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"

namespace mvtest {

World *world;

namespace {

std::vector<uint8_t> header(std::initializer_list<uint32_t> words, size_t size)
{
    std::vector<uint8_t> out(size, 0);
    size_t i = 0;
    for (uint32_t w : words)
        hm_put_be32(out.data() + 4 * i++, w);
    return out;
}

cl_comm_msg_t *new_msgs(size_t n)
{
    auto *m = static_cast<cl_comm_msg_t *>(hm_alloc(sizeof(cl_comm_msg_t) * (n ? n : 1)));
    memset(m, 0, sizeof(cl_comm_msg_t) * (n ? n : 1));
    return m;
}

void *copy(const std::vector<uint8_t> &b)
{
    void *p = hm_alloc(b.size() ? b.size() : 1);
    if (!b.empty())
        memcpy(p, b.data(), b.size());
    return p;
}

} // namespace

std::vector<uint8_t> reply_of(const std::vector<std::pair<std::string, std::string>> &modules)
{
    cl_map *map = cl_map_create();
    cl_map_set_uint_value(map, "num_modules", uint32_t(modules.size()));
    for (size_t i = 0; i < modules.size(); i++) {
        cl_map_set_value(map, ("module[" + std::to_string(i) + "].module_id").c_str(), modules[i].first.c_str());
        cl_map_set_value(map, ("module[" + std::to_string(i) + "].module_version").c_str(),
                         modules[i].second.c_str());
    }
    size_t len = 0;
    char *text = cl_map_serialize(map, &len);
    cl_map_delete(&map);
    size_t n = strlen(text) + 1;
    std::vector<uint8_t> out = header({4, 2, 2, 20, uint32_t(n)}, 20 + n);
    memcpy(out.data() + 20, text, n);
    free(text);
    return out;
}

std::vector<uint8_t> reply_all(const std::string &pm, const std::string &cm, const std::string &security)
{
    return reply_of({{MV_SEC, security}, {MV_PM, pm}, {MV_CM, cm}});
}

std::vector<uint8_t> old_reply(const std::string &security)
{
    std::vector<uint8_t> out = header({1, 1, 1, 0}, 56);
    memcpy(out.data() + 16, security.c_str(), security.size() + 1);
    return out;
}

World::World()
{
    world = this;
    bc_local_node_id = 1;
    EXPECT_EQ(0, module_version_init());
    module_version_set_supported("PACKAGE_MANAGER_MODULE_VERSION", nullptr);
    module_version_reg_callback("PACKAGE_MANAGER_MODULE_VERSION", nullptr);
    cm_queue = cl_create_event_queue(
        "cm version events",
        [](cl_event *e) {
            EXPECT_EQ(CL_MODULE_VERSION_EVENT, cl_get_event_type(e));
            auto *d = static_cast<module_version_event_data *>(cl_get_event(e));
            world->cm_seen.push_back({d->module_id, d->version});
            cl_delete_event(e);
        },
        CL_EVENT_QUEUE_LOW_PRIORITY);
    module_version_set_supported("CM_RCOMM_MODULE_VERSION", "A.02.00");
    module_version_reg_callback("CM_RCOMM_MODULE_VERSION", cm_queue);
    static bool com_ready = cl_com_p_init(1, "mvtest", nullptr) == 0;
    EXPECT_TRUE(com_ready);
    security_hooks.open_cluster = [] { return cl_com_create_temporary_cluster("sectest", 11, nullptr); };
    security_hooks.rlog = [](const char *line) { world->security_lines.push_back(line); };
    security_init();
}

World::~World()
{
    security_shutdown();
    security_hooks = security_hooks_t{};
    module_version_shutdown();
    cl_delete_event_queue(cm_queue);
    module_version_retry_usec = MODULE_VERSION_RETRY_USEC;
    bc_local_node_id = 0;
    world = nullptr;
}

void World::answer(const std::vector<Reply> &replies, uint32_t overall)
{
    auto *r = static_cast<cl_comm_replies *>(hm_alloc(sizeof(cl_comm_replies)));
    r->key = nullptr;
    r->status = overall;
    r->num_replies = uint32_t(replies.size());
    r->replies = new_msgs(replies.size());
    for (size_t i = 0; i < replies.size(); i++) {
        r->replies[i].node_id = replies[i].node;
        r->replies[i].status = replies[i].status;
        r->replies[i].data = copy(replies[i].bytes);
        r->replies[i].data_length = uint32_t(replies[i].bytes.size());
    }
    cl_enqueue_event(module_version_queue(),
                     cl_create_event(CL_REMOTE_REPLY_EVENT, r, [](void *p) {
                         auto *rr = static_cast<cl_comm_replies *>(p);
                         cl_comm_free_replies(&rr);
                     }));
    pump();
}

std::vector<uint8_t> World::ask(const std::vector<uint8_t> &request)
{
    cl_comm_msg_t *m = new_msgs(1);
    m->node_id = 2;
    m->data = copy(request);
    m->data_length = uint32_t(request.size());
    size_t before = db.replies.size();
    cl_enqueue_event(module_version_queue(), cl_create_event(CL_REMOTE_MSG_EVENT, m, [](void *p) {
                         auto *mm = static_cast<cl_comm_msg_t *>(p);
                         cl_comm_free(&mm, 1);
                     }));
    pump();
    EXPECT_EQ(before + 1, db.replies.size());
    return db.replies.size() > before ? db.replies.back() : std::vector<uint8_t>{};
}

std::vector<std::pair<std::string, std::string>> World::cm_events()
{
    auto out = cm_seen;
    cm_seen.clear();
    return out;
}

} // namespace mvtest
