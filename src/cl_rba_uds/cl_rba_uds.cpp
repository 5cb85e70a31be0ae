// The role-based Unix-socket server (see cl_rba_uds.h).
//
// Users are kept in creation order; readers (client connections) and
// listening descriptors are also indexed by descriptor, so a readable
// descriptor is classified in O(log n). The derivation walks the
// policies once per call: O(policies x users x entries), run only after a
// configuration change.
#include "cl_rba_uds/cl_rba_uds.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <pwd.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cl_uds/cl_uds_client.h"
#include "cmdutils/hxp_proxy.h"
#include "config/model/cf_acp.h"
#include "config/model/cf_list_walk.h"
#include "utils/core/cl_dlog.h"
#include "utils/core/cl_log.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/cl_select_loop.h"
#include "utils/core/cl_timer.h"
#include "utils/msg/hm_net.h"
#include "utils/core/platform_vars.h"

#define RBA(cat, level, ...) cl_clog(nullptr, (cat), (level), CL_MOD_UTL, __VA_ARGS__)

namespace {

struct rba_user;

struct rba_pkg {
    bool expired;
    std::string name;
};

struct rba_reader {
    int fd;
    rba_user *user;
    bool drop_armed = false;
    bool read_armed = false;
};

struct rba_user {
    std::string name;
    int lfd = -1;
    int priv = 0;
    bool expired = false;
    bool pending = false;
    std::vector<rba_pkg> pkgs; // empty: the role holds for the whole cluster
    std::list<rba_reader *> readers;
};

struct server {
    bool up = false;
    std::string daemon;
    int mode = CL_RBA_UDS_ROOT_ONLY;
    cl_rba_uds_client_fn client_msg = nullptr;
    int threshold = 0;
    int clients = 0;
    int read_timeout_s = 0;
    char host[CL_RBA_UDS_HOSTNAME_MAX + 1] = {};
    std::list<std::unique_ptr<rba_user>> users; // creation order
    std::deque<rba_user *> pending;             // oldest first
    std::map<int, rba_reader *> readers;
    std::map<int, rba_user *> listeners;
    cl_rba_uds_client_fn client_gone = nullptr;
};

server srv;
cl *(*cluster_source)(void) = hxp_get_current_cluster;

std::string socket_path(const std::string &user)
{
    char path[CL_UDS_PATH_MAX + 1];
    cl_rba_uds_get_socket_path(srv.daemon.c_str(), user.c_str(), path);
    return path;
}

// The path with its platform variables expanded ("" when it cannot be).
std::string expanded(const std::string &path)
{
    char buf[PLATFORM_VAR_BUF_SIZE];
    if (expand_platform_vars(path.c_str(), buf, sizeof buf) != 0)
        return "";
    return buf;
}

rba_user *find_user(const std::string &name)
{
    for (auto &u : srv.users)
        if (u->name == name)
            return u.get();
    return nullptr;
}

rba_reader *find_reader(int fd)
{
    auto it = srv.readers.find(fd);
    return it == srv.readers.end() ? nullptr : it->second;
}

std::string timer_name(const char *kind, int fd)
{
    char name[64];
    snprintf(name, sizeof name, "%s-%d", kind, fd);
    return name;
}

void *fd_data(int fd) { return reinterpret_cast<void *>(static_cast<intptr_t>(fd)); }
int data_fd(void *data) { return static_cast<int>(reinterpret_cast<intptr_t>(data)); }

void accept_one(rba_user *u);

void delete_reader(rba_reader *r)
{
    if (srv.client_gone != nullptr)
        srv.client_gone(r->fd);
    if (r->drop_armed)
        cl_timer2_stop(timer_name("DROP_TIMEOUT", r->fd).c_str());
    if (r->read_armed)
        cl_timer2_stop(timer_name("READ_TIMEOUT", r->fd).c_str());
    cl_select_drop_read_fd(CL_RBA_UDS_SELECT_ID, r->fd);
    cl_msg_close(r->fd);
    srv.readers.erase(r->fd);
    r->user->readers.remove(r);
    delete r;
    srv.clients--;
    if (srv.threshold != 0 && !srv.pending.empty()) {
        rba_user *p = srv.pending.front();
        srv.pending.pop_front();
        p->pending = false;
        RBA(CL_LOG_ACTION, 2, "Accepting postponed user %s.\n", p->name.c_str());
        accept_one(p);
        cl_select_add_read_fd(CL_RBA_UDS_SELECT_ID, p->lfd, nullptr);
    }
}

void drop_timer_pop(const char *, void *data)
{
    rba_reader *r = find_reader(data_fd(data));
    if (r == nullptr)
        return;
    r->drop_armed = false;
    RBA(CL_LOG_EVENT, 0, "A client command has not completed within the expected time after having been sent a reply.\n");
    RBA(CL_LOG_EVENT, 0,
        "It may be hung or starved.  Dropping the connection from the server side to allow other commands to "
        "proceed.\n");
    delete_reader(r);
}

void read_timer_pop(const char *, void *data)
{
    rba_reader *r = find_reader(data_fd(data));
    if (r == nullptr)
        return;
    r->read_armed = false;
    RBA(CL_LOG_EVENT, 0, "Client on UDS fd %d of user %s did not send a whole request within %d seconds; dropping it.\n",
        r->fd, r->user->name.c_str(), srv.read_timeout_s);
    delete_reader(r);
}

void arm_read_timer(rba_reader *r)
{
    if (srv.read_timeout_s <= 0 || r->read_armed)
        return;
    r->read_armed = true;
    cl_timer2_start_secs(timer_name("READ_TIMEOUT", r->fd).c_str(), uint32_t(srv.read_timeout_s), read_timer_pop,
                         fd_data(r->fd));
}

void accept_one(rba_user *u)
{
    int fd = -1;
    if (cl_msg_uds_accept(u->lfd, &fd, nullptr) != 0) {
        RBA(CL_LOG_EXTERNAL_ERROR, 2, "Unable to accept a connection for user %s: %s\n", u->name.c_str(),
            cl_strerror(errno));
        return;
    }
    auto *r = new rba_reader{fd, u};
    srv.readers[fd] = r;
    u->readers.push_back(r);
    srv.clients++;
    cl_select_add_read_fd(CL_RBA_UDS_SELECT_ID, fd, nullptr);
    RBA(CL_LOG_ACTION, 3, "Adding reader with fd %d for user %s\n", fd, u->name.c_str());
    arm_read_timer(r);
}

void connection_handler(int fd, void *)
{
    auto l = srv.listeners.find(fd);
    if (l != srv.listeners.end()) {
        rba_user *u = l->second;
        if (srv.threshold == 0 || srv.clients < srv.threshold) {
            accept_one(u);
        } else if (!u->pending) {
            RBA(CL_LOG_ACTION, 2,
                "Postponing acceptance of new connections for %s until number of current clients drops below "
                "threshold.\n",
                u->name.c_str());
            u->pending = true;
            srv.pending.push_back(u);
            cl_select_drop_read_fd(CL_RBA_UDS_SELECT_ID, u->lfd);
        }
        return;
    }
    rba_reader *r = find_reader(fd);
    CL_CASSERT(nullptr, CL_MOD_UTL, NULL != r);
    RBA(CL_LOG_ACTION, 3, "Calling client msg func for UDS fd %d.\n", fd);
    srv.client_msg(fd);
}

// Opens the socket of a user; the new entry, or null (logged).
rba_user *open_user(const std::string &name, int priv)
{
    uid_t uid = 0;
    bool any = name == CL_RBA_UDS_ANY_USER;
    bool root = name == CL_RBA_UDS_ROOT_USER;
    if (!any && !root) {
        struct passwd *pw = getpwnam(name.c_str());
        if (pw == nullptr) {
            RBA(CL_LOG_ACTION, 3, "User %s does not exist on this system.\n", name.c_str());
            return nullptr;
        }
        uid = pw->pw_uid;
        RBA(CL_LOG_ACTION, 3, "Found user %s on this system.\n", name.c_str());
    }
    std::string path = socket_path(name);
    std::string real = expanded(path);
    int fd = -1;
    int rc;
    if (any) {
        RBA(CL_LOG_ACTION, 3, "Creating socket %s accessible by any user\n", real.c_str());
        rc = cl_msg_uds_listen(&fd, path.c_str(), 0006, nullptr);
    } else {
        RBA(CL_LOG_ACTION, 3, "Creating socket %s accessible only by user %s\n", real.c_str(), name.c_str());
        rc = cl_msg_uds_listen(&fd, path.c_str(), 0600, nullptr);
    }
    if (rc != 0) {
        RBA(CL_LOG_EXTERNAL_ERROR, 0, "cl_msg_uds_listen failed with %d.\n", errno);
        return nullptr;
    }
    if (!any && !root && chown(real.c_str(), uid, gid_t(-1)) != 0) {
        RBA(CL_LOG_EXTERNAL_ERROR, 0, "chown on %s failed with %s.\n", real.c_str(), cl_strerror(errno));
        cl_msg_close(fd);
        unlink(real.c_str());
        return nullptr;
    }
    RBA(CL_LOG_ACTION, 3, "Adding user %s with priv %d and listen fd %d.\n", name.c_str(), priv, fd);
    auto u = std::make_unique<rba_user>();
    u->name = name;
    u->lfd = fd;
    u->priv = priv;
    rba_user *raw = u.get();
    srv.users.push_back(std::move(u));
    srv.listeners[fd] = raw;
    cl_select_add_read_fd(CL_RBA_UDS_SELECT_ID, fd, nullptr);
    return raw;
}

void delete_user(rba_user *u)
{
    if (u->pending) {
        srv.pending.erase(std::find(srv.pending.begin(), srv.pending.end(), u));
    }
    RBA(CL_LOG_ACTION, 3, "Deleting user %s\n", u->name.c_str());
    if (u->lfd >= 0) {
        if (!u->pending)
            cl_select_drop_read_fd(CL_RBA_UDS_SELECT_ID, u->lfd);
        srv.listeners.erase(u->lfd);
        cl_msg_close(u->lfd);
        std::string real = expanded(socket_path(u->name));
        if (!real.empty())
            unlink(real.c_str());
    }
    u->pending = false;
    while (!u->readers.empty())
        delete_reader(u->readers.front());
    srv.users.remove_if([u](const std::unique_ptr<rba_user> &p) { return p.get() == u; });
}

rba_pkg *find_pkg(rba_user *u, const char *name)
{
    for (auto &p : u->pkgs)
        if (p.name == name)
            return &p;
    return nullptr;
}

// A package P granted role R to the user named name (one step of the
// derivation's package policies).
void grant_package(const std::string &name, int role, const char *package)
{
    rba_user *u = find_user(name);
    if (u == nullptr) {
        u = open_user(name, role);
        if (u != nullptr) {
            RBA(CL_LOG_ACTION, 3, "Adding package %s for user %s\n", package, name.c_str());
            u->pkgs.push_back({false, package});
        }
        return;
    }
    auto mark_or_add = [&](rba_user *e) {
        if (rba_pkg *p = find_pkg(e, package))
            p->expired = false;
        else
            e->pkgs.push_back({false, package});
    };
    auto recreate = [&](rba_user *e) {
        delete_user(e);
        if (rba_user *n = open_user(name, role))
            n->pkgs.push_back({false, package});
    };
    if (u->expired) {
        if (!u->pkgs.empty()) {
            u->expired = false;
            u->priv = role;
            mark_or_add(u);
        } else {
            recreate(u);
        }
        return;
    }
    if (u->priv != role) {
        if (u->priv < role)
            recreate(u);
        return;
    }
    if (!u->pkgs.empty())
        mark_or_add(u);
}

void remove_old_sockets()
{
    std::string dir = expanded("$HMRUN");
    if (dir.empty()) {
        RBA(CL_LOG_EXTERNAL_ERROR, 0, "Unable to find the run directory; old sockets of %s are not removed.\n",
            srv.daemon.c_str());
        return;
    }
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        RBA(CL_LOG_EXTERNAL_ERROR, 0, "Unable to list %s: %s\n", dir.c_str(), cl_strerror(errno));
        return;
    }
    const std::string prefix = "." + srv.daemon + ".";
    const std::string suffix = ".socket";
    std::vector<std::string> old;
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n.size() > prefix.size() + suffix.size() && n.compare(0, prefix.size(), prefix) == 0 &&
            n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
            old.push_back(n);
    }
    closedir(d);
    for (const auto &n : old) {
        std::string path = dir + "/" + n;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
            continue; // only sockets: a file of that name is not ours
        RBA(CL_LOG_ACTION, 0, "Removing old socket %s\n", path.c_str());
        if (unlink(path.c_str()) != 0)
            RBA(CL_LOG_EXTERNAL_ERROR, 0, "Unable to remove %s: %s\n", path.c_str(), cl_strerror(errno));
    }
}

int highest_priv(const rba_user *u, const char *package)
{
    if (u->name == CL_RBA_UDS_ROOT_USER) {
        RBA(CL_LOG_ACTION, 3, "get_user_highest_priv - Returning ROOT.\n");
        return CL_RBA_PRIV_ROOT;
    }
    if (u->priv == CL_RBA_PRIV_PACKAGE_ADMIN && !u->pkgs.empty()) {
        bool listed = false;
        if (package != nullptr)
            for (const auto &p : u->pkgs)
                listed = listed || p.name == package;
        if (listed) {
            RBA(CL_LOG_ACTION, 3, "get_user_highest_priv - Returning PKG_ADMIN for user %s.\n", u->name.c_str());
            return CL_RBA_PRIV_PACKAGE_ADMIN;
        }
        RBA(CL_LOG_ACTION, 3, "get_user_highest_priv - Returning MONITOR for user %s.\n", u->name.c_str());
        return CL_RBA_PRIV_MONITOR;
    }
    RBA(CL_LOG_ACTION, 3, "get_user_highest_priv - Returning priv %d for user %s.\n", u->priv, u->name.c_str());
    return u->priv;
}

std::string acp_user_name(const cf_acp_user *u)
{
    return std::string(u->user.user_name, strnlen(u->user.user_name, sizeof u->user.user_name));
}

} // namespace

int cl_rba_uds_init(const char *daemon, int user_mode, cl_rba_uds_client_fn client_msg, int threshold)
{
    CL_CASSERT(nullptr, CL_MOD_UTL, !srv.up && daemon != nullptr && client_msg != nullptr);
    char host[256] = {};
    if (hm_gethostname(host, sizeof host) != 0) {
        RBA(CL_LOG_EXTERNAL_ERROR, 0, "Unable to get the local host name: %s\n", cl_strerror(errno));
        return -1;
    }
    snprintf(srv.host, sizeof srv.host, "%s", host);
    srv.daemon = daemon;
    srv.mode = user_mode;
    srv.client_msg = client_msg;
    srv.threshold = threshold;
    srv.clients = 0;
    srv.up = true;
    remove_old_sockets();
    cl_select_add_fd_user(CL_RBA_UDS_SELECT_ID, connection_handler, nullptr, nullptr);
    open_user(CL_RBA_UDS_ROOT_USER, CL_RBA_PRIV_ROOT);
    if (user_mode == CL_RBA_UDS_PER_USER)
        cl_rba_uds_setup_users();
    return 0;
}

void cl_rba_uds_set_cluster_source(cl *(*source)(void))
{
    cluster_source = source != nullptr ? source : hxp_get_current_cluster;
}

void cl_rba_uds_setup_users(void)
{
    if (srv.mode != CL_RBA_UDS_PER_USER)
        return;
    cl_rba_uds_setup_users_from(cluster_source != nullptr ? cluster_source() : nullptr);
}

void cl_rba_uds_setup_users_from(cl *c)
{
    if (!srv.up || srv.mode != CL_RBA_UDS_PER_USER)
        return;
    for (auto &u : srv.users) {
        if (u->name == CL_RBA_UDS_ROOT_USER)
            continue;
        u->expired = true;
        for (auto &p : u->pkgs)
            p.expired = true;
    }
    if (c == nullptr) {
        RBA(CL_LOG_EVENT, 1, "No configuration.\n");
    } else {
        RBA(CL_LOG_ACTION, 3, "Updating cluster ACP users\n");
        for (cf_acp *a : cf_each<cf_acp>(c->acps)) {
            if (cf_validate_acp_host_name(a, srv.host, 1) != 0) {
                RBA(CL_LOG_ACTION, 3, "check_cluster_acps - ACP does not match local host.\n");
                continue;
            }
            for (cf_acp_user *au : cf_each<cf_acp_user>(a->users)) {
                std::string name = acp_user_name(au);
                int role = int(ntohl(au->user.role));
                rba_user *u = find_user(name);
                if (u != nullptr && u->name != CL_RBA_UDS_ROOT_USER) {
                    u->expired = false;
                    if (!u->pkgs.empty()) {
                        RBA(CL_LOG_ACTION, 3, "check_cluster_acps - Deleting packages for user %s.\n", name.c_str());
                        u->pkgs.clear();
                    }
                    if (u->priv != role) {
                        RBA(CL_LOG_ACTION, 3, "check_cluster_acps - User %s already exist. New role is %d.\n",
                            name.c_str(), role);
                        u->priv = role;
                    }
                } else if (u == nullptr) {
                    RBA(CL_LOG_ACTION, 3, "check_cluster_acps - User %s does not exist yet.\n", name.c_str());
                    RBA(CL_LOG_ACTION, 3, "Adding cluster ACP user %s with priv %d\n", name.c_str(), role);
                    open_user(name, role);
                }
            }
        }
        RBA(CL_LOG_ACTION, 3, "Updating package ACP users\n");
        for (pkg *p : cf_each<pkg>(c->pkgs)) {
            const char *pname = p->pkg.pkg_name;
            RBA(CL_LOG_ACTION, 3, "Updating ACPs for package %s\n", pname);
            for (cf_acp *a : cf_each<cf_acp>(p->acps)) {
                RBA(CL_LOG_ACTION, 3, "Updating package %s ACP for host %s.\n", pname, a->acp.host);
                if (cf_validate_acp_host_name(a, srv.host, 1) != 0) {
                    RBA(CL_LOG_ACTION, 3, "Ignoring non-matching ACP host %s.\n", a->acp.host);
                    continue;
                }
                for (cf_acp_user *au : cf_each<cf_acp_user>(a->users)) {
                    std::string name = acp_user_name(au);
                    if (name == CL_RBA_UDS_ROOT_USER)
                        continue; // root keeps its own socket and privilege
                    RBA(CL_LOG_ACTION, 3, "Updating package %s ACP for user %s.\n", pname, name.c_str());
                    grant_package(name, int(ntohl(au->user.role)), pname);
                }
            }
        }
    }
    std::vector<rba_user *> gone;
    for (auto &u : srv.users) {
        if (u->name == CL_RBA_UDS_ROOT_USER)
            continue;
        if (u->expired) {
            gone.push_back(u.get());
            continue;
        }
        u->pkgs.erase(std::remove_if(u->pkgs.begin(), u->pkgs.end(), [](const rba_pkg &p) { return p.expired; }),
                      u->pkgs.end());
    }
    for (rba_user *u : gone)
        delete_user(u);
}

void cl_rba_uds_drop_fd(int fd)
{
    RBA(CL_LOG_ACTION, 3, "Dropping UDS fd %d.\n", fd);
    rba_reader *reader = find_reader(fd);
    CL_CASSERT(nullptr, CL_MOD_UTL, reader != NULL);
    delete_reader(reader);
}

void cl_rba_uds_set_drop_timeout(int fd, int seconds)
{
    rba_reader *r = find_reader(fd);
    CL_CASSERT(nullptr, CL_MOD_UTL, r != nullptr);
    r->drop_armed = true;
    cl_timer2_start_secs(timer_name("DROP_TIMEOUT", fd).c_str(), uint32_t(seconds), drop_timer_pop, fd_data(fd));
}

void cl_rba_uds_set_read_timeout(int seconds) { srv.read_timeout_s = seconds > 0 ? seconds : 0; }

void cl_rba_uds_request_partial(int fd)
{
    if (rba_reader *r = find_reader(fd))
        arm_read_timer(r);
}

void cl_rba_uds_request_complete(int fd)
{
    rba_reader *r = find_reader(fd);
    if (r == nullptr || !r->read_armed)
        return;
    r->read_armed = false;
    cl_timer2_stop(timer_name("READ_TIMEOUT", fd).c_str());
}

int cl_rba_uds_read_request(int fd, void **data, uint32_t *len)
{
    struct timeval none = {0, 0};
    if (cl_msg_tcp_recv(fd, data, len, &none, nullptr) != 0) {
        if (errno == ETIMEDOUT) {
            cl_rba_uds_request_partial(fd);
            return 1;
        }
        cl_rba_uds_drop_fd(fd);
        return -1;
    }
    cl_rba_uds_request_complete(fd);
    return 0;
}

void cl_rba_uds_set_client_gone_func(cl_rba_uds_client_fn fn) { srv.client_gone = fn; }

int cl_rba_uds_get_priv(int fd, const char *package)
{
    rba_user *any = find_user(CL_RBA_UDS_ANY_USER);
    int priv = any != nullptr ? highest_priv(any, package) : CL_RBA_PRIV_MONITOR;
    if (rba_reader *r = find_reader(fd))
        priv = std::max(priv, highest_priv(r->user, package));
    return priv;
}

int cl_rba_uds_is_root_client(int fd)
{
    rba_reader *r = find_reader(fd);
    if (r == nullptr)
        return 0;
    return r->user->name == CL_RBA_UDS_ROOT_USER || r->user->priv == CL_RBA_PRIV_ROOT ? 1 : 0;
}

const char *cl_rba_uds_get_user_name(int fd)
{
    rba_reader *r = find_reader(fd);
    CL_CASSERT(nullptr, CL_MOD_UTL, r != nullptr);
    return r->user->name.c_str();
}

int cl_rba_uds_client_count(void) { return srv.clients; }

int cl_rba_uds_user_pending(const char *user)
{
    rba_user *u = find_user(user);
    return u != nullptr && u->pending ? 1 : 0;
}

int cl_rba_uds_user_priv(const char *user)
{
    rba_user *u = find_user(user);
    return u != nullptr ? u->priv : -1;
}

void cl_rba_uds_shutdown(void)
{
    if (!srv.up)
        return;
    while (!srv.users.empty())
        delete_user(srv.users.front().get());
    cl_select_drop_fd_user(CL_RBA_UDS_SELECT_ID);
    srv.pending.clear();
    srv.readers.clear();
    srv.listeners.clear();
    srv.up = false;
    srv.clients = 0;
    srv.read_timeout_s = 0;
    srv.client_gone = nullptr;
}
