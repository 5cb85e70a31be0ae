// The daemon log: masks, the write path, the local log file, datagrams to
// the logging daemon, the syslog copy and the stops; see cl_dlog.h.
#include "utils/core/cl_dlog.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/hm_exit_hook.h"

uint16_t cl_log_modules[CL_LOG_MASK_ROWS][CL_LOG_CATEGORY_COUNT];
char cl_log_local_file[CL_LOG_FILE_NAME_MAX];
int cl_log_local_to_stderr = 0;
int cl_log_use_syslog = 1;
hm_thread_mutex log_mutex = PTHREAD_MUTEX_INITIALIZER;
hm_thread_mutex cl_strerror_lock = PTHREAD_MUTEX_INITIALIZER;
cl_clog_output cl_log_outh;
hxjournald_state_t hxjournald_state = {nullptr, -1, 0, 0, 0, AF_INET};

namespace {

constexpr int SYSLOG_BUF_DEFAULT = 1024;
constexpr size_t TAG_MAX = 4096;
constexpr const char *SOURCE = "utils/core/cl_log";

int local_log_flag = 0;        // 1 = this process writes the file
std::atomic<bool> stopping{false}; // a fatal stop has begun
FILE *local_stream = nullptr;  // open local stream, or none
char *syslog_buf = nullptr;
int syslog_buf_size = 0;
char identity[TAG_MAX];
char tag[TAG_MAX];
bool syslog_opened = false;
bool initialised = false;
int log_to_kernel = 0;
cl_log_syslog_fn syslog_func = nullptr;
cl_log_fr_hook_fn fr_hook = nullptr;
cl_log_fr_dump_fn fr_dump = nullptr;
cl_log_fr_keeps_fn fr_keeps = nullptr;

const char banner[] = "########      STARTING FROM THE TOP    ######\n";

// Mnemonic of a module; modules without one show their number.
void module_label(int module, char out[8])
{
    const char *m = cl_log_module_names[module];
    if (m[0] != '\0')
        snprintf(out, 8, "%s", m);
    else
        snprintf(out, 8, "%d", module);
}

// Points standard error at the local log file (append), keeping descriptor
// 2 valid when the file cannot be opened. 0 or -1.
int reopen_stderr_onto(const char *file)
{
    int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    fflush(stderr);
    int rc = dup2(fd, STDERR_FILENO);
    close(fd);
    return rc < 0 ? -1 : 0;
}

// Closing the local log: flush and let go of the file, so that the next
// direct line opens the file named then. Descriptor 2 goes to /dev/null
// rather than being closed, so that no later descriptor takes its place.
// Lines this process writes itself even while the logging daemon takes
// the others: its level-0 errors and events, and every line once a fatal
// stop has begun. The node may be reset right after them, and the reset
// ends the logging daemon with whatever it has not written yet; these are
// the lines that say why.
bool written_here(int category, int level)
{
    if (local_log_flag || stopping)
        return true;
    return level == 0 && (category == CL_LOG_INTERNAL_ERROR || category == CL_LOG_EXTERNAL_ERROR ||
                          category == CL_LOG_FATAL_ERROR || category == CL_LOG_EVENT);
}

void close_local_log()
{
    if (local_stream != nullptr) {
        fflush(local_stream);
        if (!cl_log_local_to_stderr) {
            int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (null_fd >= 0) {
                dup2(null_fd, STDERR_FILENO);
                close(null_fd);
            }
        }
    }
    cl_log_local_to_stderr = 0;
    local_stream = nullptr;
}

void write_direct(const char *line)
{
    if (cl_log_local_to_stderr) {
        if (local_stream == nullptr)
            local_stream = stderr;
    } else if (cl_log_local_file[0] != '\0' && local_stream == nullptr) {
        if (reopen_stderr_onto(cl_log_local_file) != 0) {
            fprintf(stderr, "Unable to open log file %s\n", cl_log_local_file);
            return;
        }
        local_stream = stderr;
    }
    if (local_stream == nullptr)
        return;
    fputs(line, local_stream);
    fflush(local_stream);
}

void send_to_journald(const unsigned char *buf, size_t len)
{
    const hxjournald_state_t &st = hxjournald_state;
    if (st.family == AF_INET6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(static_cast<uint16_t>(st.port));
        sendto(st.sock, buf, len, 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(st.port));
        sendto(st.sock, buf, len, 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
}

void put_head(unsigned char *buf, uint32_t type)
{
    hm_put_be32(buf, type);
    hm_put_be32(buf + 4, HXJOURNALD_VERSION);
    hm_put_be32(buf + 8, HXJOURNALD_VERSION);
}

int syslog_priority(int category)
{
    switch (category) {
    case CL_LOG_INTERNAL_ERROR:
    case CL_LOG_EXTERNAL_ERROR: return LOG_ERR;
    case CL_LOG_FATAL_ERROR: return LOG_EMERG;
    case CL_LOG_EVENT: return LOG_NOTICE;
    default: return LOG_INFO; // Action, Frequent Action, Trace
    }
}

unsigned thread_label()
{
    if (!hm_thread_is_threaded())
        return 0;
    hm_thread_handle h{};
    hm_thread_self(&h, nullptr);
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(reinterpret_cast<void *>(h)));
}

void dlog_write(int category, int level, int module, const char *format, va_list ap)
{
    if (category == 0)
        category = CL_LOG_ACTION;
    int index = (category >> 16) - 1;
    if (module < 0 || module > CL_LOG_MODULE_MAX)
        cl_assfail(CL_MOD_UTL, "module <= CL_LOG_MODULE_MAX", SOURCE, __LINE__);
    if (level < 0 || level > 7)
        cl_assfail(CL_MOD_UTL, "level >= 0 && level <= 7", SOURCE, __LINE__);
    if (index > CL_LOG_CATEGORY_COUNT - 1)
        cl_assfail(CL_MOD_UTL, "category_index <= 6", SOURCE, __LINE__);
    if (!initialised)
        abort();
    int priority;
    if (index >= 0) {
        priority = syslog_priority(category);
    } else {
        // No mask row belongs to such a value: reported, not written.
        cl_log(CL_LOG_INTERNAL_ERROR | 0, CL_MOD_UTL,
               "Invalid log category of %d specified from module %d \n", category, module);
        priority = LOG_ERR;
    }

    hm_thread_mutex_lock(&log_mutex);
    if (index >= 0 && (cl_log_modules[module][index] >> level) & 1) {
        va_list aq;
        va_copy(aq, ap);
        vsnprintf(syslog_buf, static_cast<size_t>(syslog_buf_size), format, aq);
        va_end(aq);

        if (cl_log_local_file[0] != '\0') {
            struct timeval tv;
            gettimeofday(&tv, nullptr);
            struct tm tm;
            localtime_r(&tv.tv_sec, &tm);
            char when[64];
            strftime(when, sizeof when, "%b %d %H:%M:%S", &tm);
            char mnemonic[8];
            module_label(module, mnemonic);
            char text[CL_LOG_LINE_MAX + 1];
            va_copy(aq, ap);
            vsnprintf(text, sizeof text, format, aq);
            va_end(aq);
            // Prefix and text together are cut to the line limit.
            char line[CL_LOG_LINE_MAX + 1];
            int n = snprintf(line, sizeof line, "%s.%03ld:%d:%3s:%02x: %s - ", when,
                             static_cast<long>(tv.tv_usec / 1000), level, mnemonic,
                             thread_label(), cl_log_categories[index].name);
            size_t used = n < 0 ? 0 : static_cast<size_t>(n);
            size_t room = sizeof line - 1 - used;
            size_t tlen = strnlen(text, room);
            memcpy(line + used, text, tlen);
            line[used + tlen] = '\0';
            if (written_here(category, level))
                write_direct(line);
            else
                hxjournald_local_log(cl_log_local_file, line);
        }
        if (syslog_opened && level <= 1 && category != CL_LOG_FREQUENT_ACTION) {
            if (syslog_func != nullptr)
                syslog_func(tag, priority | LOG_DAEMON, syslog_buf);
            else
                syslog(priority | LOG_DAEMON, "%s", syslog_buf);
        }
    }
    int dump = 0;
    if (fr_hook != nullptr) {
        va_list aq;
        va_copy(aq, ap);
        dump = fr_hook(category, level, module, format, aq);
        va_end(aq);
    }
    cl_log_fr_dump_fn dump_fn = fr_dump;
    hm_thread_mutex_unlock(&log_mutex);
    if (dump && dump_fn != nullptr)
        dump_fn();
}

void outh_write(void *, int category, int level, int module, const char *format, va_list ap)
{
    dlog_write(category, level, module, format, ap);
}

} // namespace

void cl_log_mutex_init(void)
{
    hm_thread_mutex_init(&log_mutex, 0);
}

void cl_log_init(const char *program_path)
{
    if (cl_log_local_to_stderr) {
        local_stream = stderr;
        fputs(banner, stderr);
        fflush(stderr);
    } else if (cl_log_local_file[0] != '\0') {
        if (reopen_stderr_onto(cl_log_local_file) == 0) {
            local_stream = stderr;
            fputs(banner, stderr);
            fflush(stderr);
        } else {
            fprintf(stderr, "Unable to open log file %s\n", cl_log_local_file);
        }
    }
    syslog_buf = static_cast<char *>(hm_malloc(SYSLOG_BUF_DEFAULT));
    if (syslog_buf == nullptr)
        cl_abort(CL_MOD_UTL, "Unable to allocate log buffer memory", SOURCE, __LINE__);
    syslog_buf_size = SYSLOG_BUF_DEFAULT;
    const char *slash = strrchr(program_path, '/');
    snprintf(identity, sizeof identity, "%s", slash ? slash + 1 : program_path);
    if (cl_log_use_syslog) {
        if (syslog_opened)
            cl_abort(CL_MOD_UTL, "reinitializing syslog\n", SOURCE, __LINE__);
        openlog(identity, LOG_NDELAY | LOG_PID, LOG_DAEMON);
        syslog_opened = true;
    }
    if (snprintf(tag, sizeof tag, "%s[%d]", identity, static_cast<int>(getpid())) >= int(sizeof tag))
        tag[sizeof tag - 1] = '\0'; // cut, as the name allows
    initialised = true;
    hm_thread_mutex_init(&cl_strerror_lock, 0);
    cl_clog_output_setup(&cl_log_outh, nullptr, nullptr, outh_write);
    cl_clog_set_output_filter(outh_write, cl_log_keeps);
    cl_clog_set_global_output(&cl_log_outh);
}

bool cl_log_keeps(int category, int level, int module)
{
    if (category == 0)
        category = CL_LOG_ACTION;
    int index = (category >> 16) - 1;
    if (!initialised || module < 0 || module > CL_LOG_MODULE_MAX || level < 0 || level > 7 || index < 0 ||
        index > CL_LOG_CATEGORY_COUNT - 1 || (category & 0xffff) != 0)
        return true;
    hm_thread_mutex_lock(&log_mutex);
    bool keep = ((cl_log_modules[module][index] >> level) & 1) != 0 ||
                (fr_hook != nullptr && (fr_keeps == nullptr || fr_keeps(category, level, module)));
    hm_thread_mutex_unlock(&log_mutex);
    return keep;
}

void cl_log(int flags, int module, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int category = flags & 0x7f0000;
    cl_clog_to_tap(category ? category : CL_LOG_ACTION, flags & 0x7f, module & 0xffff, format, ap);
    dlog_write(category ? category : CL_LOG_ACTION, flags & 0x7f, module & 0xffff, format, ap);
    va_end(ap);
}

int cl_set_log(int mask, int module)
{
    cl_log(CL_LOG_ACTION | 2, CL_MOD_UTL, "cl_set_log: mask=0x%x, module=%d\n", mask, module);
    if (module < 0 || module > CL_LOG_MODULE_MAX)
        return EINVAL;
    uint16_t levels = static_cast<uint16_t>(mask & 0x7f);
    if (levels == 0)
        levels = 1;
    int first = module == 0 ? 0 : module;
    int last = module == 0 ? CL_LOG_MODULE_MAX : module;
    for (int m = first; m <= last; m++) {
        char mnemonic[8];
        module_label(m, mnemonic);
        for (int i = 0; i < CL_LOG_CATEGORY_COUNT; i++) {
            if (!((mask >> (16 + i)) & 1))
                continue;
            cl_log(CL_LOG_ACTION | 5, CL_MOD_UTL,
                   "Setting log mask for module %s, category %s to 0x%x\n", mnemonic,
                   cl_log_categories[i].short_name, levels);
            cl_log_modules[m][i] = levels;
        }
    }
    return 0;
}

int cl_set_log_file(const char *path)
{
    if (path != nullptr && strlen(path) >= CL_LOG_FILE_NAME_MAX) {
        cl_log(CL_LOG_EXTERNAL_ERROR | 0, CL_MOD_UTL,
               "Could not set local log file: %s is too long\n", path);
        return 1;
    }
    if (cl_log_local_file[0] != '\0') {
        cl_log(CL_LOG_EVENT | 1, CL_MOD_UTL, "Requesting a close of log file \"%s\"\n",
               cl_log_local_file);
        // Lines written here while the logging daemon took the others may
        // have opened the file here too.
        close_local_log();
        if (!local_log_flag)
            hxjournald_close_local_log(cl_log_local_file);
    }
    // The name changes before the next line, so that line opens (or names)
    // the new file and not the one just closed.
    if (path != nullptr) {
        snprintf(cl_log_local_file, sizeof cl_log_local_file, "%s", path);
        cl_log(CL_LOG_EVENT | 1, CL_MOD_UTL, "Changing log file to %s\n", path);
    } else {
        cl_log_local_file[0] = '\0';
        cl_log(CL_LOG_EVENT | 1, CL_MOD_UTL, "Clearing log file\n");
    }
    return 0;
}

void cl_set_local_log_flag(int flag)
{
    if (flag == 0 && local_log_flag == 1)
        close_local_log();
    local_log_flag = flag;
}

int cl_log_setsize(int size)
{
    if (size < 0)
        return EINVAL;
    hm_thread_mutex_lock(&log_mutex);
    int rc = 0;
    if (size >= SYSLOG_BUF_DEFAULT && size != syslog_buf_size) {
        char *buf = static_cast<char *>(hm_malloc(static_cast<size_t>(size)));
        if (buf == nullptr) {
            rc = ENOMEM;
        } else {
            buf[0] = '\0';
            hm_free(syslog_buf);
            syslog_buf = buf;
            syslog_buf_size = size;
        }
    }
    hm_thread_mutex_unlock(&log_mutex);
    return rc;
}

void cl_set_syslog_func(cl_log_syslog_fn fn)
{
    hm_thread_mutex_lock(&log_mutex);
    syslog_func = fn;
    hm_thread_mutex_unlock(&log_mutex);
}

int cl_log_set_fr_func(cl_log_fr_hook_fn hook, cl_log_fr_dump_fn dump)
{
    if ((fr_hook != nullptr && hook == nullptr) || (fr_dump != nullptr && dump == nullptr)) {
        cl_log(CL_LOG_INTERNAL_ERROR | 0, CL_MOD_UTL,
               "Flight Recorder functions cannot be reset to NULL.");
        return -1;
    }
    hm_thread_mutex_lock(&log_mutex);
    fr_hook = hook;
    fr_dump = dump;
    hm_thread_mutex_unlock(&log_mutex);
    return 0;
}

void cl_log_set_fr_keeps(cl_log_fr_keeps_fn keeps)
{
    hm_thread_mutex_lock(&log_mutex);
    fr_keeps = keeps;
    hm_thread_mutex_unlock(&log_mutex);
}

void cl_set_log_to_kernel(int flag)
{
    log_to_kernel = flag;
}

void cl_log_shutdown(void)
{
    if (syslog_opened) {
        closelog();
        syslog_opened = false;
    }
}

void cl_assfail(int module, const char *expr, const char *file, int line)
{
    stopping = true;
    cl_log(CL_LOG_FATAL_ERROR | 0, module, "Assertion failed: %s, file: %s, line: %d\n", expr,
           file, line);
    cl_log(CL_LOG_TRACE | 2, module, "Assertion failed: %s, file: %s, line: %d\n", expr, file,
           line);
    hm_exit_hook_call(SIGABRT, "cl_assfail");
    sync();
    abort();
}

void cl_abort(int module, const char *reason, const char *file, int line)
{
    stopping = true;
    cl_log(CL_LOG_TRACE | 2, module, "Aborting! %s (file: %s, line: %d)\n", reason, file, line);
    cl_log(CL_LOG_FATAL_ERROR | 0, module, "Aborting! %s (file: %s, line: %d)\n", reason, file,
           line);
    hm_exit_hook_call(SIGABRT, "cl_abort");
    sync();
    abort();
}

void cl_nomem_exit(int module, const char *file, int line)
{
    cl_abort(module, "Daemon out of memory.", file, line);
}

void hxjournald_local_log(const char *file, const char *line)
{
    uint32_t f = static_cast<uint32_t>(strlen(file) + 1);
    uint32_t l = static_cast<uint32_t>(strlen(line) + 1);
    size_t len = 36 + f + l;
    unsigned char *buf = static_cast<unsigned char *>(hm_alloc(len));
    put_head(buf, HXJOURNALD_MSG_LOCAL_LOG);
    hm_put_be32(buf + 20, 36);
    hm_put_be32(buf + 24, f);
    hm_put_be32(buf + 28, 36 + f);
    hm_put_be32(buf + 32, l);
    memcpy(buf + 36, file, f);
    memcpy(buf + 36 + f, line, l);
    send_to_journald(buf, len);
    hm_free(buf);
}

void hxjournald_close_local_log(const char *file)
{
    uint32_t f = static_cast<uint32_t>(strlen(file) + 1);
    size_t len = 28 + f;
    unsigned char *buf = static_cast<unsigned char *>(hm_alloc(len));
    put_head(buf, HXJOURNALD_MSG_CLOSE_LOG);
    hm_put_be32(buf + 20, 28);
    hm_put_be32(buf + 24, f);
    memcpy(buf + 28, file, f);
    send_to_journald(buf, len);
    hm_free(buf);
}
