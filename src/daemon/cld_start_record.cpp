// The daemon start record "$HMRUN/.hx_start_time": empty after a graceful
// stop, the start time while a daemon runs. A record not older than the last
// boot means a daemon died while packages may still run: the start is
// refused with instructions for the administrator.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "daemon/hxcored.h"
#include "daemon/cld_kill.h"
#include "utils/core/cl_dlog.h"
#include "utils/linux/deadman.h"
#include "utils/core/platform_vars.h"

#define CLM(cat, level, ...) cl_clog(NULL, (cat), (level), CL_MOD_CLM, __VA_ARGS__)

namespace {

const char *const record_path = "$HMRUN/.hx_start_time";

// The record's path, expanded (unexpanded when $HMRUN is unknown, which
// the open then reports).
void record_file(char (&path)[PLATFORM_VAR_BUF_SIZE])
{
    if (expand_platform_vars(record_path, path, sizeof path) != 0)
        snprintf(path, sizeof path, "%s", record_path);
}

bool access_error(int e)
{
    return e == EIO || e == ENXIO || e == EACCES || e == ENODEV || e == ENOTDIR || e == ENOSPC || e == EROFS ||
           e == EDQUOT;
}

// Administrator texts: each line logged alone, a pause after those marked.
struct text_line {
    const char *text;
    bool pause;
    bool with_path;
};

void say(const text_line *lines, size_t n, const char *path)
{
    for (size_t i = 0; i < n; i++) {
        if (lines[i].with_path)
            CLM(CL_LOG_EXTERNAL_ERROR, 0, lines[i].text, path);
        else
            CLM(CL_LOG_EXTERNAL_ERROR, 0, "%s\n", lines[i].text); // each line on its own
        if (lines[i].pause)
            sleep(1);
    }
}

const text_line aborted_text[] = {
    {"It appears that package applications or", false, false},
    {"resources may be active on this node.", true, false},
    {"Re-starting the cluster could cause data corruption.", false, false},
    {"To recover from this situation", true, false},
    {"reboot this system", false, false},
    {"    shutdown -r    (stops package components)", true, false},
    {"After ensuring that no package applications", false, false},
    {"or resources are active, you can override this data", true, false},
    {"integrity protection by issuing the following commands", false, false},
    {"(which allow the daemon to start without rebooting):", true, false},
    {"    rm %s\n", false, true},
    {"    touch %s\n", false, true},
};

const text_line missing_text[] = {
    {"It appears that package applications or", false, false},
    {"resources may be active on this node.", true, false},
    {"Re-starting Hexmoor could cause data corruption.", false, false},
    {"To recover from this situation, issue the following commands:", true, false},
    {"    touch %s      (allows daemon to start)\n", false, true},
    {"    shutdown -r    (stops package applications/resources)", true, false},
    {"If you are certain that no package applications", false, false},
    {"or resources are active, you can override this data", true, false},
    {"integrity protection by skipping the reboot.", false, false},
};

const text_line stop_failed_text[] = {
    {"Because of the above error, Hexmoor failed", false, false},
    {"to record the graceful shutdown of its daemon.", true, false},
    {"This may cause subsequent cluster or node run", false, false},
    {"operations to fail.  To correct this situation,", true, false},
    {"please correct the error above.  Be certain", false, false},
    {"the directory in the path above exists", true, false},
    {"Then create an empty file as below:", false, false},
    {"    rm %s\n", true, true},
    {"    touch %s\n", false, true},
};

#define SAY(t, p) say(t, sizeof t / sizeof t[0], p)

// The kill of the local daemon: before any cluster status the kill module
// switches the safety timer off, empties the record and ends the process
// with status 0.
[[noreturn]] void kill_local(const char *reason)
{
    std::string text(reason);
    while (!text.empty() && text.back() == '\n')
        text.pop_back(); // the kill logs "Reason: %s\n"
    cld_kill_local(0, text.c_str());
}

void put_i64(unsigned char *p, int64_t v) { memcpy(p, &v, 8); }
int64_t get_i64(const unsigned char *p)
{
    int64_t v;
    memcpy(&v, p, 8);
    return v;
}

} // namespace

uint32_t cl_boot_time(void)
{
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) {
        CLM(CL_LOG_INTERNAL_ERROR, 0, "Could not get time of day: %s\n", cl_strerror(errno));
        return 0;
    }
    struct tsb now;
    int rc = cl_kepd_query_current_time(&now);
    if (rc != 0) {
        CLM(CL_LOG_INTERNAL_ERROR, 0, "Could not get time since boot: %s\n", cl_strerror(rc));
        return 0;
    }
    uint64_t hz = (uint64_t)get_hz();
    if (hz == 0 || now.tsb_hi / hz != 0) {
        CLM(CL_LOG_INTERNAL_ERROR, 1, "Ticks since boot looks corrupt\n");
        return 0;
    }
    float wrap = (float)(now.tsb_hi % hz) * (18446744073709551616.0f / (float)hz);
    uint32_t since_boot = (uint32_t)(now.tsb_low / hz) + (uint32_t)(uint64_t)wrap;
    uint32_t tod = (uint32_t)tv.tv_sec;
    if (since_boot >= tod) {
        CLM(CL_LOG_INTERNAL_ERROR, 1, "Ticks since boot looks corrupt\n");
        return 0;
    }
    return tod - since_boot;
}

int cl_check_daemon_start_record(void)
{
    char path[PLATFORM_VAR_BUF_SIZE];
    record_file(path);
    FILE *fp;
    for (;;) {
        fp = fopen(path, "r+");
        if (fp != nullptr)
            break;
        int e = errno;
        CLM(CL_LOG_EXTERNAL_ERROR, 0, "Failed to open %s: %s\n", path, cl_strerror(e));
        if (e == ENOENT) {
            SAY(missing_text, path);
            cld_exit(1);
        } else if (e == EINTR) {
            sleep(1);
        } else if (access_error(e)) {
            CLM(CL_LOG_EXTERNAL_ERROR, 0, "Hexmoor needs read and write access to file %s\n", path);
            kill_local("could not record daemon start time");
        } else {
            CL_CABORT(CL_MOD_CLM, "Unexpected error opening record file");
        }
    }
    unsigned char rec[16];
    size_t n = fread(rec, 1, sizeof rec, fp);
    bool error = ferror(fp) != 0;
    fclose(fp);
    if (n == sizeof rec) {
        uint32_t written = (uint32_t)(uint64_t)get_i64(rec);
        if (written < cl_boot_time())
            return 0;
        SAY(aborted_text, path);
        cld_exit(1);
    }
    if (error) {
        CLM(CL_LOG_EXTERNAL_ERROR, 0, "IO error reading from file %s\n", path);
        cld_exit(1);
    }
    return 0; // empty, or 1 to 15 bytes: the last stop was graceful
}

void cl_record_daemon_start(void)
{
    char path[PLATFORM_VAR_BUF_SIZE];
    record_file(path);
    FILE *fp;
    for (;;) {
        fp = fopen(path, "w");
        if (fp != nullptr)
            break;
        int e = errno;
        CLM(CL_LOG_EVENT, 0, "Could not open file %s: %s\n", path, cl_strerror(e));
        if (e == ENOENT) {
            SAY(missing_text, path);
            cld_exit(1);
        } else if (e == EINTR) {
            continue;
        } else if (access_error(e)) {
            CLM(CL_LOG_EXTERNAL_ERROR, 0, "Hexmoor needs read and write access to file %s\n", path);
            kill_local("Could not record daemon start time\n");
        } else {
            CL_CABORT(CL_MOD_CLM, "unexpected error opening record file");
        }
    }
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) {
        CLM(CL_LOG_EXTERNAL_ERROR, 0, "Could not get time of day: %s\n", cl_strerror(errno));
        fclose(fp);
        kill_local("Could not record daemon start time : gettimeofday failure\n");
    }
    unsigned char rec[16];
    put_i64(rec, (int64_t)tv.tv_sec);
    put_i64(rec + 8, (int64_t)tv.tv_usec);
    if (fwrite(rec, 1, sizeof rec, fp) != sizeof rec || fflush(fp) != 0) {
        CLM(CL_LOG_EXTERNAL_ERROR, 0, "Could not write to %s: %s\n", path, cl_strerror(errno));
        fclose(fp);
        kill_local("Could not record daemon start time");
    }
    fclose(fp);
}

void cl_record_daemon_stop(void)
{
    char path[PLATFORM_VAR_BUF_SIZE];
    record_file(path);
    for (;;) {
        FILE *fp = fopen(path, "w");
        if (fp != nullptr) {
            fclose(fp);
            return;
        }
        int e = errno;
        CLM(CL_LOG_EVENT, 0, "Could not open file %s: %s\n", path, cl_strerror(e));
        if (e == EINTR)
            continue;
        SAY(stop_failed_text, path);
        if (e == ENOENT || access_error(e)) {
            CLM(CL_LOG_EXTERNAL_ERROR, 0, "Hexmoor needs read and write access to this file\n");
            cld_exit(1);
        }
        CL_CABORT(CL_MOD_CLM, "Unexpected error opening record file");
    }
}
