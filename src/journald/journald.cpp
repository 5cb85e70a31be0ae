// The logging daemon's datagrams, files, senders and registration
// (journald/journald.h).
#include "journald/journald.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "utils/core/cl_log_hooks.h"
#include "utils/core/hm_be.h"
#include "utils/core/platform_vars.h"

namespace {

// True when [off, off + n) lies inside len bytes (no overflow: 64 bits).
bool inside(uint64_t off, uint64_t n, size_t len) { return off <= len && n <= len - off; }

// A text of n bytes at off, its NUL the last of them and none before.
bool whole_text(const uint8_t *buf, uint32_t off, uint32_t n)
{
    return n >= 1 && buf[off + n - 1] == '\0' && memchr(buf + off, '\0', n - 1) == nullptr;
}

int refuse(const char **why, const char *text)
{
    *why = text;
    return -1;
}

int check_file(const uint8_t *buf, size_t len, uint32_t off, uint32_t n, uint32_t head, jd_datagram *out,
               const char **why)
{
    if (off < head || !inside(off, n, len))
        return refuse(why, "file name past the end");
    if (!whole_text(buf, off, n))
        return refuse(why, "file name without its end");
    const char *file = reinterpret_cast<const char *>(buf + off);
    if (file[0] != '/')
        return refuse(why, "file name not absolute");
    if (n - 1 > PATH_MAX - 1)
        return refuse(why, "file name too long");
    out->file = file;
    return 0;
}

} // namespace

int jd_decode(const uint8_t *buf, size_t len, jd_datagram *out, const char **why)
{
    *out = jd_datagram{};
    if (buf == nullptr || len < 20)
        return refuse(why, "shorter than its head");
    out->type = hm_get_be32(buf);
    uint32_t min_version = hm_get_be32(buf + 8);
    if (min_version > HXJOURNALD_VERSION)
        return refuse(why, "version not understood");
    switch (out->type) {
    case HXJOURNALD_MSG_SYSLOG: {
        if (len < 36)
            return refuse(why, "shorter than its head");
        uint32_t tag_off = hm_get_be32(buf + 20), text_off = hm_get_be32(buf + 28);
        if (tag_off < 36 || text_off <= tag_off || text_off >= len)
            return refuse(why, "tag or text past the end");
        if (memchr(buf + tag_off, '\0', text_off - tag_off) == nullptr)
            return refuse(why, "tag without its end");
        const void *end = memchr(buf + text_off, '\0', len - text_off);
        if (end == nullptr)
            return refuse(why, "text without its end");
        out->priority = (int)hm_get_be32(buf + 24);
        out->sequence = hm_get_be32(buf + 32);
        out->tag = reinterpret_cast<const char *>(buf + tag_off);
        out->text = reinterpret_cast<const char *>(buf + text_off);
        out->text_len = (size_t)(static_cast<const uint8_t *>(end) - (buf + text_off));
        return 0;
    }
    case HXJOURNALD_MSG_LOCAL_LOG: {
        if (len < 36)
            return refuse(why, "shorter than its head");
        uint32_t file_off = hm_get_be32(buf + 20), file_len = hm_get_be32(buf + 24);
        uint32_t line_off = hm_get_be32(buf + 28), line_len = hm_get_be32(buf + 32);
        if (check_file(buf, len, file_off, file_len, 36, out, why) != 0)
            return -1;
        if (line_off < 36 || !inside(line_off, line_len, len) || line_len < 1)
            return refuse(why, "line past the end");
        if (buf[line_off + line_len - 1] != '\0')
            return refuse(why, "line without its end");
        out->text = reinterpret_cast<const char *>(buf + line_off);
        out->text_len = strlen(out->text);
        return 0;
    }
    case HXJOURNALD_MSG_CLOSE_LOG: {
        if (len < 28)
            return refuse(why, "shorter than its head");
        uint32_t file_off = hm_get_be32(buf + 20), file_len = hm_get_be32(buf + 24);
        return check_file(buf, len, file_off, file_len, 28, out, why);
    }
    default:
        return refuse(why, "unknown type");
    }
}

int jd_write_line(jd_files *files, const char *file, const char *line, size_t len)
{
    auto it = files->open.find(file);
    if (it == files->open.end()) {
        if (files->open.size() >= JD_FILES_MAX)
            jd_close_all(files);
        int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
        if (fd < 0)
            return errno;
        it = files->open.emplace(file, fd).first;
    }
    const char *p = line;
    size_t left = len;
    while (left > 0) {
        ssize_t n = write(it->second, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int err = n < 0 ? errno : EIO;
            close(it->second);
            files->open.erase(it);
            return err;
        }
        p += n;
        left -= (size_t)n;
    }
    return 0;
}

void jd_close_file(jd_files *files, const char *file)
{
    auto it = files->open.find(file);
    if (it == files->open.end())
        return;
    close(it->second);
    files->open.erase(it);
}

void jd_close_all(jd_files *files)
{
    for (auto &f : files->open)
        close(f.second);
    files->open.clear();
}

int jd_udp_table_owner(const char *text, size_t len, uint16_t port, uid_t *uid)
{
    std::string all(text, len);
    bool found = false;
    size_t pos = all.find('\n'); // the first line names the columns
    while (pos != std::string::npos && pos + 1 < all.size()) {
        size_t start = pos + 1;
        pos = all.find('\n', start);
        std::string line = all.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
        // "sl local_address rem_address st tx:rx tr:when retrnsmt uid ..."
        char local[64], remote[64];
        unsigned long owner = 0;
        if (sscanf(line.c_str(), " %*[0-9]: %63s %63s %*x %*x:%*x %*x:%*x %*x %lu", local, remote, &owner) != 3)
            continue;
        const char *colon = strrchr(local, ':');
        if (colon == nullptr)
            continue;
        char *end = nullptr;
        unsigned long p = strtoul(colon + 1, &end, 16);
        if (end == colon + 1 || *end != '\0' || p != port)
            continue;
        // Sockets that share the port (on other addresses) count too: one
        // of another user is enough to refuse.
        found = true;
        if (owner != 0) {
            *uid = (uid_t)owner;
            return 0;
        }
    }
    if (!found)
        return -1;
    *uid = 0;
    return 0;
}

namespace {

bool read_table(const std::string &path, std::string *out)
{
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr)
        return false;
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out->append(buf, n);
    fclose(f);
    return true;
}

bool loopback(const sockaddr_storage *from, socklen_t len, uint16_t *port)
{
    if (from->ss_family == AF_INET && len >= (socklen_t)sizeof(sockaddr_in)) {
        const auto *a = reinterpret_cast<const sockaddr_in *>(from);
        *port = ntohs(a->sin_port);
        return (ntohl(a->sin_addr.s_addr) >> 24) == 127;
    }
    if (from->ss_family == AF_INET6 && len >= (socklen_t)sizeof(sockaddr_in6)) {
        const auto *a = reinterpret_cast<const sockaddr_in6 *>(from);
        *port = ntohs(a->sin6_port);
        if (IN6_IS_ADDR_LOOPBACK(&a->sin6_addr))
            return true;
        return IN6_IS_ADDR_V4MAPPED(&a->sin6_addr) && a->sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

} // namespace

bool jd_sender_allowed(jd_senders *senders, const sockaddr_storage *from, socklen_t from_len, uint64_t now_ms,
                       const char **why)
{
    uint16_t port = 0;
    if (!loopback(from, from_len, &port)) {
        *why = "not from the loopback";
        return false;
    }
    auto it = senders->ports.find(port);
    if (it != senders->ports.end() && now_ms - it->second.at_ms < JD_SENDER_CACHE_MS) {
        if (!it->second.allowed)
            *why = "not from a socket of root";
        return it->second.allowed;
    }
    bool allowed = false;
    for (const std::string *path : {&senders->udp_table, &senders->udp6_table}) {
        std::string table;
        uid_t uid = 0;
        if (read_table(*path, &table) && jd_udp_table_owner(table.data(), table.size(), port, &uid) == 0) {
            allowed = uid == 0;
            break;
        }
    }
    if (senders->ports.size() > 1024)
        senders->ports.clear();
    senders->ports[port] = {allowed, now_ms};
    if (!allowed)
        *why = "not from a socket of root";
    return allowed;
}

uint32_t jd_next_incarnation(const char *path, uint32_t token, int *write_errno)
{
    *write_errno = 0;
    char file[PATH_MAX];
    if (expand_platform_vars(path, file, sizeof file) != 0) {
        *write_errno = ENAMETOOLONG;
        return 0;
    }
    uint32_t next = 0;
    if (FILE *f = fopen(file, "re")) {
        unsigned long t = 0, n = 0;
        if (fscanf(f, "%lu %lu", &t, &n) == 2 && t == token && n < UINT32_MAX)
            next = (uint32_t)n + 1;
        fclose(f);
    }
    std::string tmp = std::string(file) + ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *write_errno = errno;
        return next;
    }
    std::string text = std::to_string(token) + " " + std::to_string(next) + "\n";
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    int err = errno;
    close(fd);
    if (!ok || rename(tmp.c_str(), file) != 0) {
        *write_errno = ok ? errno : err;
        unlink(tmp.c_str());
    }
    return next;
}

void jd_encode_registration(uint8_t out[36], uint16_t port, uint32_t token, uint32_t incarnation)
{
    memset(out, 0, HXJOURNALD_REG_LEN);
    hm_put_be32(out, HXJOURNALD_REG_REQUEST);
    hm_put_be32(out + 4, HXJOURNALD_VERSION);
    hm_put_be32(out + 8, HXJOURNALD_VERSION);
    hm_put_be16(out + 20, port);
    hm_put_be32(out + 24, token);
    hm_put_be32(out + 28, incarnation);
}

int jd_check_registration_reply(const uint8_t *buf, size_t len, uint32_t token, uint32_t *answer)
{
    *answer = 0;
    if (buf == nullptr || len < HXJOURNALD_REG_LEN)
        return -1;
    *answer = hm_get_be32(buf);
    return *answer == HXJOURNALD_REPLY_ACCEPTED && hm_get_be32(buf + 24) == token ? 0 : -1;
}
