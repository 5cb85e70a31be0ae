// hxnetset's retries against a network monitor that answers busy: an add
// is asked again after each EBUSY, a wait between two asks, five asks in
// all; the other requests are asked once. The monitor's socket here is a
// listener in a private $HMRUN that answers each request with the next
// result of its list (what the real monitor's reply carries).
#include <gtest/gtest.h>

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/scratch_run.h"
#include "cmd/hxnetset.h"
#include "utils/core/cl_map.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/platform_vars.h"

namespace {

int waits = 0;
void count_wait() { waits++; }

class HxnetsetBusy : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { cl_msg_init(1, nullptr); }
    void SetUp() override
    {
        ASSERT_TRUE(scratch.ok());
        ASSERT_TRUE(scratch.platform("HMRUN=" + dir + "\n"));
        ASSERT_EQ(0, cl_msg_uds_listen(&listener, (dir + "/.hxlinkd.root.socket").c_str(), 0600, nullptr));
        waits = 0;
    }
    void TearDown() override
    {
        if (server.joinable())
            server.join();
        cl_msg_close(listener);
    }
    // Answers one request per result, in order, each within 10 s; the ops
    // of the requests in ops.
    void serve(std::vector<uint32_t> results)
    {
        server = std::thread([this, results] {
            for (uint32_t result : results) {
                pollfd p{listener, POLLIN, 0};
                if (poll(&p, 1, 10000) != 1)
                    return;
                int fd = -1;
                if (cl_msg_uds_accept(listener, &fd, nullptr) != 0)
                    return;
                void *data = nullptr;
                uint32_t len = 0;
                timeval tv{10, 0};
                if (cl_msg_tcp_recv(fd, &data, &len, &tv, nullptr) == 0) {
                    cl_map *request = cl_map_unserialize(static_cast<const char *>(data), len);
                    const char *op = request != nullptr ? cl_map_get_value(request, "op") : nullptr;
                    ops.push_back(op != nullptr ? op : "?");
                    cl_map_delete(&request);
                    cl_msg_free(&data);
                    cl_map *reply = cl_map_create();
                    cl_map_set_uint_value(reply, "result", result);
                    size_t n = 0;
                    char *text = cl_map_serialize(reply, &n);
                    cl_map_delete(&reply);
                    cl_msg_tcp_send(fd, text, n, nullptr);
                    free(text);
                }
                cl_msg_close(fd);
            }
        });
    }
    int run(char action, std::string *err_text)
    {
        hxnetset_args a;
        a.action = action;
        a.address = "10.1.0.50";
        a.subnet = "10.1.0.0";
        char *buf = nullptr;
        size_t size = 0;
        FILE *err = open_memstream(&buf, &size);
        int rc = hxnetset_run("hxnetset", a, "pkgA", err, count_wait);
        fclose(err);
        *err_text = buf != nullptr ? buf : "";
        free(buf);
        if (server.joinable())
            server.join();
        return rc;
    }
    hmtest::ScratchRun scratch{"hxnetset_busy."};
    const std::string dir = scratch.dir();
    int listener = -1;
    std::thread server;
    std::vector<std::string> ops;
};

TEST_F(HxnetsetBusy, AnAddIsAskedFiveTimesWhileTheMonitorIsBusy)
{
    std::string err;
    serve({EBUSY, EBUSY, EBUSY, EBUSY, EBUSY});
    EXPECT_EQ(1, run('a', &err));
    EXPECT_EQ(std::vector<std::string>(5, "add"), ops) << err;
    EXPECT_EQ(4, waits);

    ops.clear();
    waits = 0;
    serve({EBUSY, EBUSY, 0});
    EXPECT_EQ(0, run('a', &err)) << err;
    EXPECT_EQ(std::vector<std::string>(3, "add"), ops);
    EXPECT_EQ(2, waits);
    EXPECT_EQ("", err);

    // An answer other than busy ends the add at once.
    ops.clear();
    waits = 0;
    serve({EBUSY, EEXIST});
    EXPECT_EQ(1, run('a', &err));
    EXPECT_EQ(2u, ops.size());
    EXPECT_EQ(1, waits);
    EXPECT_NE(std::string::npos, err.find("hxnetset: IP address 10.1.0.50 is already configured on the subnet.")) << err;
}

TEST_F(HxnetsetBusy, RemoveAndTestAreAskedOnce)
{
    std::string err;
    for (char action : {'r', 't'}) {
        SCOPED_TRACE(std::string(1, action));
        ops.clear();
        waits = 0;
        serve({EBUSY});
        EXPECT_EQ(1, run(action, &err));
        EXPECT_EQ(1u, ops.size());
        EXPECT_EQ(0, waits);
    }
}

} // namespace
