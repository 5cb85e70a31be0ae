#include "utd/cl_utd2.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "utils/core/cl_dlog.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo_text.h"

#define UTD(h, cat, level, ...) cl_clog((h), (cat), (level), CL_MOD_UTD, __VA_ARGS__)

namespace {

// Reads exactly len bytes (a peer may write a frame in pieces): true, or
// false at end of file or on an error.
bool read_all(int fd, unsigned char *buf, size_t len)
{
    size_t got = 0;
    while (got < len) {
        ssize_t n = read(fd, buf + got, len - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += (size_t)n;
    }
    return true;
}

} // namespace

int cl_utd2_agent_fd(void) { return UTD2_AGENT_FD; }

int cl_utd2_send(int fd, yo *map, cl_clogh *log)
{
    size_t len = 0;
    char *text = yo_serialize(map, &len);
    if (text == nullptr) {
        UTD(log, CL_LOG_INTERNAL_ERROR, 0, "Unable to write a message for descriptor %d\n", fd);
        return -1;
    }
    size_t total = 4 + len;
    if (total >= UTD2_MAX_MESSAGE_SIZE) {
        UTD(log, CL_LOG_INTERNAL_ERROR, 0, "Message of %d bytes for descriptor %d is too large; not sent\n",
            (int)total, fd);
        hm_free(text);
        return -1;
    }
    std::vector<unsigned char> frame(total);
    uint32_t l = (uint32_t)len;
    memcpy(frame.data(), &l, 4);
    memcpy(frame.data() + 4, text, len);
    UTD(log, CL_LOG_ACTION, 5, "Sending on %d (%d):\n%s", fd, (int)total, text);
    hm_free(text);
    // The agent at the other end may have gone: without MSG_NOSIGNAL the
    // write would end this process with SIGPIPE wherever it is not ignored;
    // the failed send (EPIPE) is reported below, and the channel's loss
    // reaches its owner as the end of its input.
    ssize_t n;
    do {
        n = send(fd, frame.data(), total, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n != (ssize_t)total) {
        UTD(log, CL_LOG_ACTION, 3, "Short write on %d: %s\n", fd, n < 0 ? cl_strerror(errno) : "partial");
        return -1;
    }
    return 0;
}

yo *cl_utd2_receive(int fd, cl_clogh *log)
{
    unsigned char head[4];
    if (!read_all(fd, head, 4)) {
        UTD(log, CL_LOG_ACTION, 4, "Connection dropped for fd %d.\n", fd);
        return nullptr;
    }
    uint32_t len;
    memcpy(&len, head, 4);
    if (len == 0 || len >= UTD2_MAX_MESSAGE_SIZE) {
        UTD(log, CL_LOG_EXTERNAL_ERROR, 0, "Bad frame length %u on fd %d; channel dropped.\n", len, fd);
        return nullptr;
    }
    std::vector<unsigned char> text(len);
    if (!read_all(fd, text.data(), len)) {
        UTD(log, CL_LOG_ACTION, 4, "Connection dropped for fd %d.\n", fd);
        return nullptr;
    }
    if (text[len - 1] != '\0' || memchr(text.data(), '\0', len) != text.data() + len - 1) {
        UTD(log, CL_LOG_EXTERNAL_ERROR, 0, "Frame on fd %d is not one text; channel dropped.\n", fd);
        return nullptr;
    }
    const char *t = reinterpret_cast<const char *>(text.data());
    UTD(log, CL_LOG_ACTION, 5, "Received on %d:\n%s", fd, t);
    yo *map = yo_unserialize(t, len);
    if (map == nullptr || !yo_is_map(map)) {
        UTD(log, CL_LOG_EXTERNAL_ERROR, 0, "Frame on fd %d is not a yo map; channel dropped.\n", fd);
        if (map != nullptr)
            yo_delete(&map);
        return nullptr;
    }
    return map;
}
