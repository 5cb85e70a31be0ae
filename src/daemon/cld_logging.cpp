// Logging of hxcored: the start of the daemon log, the logging variables of
// /etc/hxcluster.conf (read at start and again after SIGHUP).
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "daemon/hxcored.h"
#include "utils/core/cl_dlog.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/cl_select_loop.h"
#include "utils/core/platform_vars.h"

#define UTL(cat, level, ...) cl_clog(NULL, (cat), (level), CL_MOD_UTL, __VA_ARGS__)

int hxcored_log_level = 0;
int log_module_levels[38] = {};

namespace {

std::string hxcored_log_file;

int mask_for(int level)
{
    if (level < 0)
        level = 0;
    if (level > CL_LOG_LEVEL_MAX)
        level = CL_LOG_LEVEL_MAX;
    return ((1 << (level + 1)) - 1) | 0x5F0000;
}

void cld_sig_hup(int)
{
    cl_select_set_sighup_received();
    cl_select_signal_wakeup();
}

} // namespace

void cld_log_init(const char *progname)
{
    const char *f = get_platform_var("HXCORED_LOG_FILE");
    if (f != nullptr && f[0] != '\0')
        snprintf(cl_log_local_file, sizeof cl_log_local_file, "%s", f);
    cl_log_mutex_init();
    cl_log_local_to_stderr = 1;
    cl_log_init(progname);
    cl_set_log(0x5F0001, 0);
    cl_set_local_log_flag(1);
}

void cld_check_logging_vars(void)
{
    clog_global_max_level = 0x7FFFFFFF;
    const char *v = get_platform_var("HXCORED_LOG_LEVEL");
    if (v != nullptr && v[0] != '\0') {
        int n = atoi(v);
        if (n != hxcored_log_level) {
            hxcored_log_level = n;
            UTL(CL_LOG_ACTION, 0, "Global log level changed to %d\n", n);
        }
    } else {
        hxcored_log_level = 0;
    }
    const char *f = get_platform_var("HXCORED_LOG_FILE");
    if (f != nullptr && f[0] != '\0') {
        if (hxcored_log_file != f) {
            hxcored_log_file = f;
            cl_set_log_file(f);
            UTL(CL_LOG_ACTION, 0, "Global log File changed to %s\n", f);
        }
    } else {
        hxcored_log_file.clear();
        cl_set_log_file(nullptr);
    }
    for (int i = 0; i < CL_LOG_MODULE_COUNT; i++) {
        char name[64];
        snprintf(name, sizeof name, "HXCORED_%s_LOG_LEVEL", cl_log_module_names[i]);
        const char *m = get_platform_var(name);
        if (m != nullptr && m[0] != '\0') {
            int n = atoi(m);
            if (n != log_module_levels[i]) {
                log_module_levels[i] = n;
                cl_set_log(mask_for(n), i);
                UTL(CL_LOG_ACTION, 0, "%s log level changed to %d\n", cl_log_module_names[i], n);
            }
        } else if (log_module_levels[i] != hxcored_log_level) {
            log_module_levels[i] = hxcored_log_level;
            cl_set_log(mask_for(hxcored_log_level), i);
        }
    }
}

void cld_logging_signal_handler(void)
{
    destroy_platform_vars();
    cld_check_logging_vars();
}

void setup_logging_handler(void)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = cld_sig_hup;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGHUP, &sa, nullptr);
    cl_select_install_sighup_handler(cld_logging_signal_handler);
}
