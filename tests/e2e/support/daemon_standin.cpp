#include "e2e/support/daemon_standin.h"

#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "utils/msg/cl_msg.h"
#include "utils/support/msg_test_util.h"

namespace hmtest {

DaemonStandin::DaemonStandin(const std::string &daemon) : daemon_(daemon), scratch_(daemon + "_")
{
    if (scratch_.ok() && scratch_.platform("HMRUN=" + scratch_.dir() + "\n"))
        cl_msg_init(1, nullptr);
}

// The directory and the platform file go with scratch_, after this.
DaemonStandin::~DaemonStandin()
{
    join();
    if (listener_ >= 0)
        close(listener_);
}

void DaemonStandin::serve_once(const std::string &reply, bool close_only)
{
    if (listener_ < 0) {
        listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un un{};
        un.sun_family = AF_UNIX;
        snprintf(un.sun_path, sizeof un.sun_path, "%s/.%s.root.socket", scratch_.dir().c_str(), daemon_.c_str());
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
