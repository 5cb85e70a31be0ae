// Standard-output listener against a listener on 127.0.0.1: both outputs
// reach it while redirected and come back afterwards; a second redirect
// changes nothing; disconnect while redirected restores first; a
// three-part address is refused before any socket exists.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "cmdcln/sl_listener.h"
#include "utils/support/log_capture.h"

namespace {

int open_fds()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (readdir(d) != nullptr)
        n++;
    closedir(d);
    return n;
}

// A listening socket on 127.0.0.1 with its port.
int listener(unsigned *port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
    EXPECT_EQ(listen(s, 1), 0);
    socklen_t len = sizeof sin;
    getsockname(s, reinterpret_cast<sockaddr *>(&sin), &len);
    *port = ntohs(sin.sin_port);
    return s;
}

ino_t inode_of(int fd)
{
    struct stat st{};
    fstat(fd, &st);
    return st.st_ino;
}

std::string read_all(int fd)
{
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

TEST(StdListener, RedirectArrivesAndIsRestored)
{
    hmtest::LogCapture cap;
    unsigned port = 0;
    int l = listener(&port);
    ino_t out_before = inode_of(1), err_before = inode_of(2);
    ASSERT_EQ(sl_connect("127.0.0.1", port, nullptr), 0);
    EXPECT_EQ(cap.count("Successfully connected to std listener at 127.0.0.1"), 1);
    int peer = accept(l, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    EXPECT_EQ(sl_connect("127.0.0.1", port, nullptr), 0);
    EXPECT_EQ(cap.count("already connected to std listener\n"), 1);

    EXPECT_EQ(sl_restore_stdout(nullptr), 0); // nothing redirected yet
    ASSERT_EQ(sl_redirect_outerr(nullptr), 0);
    EXPECT_EQ(inode_of(1), inode_of(sl_connection_fd()));
    EXPECT_EQ(sl_redirect_stdout(nullptr), 0); // second redirect: no change
    EXPECT_EQ(cap.count("Redirected stdout"), 1);
    printf("to the listener\n");
    fflush(stdout); // full buffering on a socket; restore flushes too
    fprintf(stderr, "errors too\n");
    ASSERT_EQ(sl_restore_outerr(nullptr), 0);
    EXPECT_EQ(inode_of(1), out_before);
    EXPECT_EQ(inode_of(2), err_before);
    printf("[ back on the terminal ]\n");

    // Disconnect while redirected gives both outputs back first.
    ASSERT_EQ(sl_redirect_outerr(nullptr), 0);
    printf("last line\n");
    EXPECT_EQ(sl_disconnect(nullptr), 0);
    EXPECT_EQ(inode_of(1), out_before);
    EXPECT_EQ(inode_of(2), err_before);
    EXPECT_EQ(sl_connection_fd(), -1);
    EXPECT_EQ(read_all(peer), "to the listener\nerrors too\nlast line\n");
    EXPECT_EQ(sl_disconnect(nullptr), -1);
    close(peer);
    close(l);
}

TEST(StdListener, BadAddressAndRefusedConnection)
{
    hmtest::LogCapture cap;
    int before = open_fds();
    EXPECT_EQ(sl_connect("10.0.0", 9, nullptr), -1);
    EXPECT_EQ(cap.count("10.0.0 is not a valid ipv4 address\n"), 1);
    EXPECT_EQ(open_fds(), before);
    EXPECT_EQ(sl_connection_fd(), -1);
    // A port nobody listens on: refused, the socket closed again.
    unsigned port = 0;
    int l = listener(&port);
    close(l);
    EXPECT_EQ(sl_connect("127.0.0.1", port, nullptr), -1);
    EXPECT_EQ(cap.count("Could not connect to 127.0.0.1: Connection refused\n"), 1);
    EXPECT_EQ(open_fds(), before);
    EXPECT_EQ(sl_redirect_stdout(nullptr), 0); // not connected: nothing to do
}

} // namespace
