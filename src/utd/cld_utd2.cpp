// The starting side of the assistant-daemon channel, in hxcored.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "utd/cl_utd2.h"
#include "utils/core/cl_dlog.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_select_loop.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/platform_vars.h"

#define UTD(h, cat, level, ...) cl_clog((h), (cat), (level), CL_MOD_UTD, __VA_ARGS__)

namespace {

struct utd_entry {
    std::string path;
    pid_t pid;
    int socket;
    cl_event_queue *queue;
    bool selected; // in the read set of "utd2"
};

std::mutex utds_lock;
std::vector<utd_entry> *utds;

void free_yo(void *p)
{
    yo *y = static_cast<yo *>(p);
    yo_delete(&y);
}

void utd2_read(int fd, void *)
{
    cl_event_queue *queue = nullptr;
    std::string path;
    {
        std::lock_guard<std::mutex> g(utds_lock);
        if (utds != nullptr)
            for (const auto &e : *utds)
                if (e.socket == fd) {
                    queue = e.queue;
                    path = e.path;
                }
    }
    if (queue == nullptr)
        return; // being forgotten by its owner, who drops the descriptor

    yo *map = cl_utd2_receive(fd, nullptr);
    cl_event *ev;
    if (map != nullptr) {
        ev = cl_create_event(CL_UTD_MSG_EVENT, map, free_yo);
    } else {
        UTD(NULL, CL_LOG_EXTERNAL_ERROR, 0, "Failed to receive message from %s\n", path.c_str());
        char *copy = static_cast<char *>(hm_alloc(path.size() + 1));
        memcpy(copy, path.c_str(), path.size() + 1);
        ev = cl_create_event(CL_UTD_STATUS_EVENT, copy, nullptr);
        bool selected = false;
        {
            std::lock_guard<std::mutex> g(utds_lock);
            if (utds != nullptr)
                for (auto &e : *utds)
                    if (e.socket == fd && e.selected) {
                        e.selected = false;
                        selected = true;
                    }
        }
        if (selected)
            cl_select_drop_read_fd("utd2", fd);
    }
    cl_enqueue_event(queue, ev);
}

void utd2_write(int, void *) { CL_CABORT(CL_MOD_UTD, "unexpected select write event"); }
void utd2_error(int, void *) { CL_CABORT(CL_MOD_UTD, "unexpected select read event"); }

} // namespace

int cl_utd2_start(const char *path, char *const argv[], cl_event_queue *queue, cl_clogh *log)
{
    char expanded[PLATFORM_VAR_BUF_SIZE];
    if (strchr(path, '$') != nullptr) {
        if (expand_platform_vars(path, expanded, sizeof expanded) != 0) {
            UTD(log, CL_LOG_EXTERNAL_ERROR, 0, "Unable to expand %s\n", path);
            return -1;
        }
    } else {
        snprintf(expanded, sizeof expanded, "%s", path);
    }
    if (access(expanded, X_OK) != 0) {
        UTD(log, CL_LOG_EXTERNAL_ERROR, 0, "Unable to start %s: %s\n", expanded, cl_strerror(errno));
        return -1;
    }
    UTD(log, CL_LOG_ACTION, 3, "Forking to exec %s\n", expanded);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        UTD(log, CL_LOG_EXTERNAL_ERROR, 0, "Unable to create a channel for %s: %s\n", expanded, cl_strerror(errno));
        return -1;
    }
    long open_max = sysconf(_SC_OPEN_MAX);
    if (open_max < 0 || open_max > 65536)
        open_max = 65536;
    pid_t pid = fork();
    if (pid < 0) {
        UTD(log, CL_LOG_EXTERNAL_ERROR, 0, "Unable to fork for %s: %s\n", expanded, cl_strerror(errno));
        close(sv[0]);
        close(sv[1]);
        return -1;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here on: the parent has threads.
        int child = sv[1];
        if (child != UTD2_AGENT_FD) {
            if (dup2(child, UTD2_AGENT_FD) < 0)
                _exit(127);
            child = UTD2_AGENT_FD;
        }
        fcntl(UTD2_AGENT_FD, F_SETFD, 0);
        for (int fd = 0; fd < open_max; fd++)
            if (fd != UTD2_AGENT_FD)
                close(fd);
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd < 0)
            _exit(127);
        if (null_fd != 0 && (dup2(null_fd, 0) < 0 || close(null_fd) != 0))
            _exit(127);
        if (dup2(0, 1) < 0 || dup2(0, 2) < 0)
            _exit(127);
        int size = UTD2_SOCKET_BUFFER;
        setsockopt(UTD2_AGENT_FD, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        execv(expanded, argv);
        _exit(127);
    }
    close(sv[1]);
    int fd = sv[0];
    {
        std::lock_guard<std::mutex> g(utds_lock);
        if (utds == nullptr) {
            utds = new std::vector<utd_entry>();
            cl_select_add_fd_user("utd2", utd2_read, utd2_write, utd2_error);
        }
        utds->push_back(utd_entry{expanded, pid, fd, queue, true});
    }
    cl_select_add_read_fd("utd2", fd, nullptr);
    int size = UTD2_SOCKET_BUFFER;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) {
        UTD(log, CL_LOG_EVENT, 2, "Unable to set the socket buffer size to the recommended 5 MBs.\n");
        UTD(log, CL_LOG_EVENT, 2,
            "Proceeding for now, but kernel parameter socket_buf_max should be adjusted to the recommended 5 "
            "MBs.\n");
    }
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return fd;
}

pid_t cl_utd2_get_pid(int fd)
{
    std::lock_guard<std::mutex> g(utds_lock);
    if (utds != nullptr)
        for (const auto &e : *utds)
            if (e.socket == fd)
                return e.pid;
    return -1;
}

int cl_utd2_close(int fd, int kill_flag, int keep_select, cl_clogh *)
{
    bool drop = false, last = false;
    pid_t pid = -1;
    int left;
    {
        std::lock_guard<std::mutex> g(utds_lock);
        if (utds == nullptr)
            return 0;
        for (auto it = utds->begin(); it != utds->end(); ++it) {
            if (it->socket == fd) {
                drop = keep_select == 0 && it->selected;
                pid = it->pid;
                utds->erase(it);
                break;
            }
        }
        left = (int)utds->size();
        if (left == 0) {
            delete utds;
            utds = nullptr;
            last = true;
        }
    }
    if (drop)
        cl_select_drop_read_fd("utd2", fd);
    if (kill_flag == 1 && pid > 0)
        kill(pid, SIGKILL);
    if (last)
        cl_select_drop_fd_user("utd2");
    return left;
}
