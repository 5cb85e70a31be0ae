#include "e2e/support/cfgd_session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>

#include "utils/com/support/frame_io.h"
#include "e2e/support/cfgd_datagram.h"
#include "e2e/support/harness.h"
#include "support/text.h"
#include "utils/com/cl_com_msg.h"
#include "utils/com/cl_com_token.h"

namespace hmtest {
namespace cfgd_client {

int tcp_connect(const std::string &addr)
{
    sockaddr_storage ss = {};
    socklen_t len;
    if (addr.find(':') == std::string::npos) {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(TestCluster::kCfgPort);
        inet_pton(AF_INET, addr.c_str(), &a->sin_addr);
        len = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(TestCluster::kCfgPort);
        inet_pton(AF_INET6, addr.c_str(), &a->sin6_addr);
        len = sizeof *a;
    }
    int fd = socket(ss.ss_family, SOCK_STREAM, 0);
    timeval t{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
    if (connect(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_body(int fd, const void *data, size_t len)
{
    return hmtest::frame_io.send(fd, data, len, nullptr) == 0;
}

int recv_body(int fd, std::vector<uint8_t> *body, int ms)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1)
        return -1;
    void *data = nullptr;
    uint32_t len = 0;
    timeval t{ms / 1000 + 1, 0};
    if (hmtest::frame_io.recv(fd, &data, &len, &t, nullptr) != 0)
        return 0;
    body->assign(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + len);
    hmtest::frame_io.free(&data);
    return 1;
}

long ack_error(const std::vector<uint8_t> &b, uint32_t op)
{
    if (b.size() != 44 || reply_word(b, 4) != GENERIC_ACK || reply_word(b, 32) != op)
        return -1;
    return reply_word(b, 40);
}

int ask_token(int fd, const std::string &host, const std::string &user, std::string *token,
              long *error, int ms)
{
    void *msg = nullptr;
    uint32_t len = 0;
    cl_com_token_build_req(host.c_str(), user.c_str(), (uint32_t)getpid(), "cfgd_client",
                           &msg, &len);
    bool sent = send_body(fd, msg, len);
    free(msg);
    if (!sent)
        return -1;
    std::vector<uint8_t> r;
    int got = recv_body(fd, &r, ms);
    if (got <= 0)
        return got == 0 ? -2 : -3;
    *error = ack_error(r, SECURITY_TOKEN_REQ);
    if (*error < 0)
        *error = ack_error(r, 0) >= 0 ? 1000 + ack_error(r, 0) : -1;
    if (r.size() != TOKEN_ACK_LEN || reply_word(r, 4) != SECURITY_TOKEN_ACK)
        return -4;
    uint32_t status = 0;
    const void *t = nullptr;
    uint32_t tl = 0;
    if (cl_com_token_parse_ack(r.data(), (uint32_t)r.size(), &status, &t, &tl) != 0 || status != 0)
        return -5;
    token->assign(static_cast<const char *>(t), tl);
    return 0;
}

long echo_token(int fd, const std::string &host, const std::string &user, const std::string &token)
{
    void *msg = nullptr;
    uint32_t len = 0;
    cl_com_token_build_validate(host.c_str(), user.c_str(), token.data(), (uint32_t)token.size(),
                                &msg, &len);
    bool sent = send_body(fd, msg, len);
    free(msg);
    std::vector<uint8_t> r;
    if (!sent)
        return -1;
    int got = recv_body(fd, &r, 5000);
    if (got <= 0)
        return got == 0 ? -2 : -3;
    return ack_error(r, SECURITY_TOKEN_VALIDATE_REQ);
}

bool closes_without_reply(int fd, int ms)
{
    std::vector<uint8_t> r;
    return recv_body(fd, &r, ms) == 0;
}

int authenticate(int fd, const std::string &host, const std::string &user)
{
    std::string token;
    long error = 0;
    int rc = ask_token(fd, host, user, &token, &error);
    if (rc != 0) {
        fprintf(stderr, "token request: %d error %ld\n", rc, error);
        return 10 - rc;
    }
    long e = echo_token(fd, host, user, token);
    if (e != 0) {
        fprintf(stderr, "token echo: %ld\n", e);
        return 20;
    }
    return 0;
}

std::vector<uint8_t> exchange(const std::string &addr, const std::string &host,
                              const std::string &user, const std::vector<uint8_t> &body, int ms)
{
    std::vector<uint8_t> r;
    int fd = tcp_connect(addr);
    if (fd < 0)
        return r;
    if (authenticate(fd, host, user) != 0 || !send_body(fd, body.data(), body.size()) ||
        recv_body(fd, &r, ms) != 1)
        r.clear();
    close(fd);
    return r;
}

std::vector<uint8_t> ask_from(TestCluster &c, int from, const std::string &addr,
                              const std::vector<uint8_t> &body, int ms)
{
    static std::atomic<int> seq{0};
    const std::string path = c.node_dir(from) + "/cfgd_reply." + std::to_string(seq++);
    const std::string host = c.hostname(from);
    int rc = c.run_in_node(
        from,
        [&] {
            std::vector<uint8_t> r = exchange(addr, host, "root", body, ms);
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char *>(r.data()), std::streamsize(r.size()));
            return r.empty() ? 1 : 0;
        },
        std::chrono::milliseconds(ms) + std::chrono::seconds(20));
    std::string b = rc == 0 ? slurp(path) : std::string();
    unlink(path.c_str());
    return std::vector<uint8_t>(b.begin(), b.end());
}

} // namespace cfgd_client
} // namespace hmtest
