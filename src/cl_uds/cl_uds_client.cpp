// Unix-socket clients (see cl_uds_client.h).
#include "cl_uds/cl_uds_client.h"

#include <errno.h>
#include <stdio.h>

#include "utils/msg/cl_msg.h"
#include "utils/core/hm_alloc.h"
#include "utils/linux/hm_intf.h"
#include "utils/linux/hm_sys.h"

char *cl_uds_socket_dir = nullptr;
const char *(*cl_uds_p_user_name_func)(void) = hm_local_user_name;

namespace {

int connect_as(int *fd, const char *daemon, const char *user)
{
    char path[CL_UDS_PATH_MAX + 1];
    cl_rba_uds_get_socket_path(daemon, user, path);
    return cl_msg_uds_connect(fd, path, nullptr);
}

} // namespace

int cl_rba_uds_get_socket_path(const char *daemon, const char *user, char *buf)
{
    return snprintf(buf, CL_UDS_PATH_MAX + 1, "$HMRUN/.%s.%s.socket", daemon, user);
}

int cl_rba_uds_client_connect(int *fd, const char *daemon)
{
    if (connect_as(fd, daemon, "root") == 0)
        return 0;
    hm_load_nameservice();
    const char *user = cl_uds_p_user_name_func();
    if (user == nullptr)
        return -1;
    if (connect_as(fd, daemon, user) == 0)
        return 0;
    int own_errno = errno;
    int rc = connect_as(fd, daemon, CL_UDS_ANY_USER);
    if (rc == 0)
        return 0;
    // The user's own socket says more about what is wrong than ANY_USER.
    errno = own_errno;
    return rc;
}

int cl_uds_get_socket_path(const char *daemon, const char *user, char *buf)
{
    return snprintf(buf, CL_UDS_PATH_MAX + 1, "%s/.%s.%s.socket",
                    cl_uds_socket_dir ? cl_uds_socket_dir : "$HMRUN", daemon, user);
}

int cl_uds_client_connect(int *fd, const char *daemon)
{
    char path[CL_UDS_PATH_MAX + 1];
    cl_uds_get_socket_path(daemon, "root", path);
    return cl_msg_uds_connect(fd, path, nullptr);
}

void cl_uds_client_set_socket_dir(const char *dir)
{
    hm_free(cl_uds_socket_dir);
    cl_uds_socket_dir = dir ? hm_strdup(dir) : nullptr;
}

void uds_set_socket_dir(const char *dir)
{
    cl_uds_client_set_socket_dir(dir);
}
