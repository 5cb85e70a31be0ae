// Feeds arbitrary bytes to the two receive paths that read outside input:
// the stream receive (as one byte stream, then the peer closes; a second
// time under the file requests' large-frame rule, whose prefix check runs
// before any allocation) and the datagram receive (the input cut into
// datagrams). Each delivered body is also checked as a local-communication
// body. Nothing may crash, leak or stop the process.
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lcomm/lcomm_header.h"
#include "utils/com/cf_file_msg.h"
#include "utils/msg/cl_msg.h"
#include "utils/msg/cl_msg_udp.h"

namespace {

void check_lcomm(void *body, uint32_t len)
{
    struct lcomm_header h;
    lcomm_check_body(static_cast<const uint8_t *>(body), len, &h);
}

void fuzz_stream(const uint8_t *data, size_t size, const msg_rx_large_rule *rule)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0)
        return;
    int big = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    if (cl_msg_tcp_post_accept(sv[0], nullptr) < 0) {
        close(sv[0]);
        close(sv[1]);
        return;
    }
    if (rule != nullptr)
        cl_msg_allow_large_frames(sv[0], rule);
    ssize_t put = write(sv[1], data, size);
    (void)put;
    shutdown(sv[1], SHUT_WR);
    struct timeval zero = {0, 0};
    for (int i = 0; i < 10000; i++) {
        void *body = nullptr;
        uint32_t len = 0;
        if (cl_msg_tcp_recv(sv[0], &body, &len, &zero, nullptr) < 0)
            break;
        check_lcomm(body, len);
        cl_msg_free(&body);
    }
    cl_msg_close(sv[0]);
    close(sv[1]);
}

void fuzz_datagrams(const uint8_t *data, size_t size)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) < 0)
        return;
    if (cl_msg_udp_post_bind(sv[0], nullptr) < 0) {
        close(sv[0]);
        close(sv[1]);
        return;
    }
    // Cut points: each datagram is preceded by one length byte.
    size_t at = 0;
    int count = 0;
    while (at < size && count < 64) {
        size_t n = data[at++];
        if (n > size - at)
            n = size - at;
        if (send(sv[1], data + at, n, MSG_DONTWAIT) < 0)
            break;
        at += n;
        count++;
    }
    struct timeval zero = {0, 0};
    for (int i = 0; i < count; i++) {
        void *body = nullptr;
        uint32_t len = 0;
        if (cl_msg_udp_recv2(sv[0], &body, &len, nullptr, &zero, nullptr) == 0) {
            check_lcomm(body, len);
            cl_msg_free(&body);
        }
    }
    cl_msg_close(sv[0]);
    close(sv[1]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = [] {
        cl_msg_init(0, nullptr);
        return true;
    }();
    (void)once;
    fuzz_stream(data, size, nullptr);
    fuzz_stream(data, size, &cf_file_frame_rule);
    fuzz_datagrams(data, size);
    return 0;
}
