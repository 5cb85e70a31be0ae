// The package addresses a software reset takes off (see deadman_soft.h).
//
// The network monitor records the relocatable addresses it puts on the
// node's interfaces in "<state file>.addrs", the whole set at every change
// and before it adds one, so the record never misses an address on the
// system, also when the monitor hangs or is killed right after an add. At
// expiry the device's watchdog takes off every address of the record and,
// because the product puts IPv4 package addresses on alias labels
// ("<intf>:<n>") and never anything else there, every IPv4 address on an
// alias label of the node's network namespace: the second source covers a
// record that could not be written. Then it removes the record.
//
// Record: one line per address, "<interface> <4|6> <address as hex
// digits> <prefix length>\n", at most DEADMAN_SOFT_ADDRS_MAX lines,
// written to "<record>.new" and renamed over the record.
//
// The removal runs in the watchdog, a forked child of a possibly threaded
// process: it uses system calls and static buffers only (rtnetlink for the
// listing and the removals, SIOCGIFINDEX for an interface's index). Cost:
// one address dump and one request per address, at a reset only.
#include "utils/linux/deadman_soft.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// One line: interface, family digit, 32 hex digits, prefix, separators.
const size_t LINE_MAX_LEN = IFNAMSIZ + 2 + 32 + 1 + 4 + 2;
const size_t RECORD_BUF = DEADMAN_SOFT_ADDRS_MAX * LINE_MAX_LEN + 1;

int addr_len(int family) { return family == AF_INET6 ? 16 : 4; }

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Parses one record line (without its newline) into *a: false when the
// line does not read as one.
bool parse_line(const char *s, size_t n, deadman_soft_addr *a)
{
    memset(a, 0, sizeof *a);
    size_t i = 0, k = 0;
    while (i < n && s[i] != ' ' && k + 1 < sizeof a->ifname)
        a->ifname[k++] = s[i++];
    if (k == 0 || i + 2 >= n || s[i] != ' ')
        return false;
    i++;
    if (s[i] != '4' && s[i] != '6')
        return false;
    a->family = s[i] == '6' ? AF_INET6 : AF_INET;
    i++;
    if (s[i++] != ' ')
        return false;
    int len = addr_len(a->family);
    for (int b = 0; b < len; b++) {
        if (i + 1 >= n)
            return false;
        int hi = hex_value(s[i]), lo = hex_value(s[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        a->addr[b] = uint8_t(hi << 4 | lo);
        i += 2;
    }
    if (i >= n || s[i++] != ' ' || i >= n)
        return false;
    unsigned prefix = 0;
    for (; i < n && s[i] >= '0' && s[i] <= '9' && prefix <= 128; i++)
        prefix = prefix * 10 + unsigned(s[i] - '0');
    if (i != n || prefix > unsigned(len * 8))
        return false;
    a->prefix_len = uint8_t(prefix);
    return true;
}

// Reads the record at path into addrs (at most max): the count, 0 for no
// record; lines that do not read are skipped.
int read_record(const char *path, deadman_soft_addr *addrs, int max)
{
    static char buf[RECORD_BUF];
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return 0;
    size_t got = 0;
    while (got + 1 < sizeof buf) {
        ssize_t n = read(fd, buf + got, sizeof buf - 1 - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += size_t(n);
    }
    close(fd);
    int count = 0;
    for (size_t start = 0; start < got && count < max;) {
        size_t end = start;
        while (end < got && buf[end] != '\n')
            end++;
        if (parse_line(buf + start, end - start, &addrs[count]))
            count++;
        start = end + 1;
    }
    return count;
}

// ------------------------------------------------------------ rtnetlink

struct nl_request {
    nlmsghdr h;
    ifaddrmsg ifa;
    char attrs[64];
};

void put_attr(nl_request *r, unsigned short type, const void *data, size_t len)
{
    rtattr *ra = reinterpret_cast<rtattr *>(reinterpret_cast<char *>(r) + NLMSG_ALIGN(r->h.nlmsg_len));
    ra->rta_type = type;
    ra->rta_len = (unsigned short)RTA_LENGTH(len);
    memcpy(RTA_DATA(ra), data, len);
    r->h.nlmsg_len = NLMSG_ALIGN(r->h.nlmsg_len) + RTA_ALIGN(ra->rta_len);
}

uint32_t nl_seq = 0;

// Sends r and reads the kernel's answer: 0, or the request's errno.
int nl_talk(int fd, nl_request *r)
{
    static char ans[4096];
    r->h.nlmsg_seq = ++nl_seq;
    r->h.nlmsg_flags |= NLM_F_ACK;
    sockaddr_nl to = {};
    to.nl_family = AF_NETLINK;
    if (sendto(fd, r, r->h.nlmsg_len, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0)
        return errno;
    for (int reads = 0; reads < 16; reads++) {
        ssize_t n = recv(fd, ans, sizeof ans, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return EIO;
        for (nlmsghdr *h = reinterpret_cast<nlmsghdr *>(ans); NLMSG_OK(h, size_t(n)); h = NLMSG_NEXT(h, n))
            if (h->nlmsg_seq == r->h.nlmsg_seq && h->nlmsg_type == NLMSG_ERROR &&
                h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)))
                return -static_cast<nlmsgerr *>(NLMSG_DATA(h))->error;
    }
    return EIO;
}

// Takes one address off the interface with index ifindex: 0, or errno.
int delete_one(int fd, int ifindex, const deadman_soft_addr *a)
{
    nl_request r;
    memset(&r, 0, sizeof r);
    r.h.nlmsg_len = NLMSG_LENGTH(sizeof r.ifa);
    r.h.nlmsg_type = RTM_DELADDR;
    r.h.nlmsg_flags = NLM_F_REQUEST;
    r.ifa.ifa_family = uint8_t(a->family);
    r.ifa.ifa_prefixlen = a->prefix_len;
    r.ifa.ifa_index = unsigned(ifindex);
    put_attr(&r, IFA_LOCAL, a->addr, size_t(addr_len(a->family)));
    put_attr(&r, IFA_ADDRESS, a->addr, size_t(addr_len(a->family)));
    return nl_talk(fd, &r);
}

struct alias_addr {
    int ifindex;
    deadman_soft_addr a;
};
alias_addr aliases[DEADMAN_SOFT_ADDRS_MAX];

// Lists the IPv4 addresses on alias labels ("<intf>:<n>") into aliases:
// their count.
int list_aliases(int fd)
{
    static char ans[16384];
    nl_request r;
    memset(&r, 0, sizeof r);
    r.h.nlmsg_len = NLMSG_LENGTH(sizeof r.ifa);
    r.h.nlmsg_type = RTM_GETADDR;
    r.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    r.h.nlmsg_seq = ++nl_seq;
    r.ifa.ifa_family = AF_INET;
    sockaddr_nl to = {};
    to.nl_family = AF_NETLINK;
    if (sendto(fd, &r, r.h.nlmsg_len, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0)
        return 0;
    int count = 0;
    // Bounded: a dump of this size ends within a few hundred reads.
    for (int reads = 0; reads < 1024; reads++) {
        ssize_t n = recv(fd, ans, sizeof ans, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return count;
        for (nlmsghdr *h = reinterpret_cast<nlmsghdr *>(ans); NLMSG_OK(h, size_t(n)); h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_seq != r.h.nlmsg_seq)
                continue;
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR)
                return count;
            if (h->nlmsg_type != RTM_NEWADDR || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg)))
                continue;
            const ifaddrmsg *ifa = static_cast<const ifaddrmsg *>(NLMSG_DATA(h));
            if (ifa->ifa_family != AF_INET)
                continue;
            const char *label = nullptr;
            const uint8_t *local = nullptr;
            int len = int(IFA_PAYLOAD(h));
            for (const rtattr *ra = IFA_RTA(ifa); RTA_OK(ra, len); ra = RTA_NEXT(ra, len)) {
                if (ra->rta_type == IFA_LABEL && RTA_PAYLOAD(ra) > 0 && RTA_PAYLOAD(ra) <= IFNAMSIZ &&
                    static_cast<const char *>(RTA_DATA(ra))[RTA_PAYLOAD(ra) - 1] == 0)
                    label = static_cast<const char *>(RTA_DATA(ra));
                else if (ra->rta_type == IFA_LOCAL && RTA_PAYLOAD(ra) == 4)
                    local = static_cast<const uint8_t *>(RTA_DATA(ra));
            }
            if (!label || !local || !strchr(label, ':') || count >= DEADMAN_SOFT_ADDRS_MAX)
                continue;
            alias_addr &x = aliases[count++];
            memset(&x, 0, sizeof x);
            x.ifindex = int(ifa->ifa_index);
            memcpy(x.a.ifname, label, strlen(label) + 1);
            x.a.family = AF_INET;
            x.a.prefix_len = ifa->ifa_prefixlen;
            memcpy(x.a.addr, local, 4);
        }
    }
    return count;
}

// The index of the interface (an alias name counts as its interface's):
// 0 when there is none.
int ifindex_of(int fd, const char *name)
{
    ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    size_t n = 0;
    for (; name[n] && name[n] != ':' && n + 1 < sizeof ifr.ifr_name; n++)
        ifr.ifr_name[n] = name[n];
    if (ioctl(fd, SIOCGIFINDEX, &ifr) < 0)
        return 0;
    return ifr.ifr_ifindex;
}

} // namespace

int deadman_soft_write_addresses(const char *path, const deadman_soft_addr *addrs, int count)
{
    if (count < 0 || count > DEADMAN_SOFT_ADDRS_MAX || (count > 0 && !addrs)) {
        errno = EINVAL;
        return -1;
    }
    char tmp[DEADMAN_SOFT_PATH_MAX + 16];
    if (snprintf(tmp, sizeof tmp, "%s.new", path) >= int(sizeof tmp)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    static char buf[RECORD_BUF];
    size_t used = 0;
    for (int i = 0; i < count; i++) {
        const deadman_soft_addr &a = addrs[i];
        if ((a.family != AF_INET && a.family != AF_INET6) || !a.ifname[0] ||
            strnlen(a.ifname, sizeof a.ifname) >= sizeof a.ifname || strchr(a.ifname, ' ') ||
            a.prefix_len > addr_len(a.family) * 8) {
            errno = EINVAL;
            return -1;
        }
        char hex[33];
        for (int b = 0; b < addr_len(a.family); b++)
            snprintf(hex + 2 * b, 3, "%02x", a.addr[b]);
        used += size_t(snprintf(buf + used, sizeof buf - used, "%s %c %s %u\n", a.ifname,
                                a.family == AF_INET6 ? '6' : '4', hex, unsigned(a.prefix_len)));
    }
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return -1;
    bool ok = write(fd, buf, used) == ssize_t(used);
    int err = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok || rename(tmp, path) != 0) {
        err = ok ? errno : err;
        unlink(tmp);
        errno = err;
        return -1;
    }
    return 0;
}

int deadman_soft_read_addresses(const char *path, deadman_soft_addr *addrs, int max)
{
    return read_record(path, addrs, max);
}

int deadman_soft_remove_addresses(const char *path)
{
    static deadman_soft_addr recorded[DEADMAN_SOFT_ADDRS_MAX];
    int nl = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    int io = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (nl < 0 || io < 0) {
        int err = errno;
        if (nl >= 0)
            close(nl);
        if (io >= 0)
            close(io);
        errno = err;
        return -1;
    }
    int removed = 0;
    int n = read_record(path, recorded, DEADMAN_SOFT_ADDRS_MAX);
    for (int i = 0; i < n; i++) {
        int index = ifindex_of(io, recorded[i].ifname);
        if (index > 0 && delete_one(nl, index, &recorded[i]) == 0)
            removed++;
    }
    // Listed after the record's removals: what is left on an alias.
    int m = list_aliases(nl);
    for (int i = 0; i < m; i++)
        if (delete_one(nl, aliases[i].ifindex, &aliases[i].a) == 0)
            removed++;
    close(io);
    close(nl);
    unlink(path);
    return removed;
}
