#include "e2e/support/daemon_standin.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "utils/core/platform_vars.h"
#include "utils/msg/cl_msg.h"
#include "utils/support/msg_test_util.h"

namespace hmtest {

DaemonStandin::DaemonStandin(const std::string &daemon) : daemon_(daemon)
{
    std::string t = "/tmp/" + daemon + "_XXXXXX";
    if (mkdtemp(t.data()) == nullptr) {
        ADD_FAILURE() << "no temporary directory " << t;
        return;
    }
    dir_ = t;
    const std::string conf = dir_ + "/hxcluster.conf";
    FILE *f = fopen(conf.c_str(), "w");
    fprintf(f, "HMRUN=%s\n", dir_.c_str());
    fclose(f);
    platform_vars_set_file_for_test(conf.c_str());
    cl_msg_init(1, nullptr);
}

DaemonStandin::~DaemonStandin()
{
    join();
    if (listener_ >= 0)
        close(listener_);
    platform_vars_set_file_for_test(nullptr);
    if (!dir_.empty()) {
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(0, system(cmd.c_str()));
    }
}

void DaemonStandin::serve_once(const std::string &reply, bool close_only)
{
    if (listener_ < 0) {
        listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un un{};
        un.sun_family = AF_UNIX;
        snprintf(un.sun_path, sizeof un.sun_path, "%s/.%s.root.socket", dir_.c_str(), daemon_.c_str());
        ASSERT_EQ(0, bind(listener_, reinterpret_cast<sockaddr *>(&un), sizeof un));
        ASSERT_EQ(0, listen(listener_, 4));
    }
    join();
    server_ = std::thread([this, reply, close_only] {
        int c = accept(listener_, nullptr, nullptr);
        if (c < 0)
            return;
        request_ = read_frame_body(c);
        if (!close_only) {
            auto f = frame_bytes(reply);
            write_all(c, f.data(), f.size());
        }
        close(c);
    });
}

void DaemonStandin::join()
{
    if (server_.joinable())
        server_.join();
}

} // namespace hmtest
