// The system calls under the retried network wrappers of hm_net.h, as a
// table that tests replace to inject interruptions and transient failures.
// Programs never change it. Not locked: tests set it before the calls they
// check and put hm_net_sys_default back afterwards.
#pragma once

#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>

struct hm_net_sys_ops {
    int (*accept)(int s, struct sockaddr *addr, socklen_t *len);
    ssize_t (*sendmsg)(int s, const struct msghdr *msg, int flags);
    ssize_t (*recv)(int s, void *buf, size_t size, int flags);
    ssize_t (*sendto)(int s, const void *data, size_t len, int flags, const struct sockaddr *to,
                      socklen_t tolen);
    ssize_t (*recvfrom)(int s, void *buf, size_t size, int flags, struct sockaddr *from,
                        socklen_t *fromlen);
    int (*ioctl)(int fd, unsigned long request, void *arg);
    int (*select)(int n, fd_set *r, fd_set *w, fd_set *e, struct timeval *timeout);
    int (*connect)(int s, const struct sockaddr *addr, socklen_t len);
};

extern hm_net_sys_ops hm_net_sys;
extern const hm_net_sys_ops hm_net_sys_default;
