// The logging daemon's pieces: the datagrams the cluster daemon sends it
// (made by the cluster daemon's own senders, then decoded), what it
// refuses, the log files it appends to, which senders it takes, the
// incarnation it registers with, and its registration against the
// cluster daemon's own check of it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "daemon/cld_links.h"
#include "journald/journald.h"
#include "support/scratch_run.h"
#include "support/text.h"
#include "utils/core/cl_dlog.h"
#include "utils/core/cl_log_hooks.h"
#include "utils/core/hm_be.h"

namespace {

// A loopback UDP socket and its port.
int udp_socket(uint16_t *port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return -1;
    *port = ntohs(a.sin_port);
    return fd;
}

std::string receive(int fd, sockaddr_storage *from = nullptr, socklen_t *from_len = nullptr)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1)
        return "";
    char buf[JD_DATAGRAM_MAX];
    sockaddr_storage f{};
    socklen_t fl = sizeof f;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&f), &fl);
    if (from != nullptr) {
        *from = f;
        *from_len = fl;
    }
    return std::string(buf, n > 0 ? (size_t)n : 0);
}

const uint8_t *bytes(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

// The cluster daemon's senders, to a socket of the test standing for the
// logging daemon.
class Encoders : public ::testing::Test {
protected:
    int listener = -1, sender = -1;
    void SetUp() override
    {
        uint16_t port = 0;
        listener = udp_socket(&port);
        ASSERT_GE(listener, 0);
        sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        hxjournald_state.sock = sender;
        hxjournald_state.port = port;
        hxjournald_state.family = AF_INET;
    }
    void TearDown() override
    {
        hxjournald_state.sock = -1;
        hxjournald_state.port = 0;
        close(sender);
        close(listener);
    }
};

TEST_F(Encoders, WhatTheClusterDaemonSendsDecodesToWhatItMeant)
{
    jd_datagram m;
    const char *why = nullptr;

    hxjournald_local_log("/var/log/hexmoor/hxcored.log", "Dec 31 09:15:13.984:1:UTL:b4: Action - a line\n");
    std::string d = receive(listener);
    ASSERT_EQ(0, jd_decode(bytes(d), d.size(), &m, &why)) << why;
    EXPECT_EQ((uint32_t)HXJOURNALD_MSG_LOCAL_LOG, m.type);
    EXPECT_STREQ("/var/log/hexmoor/hxcored.log", m.file);
    EXPECT_EQ("Dec 31 09:15:13.984:1:UTL:b4: Action - a line\n", std::string(m.text, m.text_len));

    hxjournald_close_local_log("/var/log/hexmoor/hxcored.log");
    d = receive(listener);
    ASSERT_EQ(0, jd_decode(bytes(d), d.size(), &m, &why)) << why;
    EXPECT_EQ((uint32_t)HXJOURNALD_MSG_CLOSE_LOG, m.type);
    EXPECT_STREQ("/var/log/hexmoor/hxcored.log", m.file);

    hxjournald_state.seq = 41;
    hxjournald_syslog("hxcored[77]", 3 | (3 << 3), "Cluster formed");
    d = receive(listener);
    ASSERT_EQ(0, jd_decode(bytes(d), d.size(), &m, &why)) << why;
    EXPECT_EQ((uint32_t)HXJOURNALD_MSG_SYSLOG, m.type);
    EXPECT_STREQ("hxcored[77]", m.tag);
    EXPECT_EQ("Cluster formed", std::string(m.text, m.text_len));
    EXPECT_EQ(3 | (3 << 3), m.priority);
    EXPECT_EQ(41u, m.sequence);
}

// A well-formed log-file line, then one field changed per row.
std::string line_datagram(const std::string &file, const std::string &line)
{
    std::string d(36, '\0');
    auto put = [&](size_t at, uint32_t v) { hm_put_be32(reinterpret_cast<uint8_t *>(&d[at]), v); };
    put(0, 7);
    put(4, 1);
    put(8, 1);
    put(20, 36);
    put(24, (uint32_t)file.size() + 1);
    put(28, 36 + (uint32_t)file.size() + 1);
    put(32, (uint32_t)line.size() + 1);
    d += file + '\0' + line + '\0';
    return d;
}

TEST(Datagrams, WhatDoesNotHoldWhatItsHeadSaysIsRefused)
{
    const std::string good = line_datagram("/l/x.log", "text\n");
    auto with = [&](size_t at, uint32_t v) {
        std::string d = good;
        hm_put_be32(reinterpret_cast<uint8_t *>(&d[at]), v);
        return d;
    };
    struct Case {
        std::string d;
        const char *why;
    };
    const Case cases[] = {
        {good.substr(0, 19), "shorter than its head"},
        {good.substr(0, 35), "shorter than its head"},
        {with(8, 2), "version not understood"},
        {with(0, 9), "unknown type"},
        {with(24, 0xFFFFFFFFu), "file name past the end"},
        {with(20, 20), "file name past the end"},
        {with(24, 3), "file name without its end"},
        {line_datagram("l/x.log", "text\n"), "file name not absolute"},
        {with(32, 0xFFFFFFF0u), "line past the end"},
        {good.substr(0, good.size() - 1), "line past the end"},
        {with(32, 2), "line without its end"},
    };
    for (const Case &c : cases) {
        jd_datagram m;
        const char *why = nullptr;
        EXPECT_EQ(-1, jd_decode(bytes(c.d), c.d.size(), &m, &why)) << c.why;
        EXPECT_STREQ(c.why, why);
    }
    // A syslog line whose tag or text runs off the end.
    std::string s(36, '\0');
    hm_put_be32(reinterpret_cast<uint8_t *>(&s[0]), 6);
    hm_put_be32(reinterpret_cast<uint8_t *>(&s[4]), 1);
    hm_put_be32(reinterpret_cast<uint8_t *>(&s[8]), 1);
    hm_put_be32(reinterpret_cast<uint8_t *>(&s[20]), 36);
    hm_put_be32(reinterpret_cast<uint8_t *>(&s[28]), 40);
    jd_datagram m;
    const char *why = nullptr;
    EXPECT_EQ(-1, jd_decode(bytes(s + "tag!text\0"), 45, &m, &why));
    EXPECT_STREQ("tag without its end", why);
    std::string no_end = s + std::string("tag\0text", 8);
    EXPECT_EQ(-1, jd_decode(bytes(no_end), no_end.size(), &m, &why));
    EXPECT_STREQ("text without its end", why);
    // And the good one still passes.
    EXPECT_EQ(0, jd_decode(bytes(good), good.size(), &m, &why));
    EXPECT_STREQ("/l/x.log", m.file);
}

TEST(Files, LinesAreAppendedAndACloseTakesUpARotatedFile)
{
    hmtest::ScratchRun s("hxjournald_test.");
    ASSERT_TRUE(s.ok());
    jd_files files;
    const std::string a = s.path("a.log"), b = s.path("b.log");
    ASSERT_EQ(0, jd_write_line(&files, a.c_str(), "one\n", 4));
    ASSERT_EQ(0, jd_write_line(&files, b.c_str(), "other\n", 6));
    ASSERT_EQ(0, jd_write_line(&files, a.c_str(), "two\n", 4));
    EXPECT_EQ("one\ntwo\n", hmtest::slurp(a));
    EXPECT_EQ("other\n", hmtest::slurp(b));
    // Rotated away and closed: the next line makes the file again.
    ASSERT_EQ(0, rename(a.c_str(), (a + ".1").c_str()));
    jd_close_file(&files, a.c_str());
    ASSERT_EQ(0, jd_write_line(&files, a.c_str(), "three\n", 6));
    EXPECT_EQ("three\n", hmtest::slurp(a));
    EXPECT_EQ("one\ntwo\n", hmtest::slurp(a + ".1"));
    // Cut to nothing in place, as a rotation that copies does: the next
    // line is the file's first, with no gap where the old lines were.
    ASSERT_EQ(0, truncate(a.c_str(), 0));
    ASSERT_EQ(0, jd_write_line(&files, a.c_str(), "four\n", 5));
    EXPECT_EQ("four\n", hmtest::slurp(a));
    struct stat st{};
    ASSERT_EQ(0, stat(a.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 0777);
    // A name that cannot be a file: its error, and the others go on.
    EXPECT_EQ(EISDIR, jd_write_line(&files, s.dir().c_str(), "x\n", 2));
    EXPECT_EQ(0, jd_write_line(&files, b.c_str(), "more\n", 5));
    EXPECT_EQ("other\nmore\n", hmtest::slurp(b));
    jd_close_all(&files);
    EXPECT_TRUE(files.open.empty());
}

TEST(Senders, TheOwnerOfAPortIsReadFromTheSocketTable)
{
    const std::string table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
        "  12: 00000000:8261 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 11 2 0 0\n"
        "  13: 0100007F:1F90 00000000:0000 07 00000000:00000000 00:00000000 00000000 65534        0 12 2 0 0\n"
        "  14: 0200007F:1F90 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 13 2 0 0\n";
    uid_t uid = 99;
    EXPECT_EQ(0, jd_udp_table_owner(table.data(), table.size(), 0x8261, &uid));
    EXPECT_EQ(0u, uid);
    // Two sockets on 8080: the one that is not root's decides.
    EXPECT_EQ(0, jd_udp_table_owner(table.data(), table.size(), 8080, &uid));
    EXPECT_EQ(65534u, uid);
    EXPECT_EQ(-1, jd_udp_table_owner(table.data(), table.size(), 8081, &uid));
    const std::string junk = "no table\nat all: here\n";
    EXPECT_EQ(-1, jd_udp_table_owner(junk.data(), junk.size(), 8080, &uid));
}

// A datagram from a socket of root is taken; from a socket of nobody, or
// from an address that is not the loopback, not.
TEST(Senders, OnlyRootsSocketsOnThisNodeAreTaken)
{
    uint16_t port = 0;
    int rx = udp_socket(&port);
    ASSERT_GE(rx, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    jd_senders senders;
    const char *why = nullptr;
    int mine = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(1, sendto(mine, "x", 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof to));
    sockaddr_storage from{};
    socklen_t from_len = 0;
    ASSERT_EQ("x", receive(rx, &from, &from_len));
    EXPECT_TRUE(jd_sender_allowed(&senders, &from, from_len, 1000, &why)) << why;

    // nobody's socket stays open until the check is done.
    int ready[2], done[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(done));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char c;
        int s = -1;
        if (setgid(65534) == 0 && setuid(65534) == 0)
            s = socket(AF_INET, SOCK_DGRAM, 0);
        if (s >= 0 && sendto(s, "y", 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) == 1)
            (void)!write(ready[1], "k", 1);
        (void)!read(done[0], &c, 1);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    ASSERT_EQ("y", receive(rx, &from, &from_len));
    EXPECT_FALSE(jd_sender_allowed(&senders, &from, from_len, 1000, &why));
    EXPECT_STREQ("not from a socket of root", why);
    ASSERT_EQ(1, write(done[1], "k", 1));
    int status = 0;
    waitpid(child, &status, 0);

    sockaddr_in far{};
    far.sin_family = AF_INET;
    far.sin_addr.s_addr = inet_addr("10.1.2.3");
    far.sin_port = htons(40000);
    sockaddr_storage f{};
    memcpy(&f, &far, sizeof far);
    EXPECT_FALSE(jd_sender_allowed(&senders, &f, sizeof far, 1000, &why));
    EXPECT_STREQ("not from the loopback", why);
    for (int fd : {ready[0], ready[1], done[0], done[1], mine, rx})
        close(fd);
}

TEST(Incarnation, CountsTheStartsUnderOneToken)
{
    hmtest::ScratchRun s("hxjournald_test.");
    ASSERT_TRUE(s.ok());
    const std::string path = s.path(".hxjournald_incarnation");
    int err = -1;
    EXPECT_EQ(0u, jd_next_incarnation(path.c_str(), 7, &err));
    EXPECT_EQ(0, err);
    EXPECT_EQ(1u, jd_next_incarnation(path.c_str(), 7, &err));
    EXPECT_EQ(2u, jd_next_incarnation(path.c_str(), 7, &err));
    EXPECT_EQ("7 2\n", hmtest::slurp(path));
    // A new cluster daemon (a new token) starts again at 0.
    EXPECT_EQ(0u, jd_next_incarnation(path.c_str(), 8, &err));
    // What does not read as a count starts again too.
    {
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(nullptr, f);
        fputs("8 lots\n", f);
        fclose(f);
    }
    EXPECT_EQ(0u, jd_next_incarnation(path.c_str(), 8, &err));
    // Where it cannot be kept: still a value, and the error.
    EXPECT_EQ(0u, jd_next_incarnation(s.path("none/x").c_str(), 8, &err));
    EXPECT_EQ(ENOENT, err);
}

// The request the logging daemon makes passes the cluster daemon's check,
// and the reply it gets back is one the daemon accepts; a reply for
// another token is not.
TEST(Registration, TheDaemonsRequestIsAcceptedByTheClusterDaemon)
{
    uint8_t req[HXJOURNALD_REG_LEN];
    jd_encode_registration(req, 4242, hxjournald_token(), 3);
    unsigned char reply[HXJOURNALD_REG_LEN];
    ASSERT_EQ(HXJOURNALD_REPLY_ACCEPTED, hxjournald_register(req, sizeof req, reply));
    EXPECT_EQ(4242, hxjournald_state.port);
    EXPECT_EQ(3, hxjournald_state.incarnation);
    uint32_t answer = 0;
    EXPECT_EQ(0, jd_check_registration_reply(reply, sizeof reply, hxjournald_token(), &answer));
    EXPECT_EQ((uint32_t)HXJOURNALD_REPLY_ACCEPTED, answer);
    EXPECT_EQ(-1, jd_check_registration_reply(reply, sizeof reply, hxjournald_token() + 1, &answer));
    EXPECT_EQ(-1, jd_check_registration_reply(reply, 20, hxjournald_token(), &answer));
    hxjournald_suspend();

    jd_encode_registration(req, 4242, hxjournald_token() + 1, 0);
    ASSERT_EQ(HXJOURNALD_REPLY_BAD_TOKEN, hxjournald_register(req, sizeof req, reply));
    EXPECT_EQ(-1, jd_check_registration_reply(reply, sizeof reply, hxjournald_token() + 1, &answer));
    EXPECT_EQ((uint32_t)HXJOURNALD_REPLY_BAD_TOKEN, answer);
    EXPECT_EQ(0, hxjournald_state.port);
}

} // namespace
