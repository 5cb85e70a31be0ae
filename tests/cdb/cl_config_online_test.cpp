// The cl_config_ client online, the cases that need a daemon that
// misbehaves (the ordinary node-handle and cluster-handle cases and the
// replay into a down node's file run against a real hxcored: tests/e2e/
// cl_config_online_tool.cpp): replies that break the version rule or are
// cut short (scripted answers of the local test server); an unreachable
// daemon; and the connect's choices (busy, offline on request, default
// file name), which ask no daemon.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "cdb/cdb_engine.h"
#include "cdb/cdb_trans.h"
#include "cdb/cl_config.h"
#include "cdb/cdb_confp.h"
#include "lcomm/cl_local.h"
#include "lcomm/support/lcomm_test_server.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_online.h"
#include "utils/com/cl_com_probed.h"
#include "utils/com/cl_com_query.h"
#include "utils/com/cl_com_target.h"
#include "cdb/clm_cluster.h"
#include "utils/msg/hm_net.h"
#include "utils/core/platform_vars.h"
#include "utils/support/cl_com_table.h"
#include "utils/support/log_capture.h"
#include "support/scratch_run.h"

using hmtest::com_apply;
using hmtest::com_self;


namespace {

std::string all(const hmtest::LogCapture &cap)
{
    std::string out;
    for (const auto &l : cap.lines())
        out += l.text;
    return out;
}

class Online : public hmtest::ComTable {
  protected:
    void SetUp() override
    {
        ComTable::SetUp();
        ASSERT_TRUE(scratch.ok());
        // The client reaches the cluster daemon over its local socket.
        cl_com_p_online_connect_func = cl_local_online_connect;
        cl_com_p_online_disconnect_func = cl_local_cl_disconnect;
        cl_com_p_on_local_online_root_target = 1;
    }
    void TearDown() override
    {
        if (h)
            cl_config_disconnect(&h, nullptr);
        if (node)
            cl_com_close_node(node);
        if (cluster)
            cl_com_close_cluster(cluster);
        ComTable::TearDown();
    }

    // The database file holding /a = "1" (data version 1).
    void make_file()
    {
        ASSERT_EQ(cl_config_connect_local(&h, db.c_str(), nullptr), -1);
        ASSERT_EQ(cl_config_connect_create(nullptr, &h, 0, db.c_str(), nullptr), 0);
        ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
        ASSERT_EQ(create("/a", "1"), 0);
        ASSERT_EQ(cl_config_commit_transaction(h, CL_CONFIG_COMMIT_NORMAL, nullptr), 0);
        ASSERT_EQ(cl_config_disconnect(&h, nullptr), 0);
    }

    void use_hmrun(const std::string &run)
    {
        ASSERT_TRUE(scratch.platform("HMRUN=" + run + "\nHMCONF=" + dir + "\n"));
    }

    // This node runs the cluster c1 (version 1).
    void nodes() { com_apply({com_self(local(), "c1", 7, 1)}); }

    int create(const char *path, const std::string &value)
    {
        cl_config_object *co = cl_config_allocate_object();
        cl_config_set_name(co, path);
        if (!value.empty())
            cl_config_set_value(co, value.data(), static_cast<int>(value.size()));
        int rc = cl_config_create(h, co, nullptr);
        int err = errno;
        cl_config_destroy_object(co);
        errno = err;
        return rc;
    }

    std::string value(const char *path)
    {
        cl_config_object_set *set = cl_config_lookup(h, path, 0, nullptr);
        if (!set)
            return "<" + std::to_string(errno) + ">";
        cl_config_object *co = cl_config_first_object(set);
        std::string v(static_cast<char *>(cl_config_get_value(co)),
                      static_cast<size_t>(cl_config_get_value_size(co)));
        cl_config_destroy_object_set(set);
        return v;
    }

    hmtest::ScratchRun scratch{"clcfg_on"};
    const std::string dir = scratch.dir(), db = scratch.path("hxclconfig");
    cl_config_handle *h = nullptr;
    cl_com_handle *node = nullptr, *cluster = nullptr;
};

TEST_F(Online, ConnectChoicesBusyOfflineOnRequestAndDefaultFileName)
{
    make_file(); // no daemon is asked
    // A busy cluster (its daemon takes no requests): refused when online
    // is allowed.
    com_apply({com_self(local(), "c1", 7, 1, CQI_RUNNING | CQI_BUSY)});
    node = cl_com_open_node(nullptr, local().c_str(), nullptr, nullptr);
    ASSERT_NE(node, nullptr);
    node->pnode->valid_targets = CL_COM_TARGET_BIT(CL_COM_OFFLINE_TARGET);
    {
        hmtest::LogCapture cap;
        EXPECT_EQ(cl_config_connect(node, &h, 1, db.c_str(), nullptr), -1);
        EXPECT_EQ(errno, EBUSY);
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(cap.count("Cluster is busy right now, please try your request again later.\n"), 1);
    }
    // Inside the configuration daemon the same connect reads the local
    // file, for reads only.
    cl_com_p_on_offline_target = 1;
    int rc = cl_config_connect(node, &h, 1, db.c_str(), nullptr);
    cl_com_p_on_offline_target = 0;
    ASSERT_EQ(rc, 0) << errno;
    EXPECT_EQ(h->mode, CL_CONFIG_MODE_DAEMON);
    EXPECT_EQ(cl_config_version(h, nullptr), 1u);
    EXPECT_EQ(value("/a"), "1");
    {
        hmtest::LogCapture cap;
        EXPECT_EQ(cl_config_begin_transaction(h, nullptr), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(cap.count("Invalid target for CDB begin transaction: 0\n"), 1);
    }
    ASSERT_EQ(cl_config_disconnect(&h, nullptr), 0);
    // Online not allowed: the file is read offline even so.
    ASSERT_EQ(cl_config_connect(node, &h, 0, db.c_str(), nullptr), 0) << errno;
    EXPECT_EQ(h->mode, CL_CONFIG_MODE_OFFLINE);
    EXPECT_EQ(value("/a"), "1");
    ASSERT_EQ(cl_config_disconnect(&h, nullptr), 0);
    cl_com_close_node(node);
    node = nullptr;
    hmtest::com_clear_table();

    // Without a name the file is where the oldest release keeps it.
    struct {
        const char *release;
        const char *file;
    } rows[] = {{"A.12.20.00", "$HMCONF/hxclconfig"},
                {"A.11.13", "$HMCONF/hxclconfig"},
                {"A.11.12.00", "/etc/hxcluster/hxclconfig"}};
    for (const auto &r : rows) {
        cqi self = com_self(local(), "c1", 7, 1, 0);
        strcpy(self.release_version, r.release);
        com_apply({self});
        cluster = cl_com_open_cluster("c1", nullptr, nullptr);
        ASSERT_NE(cluster, nullptr);
        ASSERT_EQ(cl_config_connect_create(cluster, &h, 0, nullptr, nullptr), 0);
        EXPECT_STREQ(h->file_name, r.file) << r.release;
        ASSERT_EQ(cl_config_disconnect(&h, nullptr), 0);
        cl_com_close_cluster(cluster);
        cluster = nullptr;
        hmtest::com_clear_table();
    }

    // The membership summary through a connect: a null summary address,
    // and a cluster nobody serves.
    clm_cluster *summary = nullptr;
    EXPECT_EQ(clm_connect_and_get_cluster_info(nullptr, nullptr, 0, nullptr), -1);
    cluster = cl_com_create_cluster("nobody", 9, 0, nullptr);
    ASSERT_NE(cluster, nullptr);
    hmtest::LogCapture cap;
    EXPECT_EQ(clm_connect_and_get_cluster_info(cluster, &summary, 0, nullptr), -1);
    EXPECT_EQ(errno, ECOMM);
    EXPECT_EQ(summary, nullptr);
    EXPECT_EQ(cap.count("Unable to connect to and load binary file from CDB.\n"), 1);
}

TEST_F(Online, BrokenRepliesAndAnUnreachableDaemon)
{
    // The daemon is played by the scripted local server: the first reply to
    // the row's request type breaks the version rule or is cut to 20 bytes;
    // version requests are otherwise answered with data version 7.
    struct Row {
        bool bad_version; // else cut short
        uint32_t type;
        const char *line; // logged by the refused call
    } rows[] = {
        {true, CONFP_BEGIN_REQ, "Configuration message version mismatch - Version= 9, Min_Cast Version= 9\n"},
        {true, CONFP_DATA_VERSION_REQ,
         "Configuration request message version mismatch- Version= 9, Min_Cast Version= 9\n"},
        {true, CONFP_LOOKUP_REQ, "cl_config_lookup - Version= 9, Min_Cast Version= 9\n"},
        {false, CONFP_BEGIN_REQ, "refused: at least 100 expected"},
        {false, CONFP_LOOKUP_REQ, "refused: at least 40 expected"},
    };
    make_file();
    nodes();
    node = cl_com_open_node(nullptr, local().c_str(), nullptr, nullptr);
    ASSERT_NE(node, nullptr);
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.bad_version ? "bad version " : "short ") + std::to_string(r.type));
        auto daemon = std::make_unique<hmtest::LcommTestServer>();
        auto broken = std::make_shared<std::atomic<int>>(0);
        daemon->serve_with(LCOMM_SERVICE_CDB, [r, broken](const std::string &req) {
            uint32_t type = req.size() >= CONFP_HEADER_SIZE ? confp_get32(req.data(), CONFP_OFF_TYPE) : 0;
            std::string rep(CONFP_HEADER_SIZE, '\0');
            confp_put32(rep.data(), CONFP_OFF_TYPE, type + 1);
            confp_put32(rep.data(), CONFP_OFF_VERSION, CONFP_VERSION);
            confp_put32(rep.data(), CONFP_OFF_MIN_VERSION, CONFP_MIN_VERSION);
            if (type == CONFP_DATA_VERSION_REQ)
                confp_put32(rep.data(), CONFP_OFF_E, 7);
            if (type == r.type && (*broken)++ == 0) {
                if (r.bad_version) {
                    confp_put32(rep.data(), CONFP_OFF_VERSION, 9);
                    confp_put32(rep.data(), CONFP_OFF_MIN_VERSION, 9);
                } else {
                    rep.resize(20);
                }
            }
            return rep;
        });
        use_hmrun(daemon->dir());
        ASSERT_EQ(cl_config_connect(node, &h, 1, db.c_str(), nullptr), 0);
        hmtest::LogCapture cap;
        errno = 0;
        if (r.type == CONFP_BEGIN_REQ) {
            EXPECT_EQ(cl_config_begin_transaction(h, nullptr), -1);
            EXPECT_EQ(h->id.word[0], 0u);
        } else if (r.type == CONFP_DATA_VERSION_REQ) {
            EXPECT_EQ(cl_config_version(h, nullptr), 0u);
        } else {
            EXPECT_EQ(cl_config_lookup(h, "/a", 0, nullptr), nullptr);
        }
        EXPECT_EQ(errno, EPROTO);
        EXPECT_EQ(cap.count(r.line), 1) << all(cap);
        EXPECT_EQ(broken->load(), 1);
        // The good path still works on the same connection.
        EXPECT_EQ(cl_config_version(h, nullptr), 7u);
        ASSERT_EQ(cl_config_disconnect(&h, nullptr), 0);
        // The connection to the stopped daemon is not reused.
        cl_com_shutdown_target(node, CL_COM_ONLINE_TARGET, nullptr);
        daemon.reset();
    }

    // No daemon at all: the version is all ones with the sender's errno.
    use_hmrun(dir);
    ASSERT_EQ(cl_config_connect(node, &h, 1, db.c_str(), nullptr), 0);
    hmtest::LogCapture cap;
    errno = 0;
    EXPECT_EQ(cl_config_version(h, nullptr), 0xffffffffu);
    EXPECT_NE(errno, 0);
    EXPECT_EQ(cap.count("Error while opening communication target.\n"), 1) << all(cap);
}

} // namespace
