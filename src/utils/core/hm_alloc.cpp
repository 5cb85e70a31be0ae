// Allocation functions that never fail, the tracker switch and its entry
// points, and a few C-library utilities kept with them (htonf, ntohf,
// gen_temp_name, rename_file).
//
// The tracking library lies outside the system; only its six exported
// functions are fixed. It is loaded from a file that root owns and that
// group and others cannot write, since it runs inside every daemon.
#include "utils/core/hm_alloc.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "utils/core/cl_log.h"
#include "utils/core/cl_thread.h"

int hmMallocEnabledFlag = 0;

namespace {

// The tracking library's functions, bound in this order.
struct tracker_lib {
    int (*init)(int flags);
    void (*add_entry)(void *p, uint32_t size, const char *file, uint32_t line);
    void (*remove_entry)(void *p);
    void (*set_intervals)(uint32_t a, uint32_t b);
    int (*info)(char *buf, int size, int kind);
    void (*top_consumers)(uint32_t a, uint32_t b);
} hmLib;

uint32_t hmMallocLogLevel = 0;
uint32_t hmMallocOption = 0;

// Per-thread pending context: file text and line.
hm_thread_key context_file_key;
hm_thread_key context_line_key;

// Loads path only when root owns it and group and others cannot write it.
// The file is opened once and loaded through its descriptor, so the checked
// file is the loaded one.
void *load_trusted(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UTL,
                "Allocation tracking off: cannot open %s: %s\n", path, strerror(errno));
        return nullptr;
    }
    struct stat st;
    void *handle = nullptr;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UTL,
                "Allocation tracking off: %s must be a regular file owned by root and not "
                "writable by group or others\n",
                path);
    } else {
        char fdpath[64];
        snprintf(fdpath, sizeof fdpath, "/proc/self/fd/%d", fd);
        handle = dlopen(fdpath, RTLD_NOW);
        if (handle == nullptr)
            cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UTL,
                    "Allocation tracking off: cannot load %s: %s\n", path, dlerror());
    }
    close(fd);
    return handle;
}

} // namespace

int hmMallocInit(const char *lib_path, int flags)
{
    if (hmMallocEnabledFlag)
        return 0;
    if (lib_path == nullptr)
        return 1;
    void *handle = load_trusted(lib_path);
    if (handle == nullptr)
        return 1;

    tracker_lib lib{};
    lib.init = reinterpret_cast<int (*)(int)>(dlsym(handle, "hmMallocLibInit"));
    if (lib.init == nullptr || lib.init(flags) != 0)
        return 1;
    lib.add_entry = reinterpret_cast<decltype(lib.add_entry)>(dlsym(handle, "hmMallocLibAddEntry"));
    lib.remove_entry = reinterpret_cast<decltype(lib.remove_entry)>(dlsym(handle, "hmMallocLibRemoveEntry"));
    lib.set_intervals = reinterpret_cast<decltype(lib.set_intervals)>(dlsym(handle, "hmMallocLibSetIntervals"));
    lib.info = reinterpret_cast<decltype(lib.info)>(dlsym(handle, "hmMallocLibInfo"));
    lib.top_consumers = reinterpret_cast<decltype(lib.top_consumers)>(dlsym(handle, "hmMallocTopConsumers"));
    if (!lib.add_entry || !lib.remove_entry || !lib.set_intervals || !lib.info || !lib.top_consumers)
        return 1;
    hmLib = lib;

    hm_thread_key_create(&context_file_key, nullptr);
    hm_thread_key_create(&context_line_key, nullptr);
    hmMallocEnabledFlag = 1;
    return 0;
}

int hmMallocInfo(char *buf, int size, int kind)
{
    return hmLib.info(buf, size, kind);
}

void hmMallocSetIntervals(uint32_t a, uint32_t b)
{
    hmLib.set_intervals(a, b);
}

void hmMallocTopConsumers(uint32_t a, uint32_t b)
{
    hmLib.top_consumers(a, b);
}

uint32_t hmMallocGetLogLevel(void)
{
    return hmMallocLogLevel;
}

uint32_t hmMallocSetLogLevel(uint32_t level)
{
    return hmMallocLogLevel = level;
}

uint32_t hmMallocGetOption(void)
{
    return hmMallocOption;
}

uint32_t hmMallocSetOption(uint32_t option)
{
    return hmMallocOption = option;
}

void *hm_malloc_add(void *p, size_t size, const char *file, int line)
{
    if (!hmMallocEnabledFlag)
        return p;
    const char *ctx_file = static_cast<const char *>(hm_thread_getspecific(context_file_key));
    if (ctx_file != nullptr) {
        file = ctx_file;
        line = static_cast<int>(reinterpret_cast<intptr_t>(hm_thread_getspecific(context_line_key)));
    }
    hmLib.add_entry(p, static_cast<uint32_t>(size), file, static_cast<uint32_t>(line));
    return p;
}

void *hm_malloc_remove(void *p)
{
    if (p != nullptr && hmMallocEnabledFlag)
        hmLib.remove_entry(p);
    return p;
}

void *hm_malloc_re_add(void *new_p, void *old_p, size_t size, const char *file, int line)
{
    if (old_p != nullptr)
        hm_malloc_remove(old_p);
    return hm_malloc_add(new_p, size, file, line);
}

long hm_malloc_add2(long result, void **pp, size_t *sizep, const char *file, int line)
{
    if (result > 0)
        hm_malloc_add(*pp, *sizep, file, line);
    return result;
}

int hm_malloc_set_context(const char *file, int line)
{
    if (hmMallocEnabledFlag && hm_thread_getspecific(context_file_key) == nullptr) {
        hm_thread_setspecific(context_file_key, file);
        hm_thread_setspecific(context_line_key, reinterpret_cast<void *>(static_cast<intptr_t>(line)));
    }
    return 1;
}

static void complete(const char *file, int line)
{
    if (!hmMallocEnabledFlag)
        return;
    const char *ctx_file = static_cast<const char *>(hm_thread_getspecific(context_file_key));
    if (ctx_file == nullptr)
        return;
    int ctx_line = static_cast<int>(reinterpret_cast<intptr_t>(hm_thread_getspecific(context_line_key)));
    if (ctx_line == line && (ctx_file == file || strcmp(ctx_file, file) == 0)) {
        hm_thread_setspecific(context_file_key, nullptr);
        hm_thread_setspecific(context_line_key, nullptr);
    }
}

void *hm_malloc_complete(void *p, const char *file, int line)
{
    complete(file, line);
    return p;
}

long hm_malloc_complete2(long result, const char *file, int line)
{
    complete(file, line);
    return result;
}

void *hm_alloc(size_t size)
{
    void *p = calloc(1, size);
    if (p == nullptr)
        abort();
    HM_TRACK_ADD(p, size);
    return p;
}

char *hm_strdup(const char *s)
{
    char *p = strdup(s);
    if (p == nullptr)
        abort();
    HM_TRACK_ADD(p, strlen(p) + 1);
    return p;
}

char *hm_strndup(const char *s, size_t n)
{
    // Zero-filled, so the bytes after a short text and the byte at n are NUL.
    char *p = static_cast<char *>(calloc(1, n + 1));
    if (p == nullptr)
        abort();
    HM_TRACK_ADD(p, n + 1);
    for (size_t i = 0; i < n && s[i] != '\0'; i++)
        p[i] = s[i];
    return p;
}

void *hm_malloc_site(size_t size, const char *file, int line)
{
    void *p = malloc(size);
    if (hmMallocEnabledFlag)
        hm_malloc_add(p, size, file, line);
    return p;
}

void *hm_realloc_site(void *p, size_t size, const char *file, int line)
{
    if (!hmMallocEnabledFlag)
        return realloc(p, size);
    // Reported before the call, since the old address is gone afterwards;
    // a failed realloc leaves the old block alive, so it is reported again.
    hm_malloc_remove(p);
    void *q = realloc(p, size);
    if (q == nullptr) {
        if (p != nullptr)
            hm_malloc_add(p, size, file, line);
        return nullptr;
    }
    return hm_malloc_add(q, size, file, line);
}

void hm_free(void *p)
{
    if (p == nullptr)
        return;
    HM_TRACK_REMOVE(p);
    free(p);
}

float htonf(float f)
{
    uint32_t bits;
    memcpy(&bits, &f, sizeof bits);
    bits = htonl(bits);
    memcpy(&f, &bits, sizeof f);
    return f;
}

float ntohf(float f)
{
    uint32_t bits;
    memcpy(&bits, &f, sizeof bits);
    bits = ntohl(bits);
    memcpy(&f, &bits, sizeof f);
    return f;
}

char *gen_temp_name(const char *path)
{
    const char *slash = strrchr(path, '/');
    CL_CASSERT(nullptr, CL_MOD_UTL, slash != NULL);
    unsetenv("TMPDIR");
    // The name is made the way tempnam makes it (directory, at most five
    // characters of prefix, a random tail, not yet existing), without
    // tempnam itself, which the C library flags as unsafe at link time.
    std::string dir = slash[1] != '\0' ? std::string(path, slash + 1) : std::string(P_tmpdir) + "/";
    std::string prefix = std::string(slash[1] != '\0' ? slash + 1 : path).substr(0, 5);
    static const char chars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; attempt++) {
        unsigned char rnd[6];
        if (getentropy(rnd, sizeof rnd) != 0)
            return nullptr;
        std::string name = dir + prefix;
        for (unsigned char c : rnd)
            name += chars[c % (sizeof chars - 1)];
        struct stat st;
        if (lstat(name.c_str(), &st) != 0 && errno == ENOENT)
            return hm_strdup(name.c_str());
    }
    errno = EEXIST;
    return nullptr;
}

int rename_file(const char *from, const char *to)
{
    return rename(from, to);
}
