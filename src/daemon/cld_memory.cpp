// Memory of hxcored: allocation tracking, all pages locked, the heap grown
// once at start and never trimmed, and the optional memory timer.
#include <dlfcn.h>
#include <errno.h>
#include <malloc.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include "daemon/hxcored.h"
#include "utils/core/cl_dlog.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_timer.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/platform_vars.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CLD_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CLD_SANITIZED 1
#endif

#define UTL(cat, level, ...) cl_clog(NULL, (cat), (level), CL_MOD_UTL, __VA_ARGS__)

namespace {

cl_event_queue *mem_queue;
bool mem_log_hook;
uint32_t mem_interval_usec;

void init_interval_mem_logger()
{
    const char *v = get_platform_var("MINUTE_MEM_LOGGER");
    if (v != nullptr && strcmp(v, "off") == 0)
        return;
    if (mem_interval_usec == 0) {
        const char *i = get_platform_var("MEM_LOG_INTERVAL");
        mem_interval_usec = i != nullptr ? (uint32_t)strtoul(i, nullptr, 10) : 0;
        if (mem_interval_usec == 0)
            mem_interval_usec = 60000000;
    }
    cl_timer2_start_e("memory timer", mem_interval_usec, mem_queue, nullptr);
}

void mem_event_handler(cl_event *e)
{
    CL_CASSERT(NULL, CL_MOD_UTL, cl_get_event_type(e) == CL_TIMER2_EVENT);
    cl_delete_event(e);
    init_interval_mem_logger();
}

void raise_limit(int resource, const char *text)
{
    struct rlimit rl;
    if (getrlimit(resource, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        UTL(CL_LOG_ACTION, 0, text, (long)rl.rlim_cur, (long)rl.rlim_max);
        rl.rlim_cur = rl.rlim_max;
        setrlimit(resource, &rl);
    }
}

} // namespace

void cl_init_hmmalloc(void)
{
    char lib[4096] = "";
    const char *v = get_platform_var("HM_TEST_LIB");
    if (v != nullptr)
        snprintf(lib, sizeof lib, "%s", v);
    destroy_platform_vars();
    if (lib[0] == '\0')
        return;
    if (hmMallocInit(lib, 1) != 0) {
        UTL(CL_LOG_ACTION, 1, "Failed to enable hmMalloc\n");
        return;
    }
    if (hmMallocEnabledFlag)
        hmMallocSetIntervals(14400, 7200);
}

void cl_init_mem_events(void)
{
    mem_queue = cl_create_event_queue("memory events", mem_event_handler, CL_EVENT_QUEUE_LOW_PRIORITY);
}

void shutdown_memory(void)
{
    if (mem_queue == nullptr)
        return;
    cl_timer2_stop("memory timer");
    cl_delete_event_queue(mem_queue);
    mem_queue = nullptr;
}

void initialize_memory(void)
{
    const char *lib = get_platform_var("HM_TEST_LIB");
    if (lib != nullptr && lib[0] != '\0') {
        void *h = dlopen(lib, RTLD_NOW);
        if (h != nullptr && dlsym(h, "__sb_enable_cld_mem_logs") != nullptr) {
            UTL(CL_LOG_ACTION, 0, "Memory info logging enabled\n");
            mem_log_hook = true;
        }
    }
    if (hmMallocEnabledFlag)
        UTL(CL_LOG_ACTION, 0, "Malloc tracking enabled\n");
    raise_limit(RLIMIT_MEMLOCK, "Changing max number of locked in pages from %ld to %ld\n");
    raise_limit(RLIMIT_RSS, "Changing max resident set size from %ld to %ld\n");
#ifdef CLD_SANITIZED
    // The sanitizer's shadow reservations cannot be locked.
    UTL(CL_LOG_ACTION, 0, "Memory locking skipped in a sanitizer build\n");
#else
    if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0) {
        UTL(CL_LOG_EXTERNAL_ERROR, 0, "Unable to lock into memory: %s\n", cl_strerror(errno));
        cld_exit(1);
    }
#endif
    mallopt(M_TRIM_THRESHOLD, -1);
    mallopt(M_MMAP_MAX, 0);
    const int n = CLD_PREGROW_BLOCKS;
    void **blocks = static_cast<void **>(calloc(n, sizeof(void *)));
    if (blocks == nullptr) {
        UTL(CL_LOG_EXTERNAL_ERROR, 0, "Unable to reserve %d bytes of memory\n", CLD_PREGROW_BLOCK_SIZE);
        cld_exit(1);
    }
    for (int i = 0; i < n; i++) {
        blocks[i] = malloc(CLD_PREGROW_BLOCK_SIZE);
        if (blocks[i] == nullptr) {
            UTL(CL_LOG_EXTERNAL_ERROR, 0, "Unable to reserve %d bytes of memory\n", CLD_PREGROW_BLOCK_SIZE);
            for (int j = 0; j < i; j++)
                free(blocks[j]);
            free(blocks);
            cld_exit(1);
        }
        memset(blocks[i], 0, CLD_PREGROW_BLOCK_SIZE);
    }
    for (int i = 0; i < n; i += 2)
        free(blocks[i]);
    for (int i = 1; i < n; i += 2)
        free(blocks[i]);
    for (int i = 0; i < n; i++)
        blocks[i] = hm_alloc(CLD_PREGROW_BLOCK_SIZE);
    for (int i = 0; i < n; i++)
        hm_free(blocks[i]);
    free(blocks);
    struct mallinfo2 mi = mallinfo2();
    UTL(CL_LOG_ACTION, 0, "Total allocated: %d bytes, used: %d bytes, unused %d bytes\n", (int)mi.arena,
        (int)mi.uordblks, (int)mi.fordblks);
    if (mem_log_hook && mem_queue != nullptr)
        init_interval_mem_logger();
}
