// The metrics-daemon client against a stand-in daemon on its root socket
// in a temporary $HMRUN: the indicator request it sends, the daemon's
// results, replies that cannot be read, no daemon at all, and the texts.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "cl_uds/cl_uds_client.h"
#include "clanalytics/clanalytics.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/platform_vars.h"
#include "utils/support/msg_test_util.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

namespace {

int connects = 0;
int counting_connect(int *fd, const char *daemon)
{
    connects++;
    return cl_rba_uds_client_connect(fd, daemon);
}

class MetricsClient : public ::testing::Test {
  protected:
    void SetUp() override
    {
        char t[] = "/tmp/hxmetrics_XXXXXX";
        dir = mkdtemp(t);
        conf = dir + "/hxcluster.conf";
        FILE *f = fopen(conf.c_str(), "w");
        fprintf(f, "HMRUN=%s\n", dir.c_str());
        fclose(f);
        platform_vars_set_file_for_test(conf.c_str());
        cl_msg_init(1, nullptr);
        connects = 0;
        hxmetricsd_connect_fn = counting_connect;
    }
    void TearDown() override
    {
        if (server.joinable())
            server.join();
        if (listener >= 0)
            close(listener);
        hxmetricsd_connect_fn = cl_rba_uds_client_connect;
        platform_vars_set_file_for_test(nullptr);
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(0, system(cmd.c_str()));
    }
    void serve_once(const std::string &reply)
    {
        if (listener < 0) {
            listener = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un un{};
            un.sun_family = AF_UNIX;
            snprintf(un.sun_path, sizeof un.sun_path, "%s/.hxmetricsd.root.socket", dir.c_str());
            ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr *>(&un), sizeof un));
            ASSERT_EQ(0, listen(listener, 4));
        }
        if (server.joinable())
            server.join();
        server = std::thread([this, reply] {
            int c = accept(listener, nullptr, nullptr);
            if (c < 0)
                return;
            request = read_frame_body(c);
            auto f = frame_bytes(reply);
            write_all(c, f.data(), f.size());
            close(c);
        });
    }
    std::string dir, conf, request;
    int listener = -1;
    std::thread server;
};

TEST_F(MetricsClient, IndicatorRequestAndTheReplies)
{
    yo *ans = yo_map_create();
    yo_set_string(ans, "AVAILABILITY", "99");
    size_t len = 0;
    char *text = yo_serialize(ans, &len);
    yo_delete(&ans);
    std::string ok = std::string("0\0", 2) + text;
    hm_free(text);

    serve_once(ok);
    const char *names[] = {"a", "b"};
    yo *answer = nullptr;
    ASSERT_EQ(0, hxmetricsd_client_get_object_kpi("package", 2, names, 1700000000, 1700003600, nullptr, &answer,
                                                  nullptr));
    ASSERT_NE(nullptr, answer);
    EXPECT_STREQ("99", yo_get_string(answer, "AVAILABILITY"));
    yo_delete(&answer);
    server.join();
    yo *req = yo_unserialize(request.c_str(), request.size());
    ASSERT_NE(nullptr, req);
    EXPECT_STREQ("getkpi", yo_get_string(req, "op"));
    EXPECT_STREQ("1700000000", yo_get_string(req, "object_start_time"));
    EXPECT_STREQ("1700003600", yo_get_string(req, "object_end_time"));
    yo *list = yo_map_get(req, "package_objects");
    ASSERT_NE(nullptr, list);
    ASSERT_EQ(2, yo_list_size(list));
    EXPECT_EQ(nullptr, yo_map_get(req, "node_objects"));
    yo_delete(&req);

    serve_once(ok);
    ASSERT_EQ(0, hxmetricsd_client_get_object_kpi("node", 1, names, 1, 2, nullptr, &answer, nullptr));
    yo_delete(&answer);
    server.join();
    req = yo_unserialize(request.c_str(), request.size());
    EXPECT_NE(nullptr, yo_map_get(req, "node_objects"));
    yo_delete(&req);

    struct Row {
        const char *what;
        std::string reply;
        int rc;
    } rows[] = {
        {"the daemon's result", std::string("24\0", 3), 24},
        {"no NUL after the result", "24", 37},
        {"a result that is no number", std::string("x\0", 2), 37},
        {"an answer that does not parse", std::string("0\0--- v1\n{", 10), 37},
        {"no answer at all", std::string("0\0", 2), 37},
    };
    for (const Row &r : rows) {
        serve_once(r.reply);
        errno = 0;
        EXPECT_EQ(r.rc, hxmetricsd_client_get_daemon_init_time_kpi(&answer, nullptr)) << r.what;
        EXPECT_EQ(r.rc, errno) << r.what;
        EXPECT_EQ(nullptr, answer) << r.what;
        server.join();
        req = yo_unserialize(request.c_str(), request.size());
        EXPECT_STREQ("get_dmn_start_time", yo_get_string(req, "op"));
        yo_delete(&req);
    }
    EXPECT_EQ(7, connects);
}

TEST_F(MetricsClient, NoDaemonAndTheTexts)
{
    yo *answer = nullptr;
    errno = 0;
    EXPECT_EQ(-1, hxmetricsd_client_get_daemon_init_time_kpi(&answer, nullptr));
    EXPECT_EQ(ENOSYS, errno);
    EXPECT_EQ(2, connects);
    EXPECT_STREQ("Failure due to unknown reason", get_err_string(99));
    EXPECT_STREQ("Cluster Metrics daemon started less than one minute ago, try after one minute.",
                 get_err_string(24));
    EXPECT_EQ(HXM_KPI_MAINTENANCE, translate_kpi_name("MAINTENANCE"));
    EXPECT_STREQ("other", translate_kpi_name("other"));
    setenv("TZ", "UTC+2", 1);
    time_t t = 1000;
    convert_ltz_epoch_to_utc_epoch_t(&t);
    EXPECT_EQ(1000 + 7200, t);
    char out[30];
    EXPECT_GT(utc_epoch_s_to_date_in_ltz(86400, out), 0);
    unsetenv("TZ");
}

} // namespace
