// The metrics-daemon client against a stand-in daemon on its root socket
// in a temporary $HMRUN: the indicator request it sends, the daemon's
// results, replies that cannot be read, no daemon at all, and the texts.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "cl_uds/cl_uds_client.h"
#include "clanalytics/clanalytics.h"
#include "e2e/support/daemon_standin.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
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
        connects = 0;
        hxmetricsd_connect_fn = counting_connect;
    }
    void TearDown() override { hxmetricsd_connect_fn = cl_rba_uds_client_connect; }
    hmtest::DaemonStandin standin{"hxmetricsd"};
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

    standin.serve_once(ok);
    const char *names[] = {"a", "b"};
    yo *answer = nullptr;
    ASSERT_EQ(0, hxmetricsd_client_get_object_kpi("package", 2, names, 1700000000, 1700003600, nullptr, &answer,
                                                  nullptr));
    ASSERT_NE(nullptr, answer);
    EXPECT_STREQ("99", yo_get_string(answer, "AVAILABILITY"));
    yo_delete(&answer);
    standin.join();
    yo *req = yo_unserialize(standin.request().c_str(), standin.request().size());
    ASSERT_NE(nullptr, req);
    EXPECT_STREQ("getkpi", yo_get_string(req, "op"));
    EXPECT_STREQ("1700000000", yo_get_string(req, "object_start_time"));
    EXPECT_STREQ("1700003600", yo_get_string(req, "object_end_time"));
    yo *list = yo_map_get(req, "package_objects");
    ASSERT_NE(nullptr, list);
    ASSERT_EQ(2, yo_list_size(list));
    EXPECT_EQ(nullptr, yo_map_get(req, "node_objects"));
    yo_delete(&req);

    standin.serve_once(ok);
    ASSERT_EQ(0, hxmetricsd_client_get_object_kpi("node", 1, names, 1, 2, nullptr, &answer, nullptr));
    yo_delete(&answer);
    standin.join();
    req = yo_unserialize(standin.request().c_str(), standin.request().size());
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
        standin.serve_once(r.reply);
        errno = 0;
        EXPECT_EQ(r.rc, hxmetricsd_client_get_daemon_init_time_kpi(&answer, nullptr)) << r.what;
        EXPECT_EQ(r.rc, errno) << r.what;
        EXPECT_EQ(nullptr, answer) << r.what;
        standin.join();
        req = yo_unserialize(standin.request().c_str(), standin.request().size());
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
