// System functions (hm_sys.h).
#include "utils/linux/hm_sys.h"

#include "utils/linux/deadman.h"
#include "utils/core/hm_exit_hook.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

struct passwd *(*pw_getpwuid)(uid_t) = nullptr;
void (*pw_endpwent)(void) = nullptr;
char user_name[256];
bool user_name_known = false;

const unsigned HALT_LOG_SYNC_DELAY_SEC = 5;
const unsigned HALT_WAIT_PERIOD_SEC = 2;

} // namespace

void hm_load_pw_funcs(void)
{
    pw_getpwuid = reinterpret_cast<struct passwd *(*)(uid_t)>(dlsym(RTLD_DEFAULT, "getpwuid"));
    pw_endpwent = reinterpret_cast<void (*)(void)>(dlsym(RTLD_DEFAULT, "endpwent"));
}

const char *hm_local_user_name(void)
{
    if (user_name_known)
        return user_name;
    if (!pw_getpwuid) {
        strcpy(user_name, "root");
        user_name_known = true;
        return user_name;
    }
    struct passwd *pw = pw_getpwuid(getuid());
    const char *name = pw && pw->pw_name ? pw->pw_name : nullptr;
    if (name && strlen(name) < sizeof user_name) {
        strcpy(user_name, name);
        user_name_known = true;
    }
    if (pw_endpwent)
        pw_endpwent();
    return user_name_known ? user_name : nullptr;
}

bool hm_proc_stat_field(const char *line, size_t len, int n, size_t *at, size_t *field_len)
{
    size_t close = len;
    for (size_t i = len; i-- > 0;) {
        if (line[i] == ')') {
            close = i;
            break;
        }
    }
    if (n < 3 || close == len || close + 1 >= len || line[close + 1] != ' ')
        return false;
    size_t p = close + 2;
    for (int field = 3;; field++) {
        size_t e = p;
        while (e < len && line[e] != ' ' && line[e] != '\n' && line[e] != '\0')
            e++;
        if (field == n) {
            *at = p;
            *field_len = e - p;
            return true;
        }
        if (e >= len || line[e] != ' ')
            return false;
        p = e + 1;
    }
}

char *strrstr(const char *text, const char *pattern)
{
    size_t tl = strlen(text);
    size_t pl = strlen(pattern);
    if (pl == 0)
        return const_cast<char *>(text + tl);
    if (pl > tl)
        return nullptr;
    for (size_t i = tl - pl + 1; i-- > 0;)
        if (memcmp(text + i, pattern, pl) == 0)
            return const_cast<char *>(text + i);
    return nullptr;
}

void hm_exit(int status)
{
    hm_exit_hook_call(status, "hm_exit");
    if (status != -1)
        _exit(status);
    if (!cl_kepd_is_safety_on())
        cl_kepd_set_safety_on();
    cl_kepd_force_toc_within(KEPD_HALT_WITHIN_USEC);
    if (fork() == 0) {
        setsid();
        int fd = open("/var/log/messages", O_RDONLY | O_CLOEXEC);
        sleep(HALT_LOG_SYNC_DELAY_SEC);
        if (fd >= 0)
            fsync(fd);
        sync();
        if (fd >= 0)
            close(fd);
    }
    for (;;)
        sleep(HALT_WAIT_PERIOD_SEC);
}

int hm_setup_core_limit(void)
{
    struct rlimit rl = {RLIM_INFINITY, RLIM_INFINITY};
    return setrlimit(RLIMIT_CORE, &rl);
}
