// The recorder's region and its hook in the daemon log.
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "utils/core/cl_dlog.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/fr/fr.h"

fr_cntl_t fr_cntl;

namespace {

// The one record buffer, written under log_mutex.
char fr_log_buf[FR_RECORD_MAX];

const char hexdigit[] = "0123456789abcdef";

void put_hex(char *out, uint64_t v, int digits)
{
    for (int i = digits - 1; i >= 0; i--) {
        out[i] = hexdigit[v & 0xf];
        v >>= 4;
    }
}

// Copies len bytes into the ring at offset, wrapping; the offset after.
int ring_put(fr_region *r, int offset, const char *data, int len)
{
    int first = FR_RING_SIZE - offset;
    if (len < first) {
        memcpy(r->ring + offset, data, (size_t)len);
        return offset + len;
    }
    memcpy(r->ring + offset, data, (size_t)first);
    memcpy(r->ring, data + first, (size_t)(len - first));
    return len - first;
}

} // namespace

void fr_init(fr_region *region)
{
    fr_cntl.region = region;
    memset(region, 0, sizeof *region);
    memcpy(region->magic, FR_MAGIC, FR_MAGIC_SIZE);
    region->version = FR_VERSION;
    snprintf(region->component, sizeof region->component, "%s", fr_dump_cntl.component);
    snprintf(region->node_name, FR_NODE_NAME_MAX + 1, "%s", fr_cntl.node_name);
    region->ring_size = FR_RING_SIZE;
    region->reserved = (uint64_t)(uintptr_t)region->ring;
    fr_cntl.mutex = &log_mutex;
    const char *v = getenv("FR_DUMP_AT_OVERWRITE");
    fr_cntl.dump_at_overwrite = v != nullptr && v[0] != '\0';
    fr_cntl.terminated = 0;
    if (fr_dump_init() != 0) {
        cl_clog(NULL, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_UTL, "Failed to initialize Flight Recorder dump module.\n");
        cl_abort(CL_MOD_UTL, "Failed to initialize Flight Recorder dump module.", __FILE__, __LINE__);
    }
    cl_log_set_fr_func(fr_log_nolock, fr_auto_dump);
    cl_log_set_fr_keeps(fr_keeps);
    hm_thread_mutex_lock(&log_mutex);
    fr_cntl.initialized = 1;
    hm_thread_mutex_unlock(&log_mutex);
}

bool fr_keeps(int category, int level, int module)
{
    int index = (category >> 16) - 1;
    if (module < 0 || module >= FR_MODULE_COUNT || level < 0 || level >= FR_LEVEL_COUNT || index < 0 ||
        index >= FR_CATEGORY_COUNT || (category & 0xffff) != 0)
        return false;
    if (!fr_cntl.initialized || fr_cntl.terminated || !fr_cntl.config.enabled)
        return false;
    return ((fr_cntl.config.mask[module][index] >> level) & 1) != 0;
}

int fr_log_nolock(int category, int level, int module, const char *format, va_list ap)
{
    if (!fr_keeps(category, level, module))
        return 0;
    int index = (category >> 16) - 1;

    char *b = fr_log_buf;
    put_hex(b, (uint64_t)time(nullptr), 16);
    put_hex(b + 16, (uint64_t)pthread_self() & 0xff, 2);
    put_hex(b + 18, (uint64_t)module, 2);
    b[20] = hexdigit[index];
    b[21] = hexdigit[level];
    int n = vsnprintf(b + FR_RECORD_HEAD, FR_TEXT_MAX + 1, format, ap);
    int len;
    if (n < 0) {
        b[FR_RECORD_HEAD] = '\0';
        len = FR_RECORD_HEAD + 1;
    } else if (n <= FR_TEXT_MAX) {
        len = FR_RECORD_HEAD + n + 1;
    } else {
        b[FR_RECORD_MAX - 1] = '\0'; // the cut text ends in two zero bytes
        len = FR_RECORD_MAX;
    }

    fr_region *r = fr_cntl.region;
    int o = r->write_offset;
    int nw = ring_put(r, o, b, len);
    int m = r->mark;
    bool overwritten = o < nw ? (o < m && m <= nw) : (m > o || m <= nw);
    int dump = 0;
    if (overwritten) {
        r->mark = -1;
        if (fr_cntl.dump_at_overwrite)
            dump = 1;
    }
    r->write_offset = nw;
    if (category == CL_LOG_INTERNAL_ERROR || category == CL_LOG_EXTERNAL_ERROR || category == CL_LOG_FATAL_ERROR)
        dump = 1;
    return dump;
}

int fr_log(int category, int level, int module, const char *format, ...)
{
    if (fr_cntl.mutex == nullptr)
        return 0;
    va_list ap;
    va_start(ap, format);
    hm_thread_mutex_lock(fr_cntl.mutex);
    int rc = fr_log_nolock(category, level, module, format, ap);
    hm_thread_mutex_unlock(fr_cntl.mutex);
    va_end(ap);
    return rc;
}

void fr_terminate(void)
{
    hm_thread_mutex_lock(&log_mutex);
    fr_cntl.terminated = 1;
    hm_thread_mutex_unlock(&log_mutex);
    fr_dump_terminate();
}
