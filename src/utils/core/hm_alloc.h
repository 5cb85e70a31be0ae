// Allocation with optional tracking.
//
// Every allocation site of the system follows one convention so that an
// external allocation-tracking library, when loaded by hmMallocInit, is told
// of every block with the source file and line that made it. With tracking
// off (the normal case) the convention costs one test of the exported flag
// hmMallocEnabledFlag per allocation.
//
// Callers: everything. Daemons switch tracking on at start-up before other
// threads exist; there is no way to switch it off again.
//
// The site convention, through the macros below:
//   p = malloc(n);  HM_TRACK_ADD(p, n);          report a new block
//   q = realloc(p, n); HM_TRACK_RE_ADD(q, p, n); report a reallocation
//   hm_free(p);                                  report and free
//   r = HM_TRACK_CALL(cl_list_add(&h, sz));      charge the blocks made inside
//                                                the call to this site
// HM_FILE names the current source file by its path below src/, without
// extension ("utils/core/cl_list"); it is also the file text of log stops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// Path of the current source file below src/, without its extension.
namespace hm_detail {
template <std::size_t N>
struct src_name {
    char s[N] = {};
    consteval src_name(const char (&path)[N])
    {
        std::size_t start = 0;
        for (std::size_t i = 0; i + 4 < N; i++)
            if (path[i] == '/' && path[i + 1] == 's' && path[i + 2] == 'r' &&
                path[i + 3] == 'c' && path[i + 4] == '/')
                start = i + 5;
        std::size_t end = N - 1;
        for (std::size_t i = N - 1; i > start; i--) {
            if (path[i - 1] == '.') {
                end = i - 1;
                break;
            }
            if (path[i - 1] == '/')
                break;
        }
        for (std::size_t i = start; i < end; i++)
            s[i - start] = path[i];
    }
};
} // namespace hm_detail

#define HM_FILE                                                              \
    ([]() -> const char * {                                                  \
        static constexpr hm_detail::src_name<sizeof(__FILE__)> hm_src_(__FILE__); \
        return hm_src_.s;                                                    \
    }())

// Non-zero once hmMallocInit has succeeded; tested directly by every
// allocation site, so it stays an exported variable.
extern int hmMallocEnabledFlag;

// Switches tracking on by loading the tracking library at lib_path and
// calling its hmMallocLibInit(flags). Returns 0 when tracking is on
// afterwards (also when it already was; nothing is loaded again), 1 on any
// failure: the file is not owned by root or is writable by group or others
// (logged, the library is not loaded), cannot be loaded, lacks one of its
// six functions, or refuses initialisation. A library loaded but refused
// stays loaded; tracking stays off.
int hmMallocInit(const char *lib_path, int flags);

// Reports of the tracking library; call only while hmMallocEnabledFlag is set.
int hmMallocInfo(char *buf, int size, int kind);
void hmMallocSetIntervals(uint32_t a, uint32_t b);
void hmMallocTopConsumers(uint32_t a, uint32_t b);

// Two settings kept for the tracking library and its users; each setter
// returns the new value.
uint32_t hmMallocGetLogLevel(void);
uint32_t hmMallocSetLogLevel(uint32_t level);
uint32_t hmMallocGetOption(void);
uint32_t hmMallocSetOption(uint32_t option);

// Tracker entry points. hm_malloc_add reports a new block (a null pointer of
// a failed allocation included) and returns it; when this thread has a
// pending context the block is charged to the context's file and line.
// Nothing happens while tracking is off.
void *hm_malloc_add(void *p, size_t size, const char *file, int line);
// Reports a block about to be freed; nothing for null or tracking off.
void *hm_malloc_remove(void *p);
// Reports a reallocation: removes old_p (when not null), adds new_p.
// Does not test the flag itself.
void *hm_malloc_re_add(void *new_p, void *old_p, size_t size, const char *file, int line);
// For calls returning a count and delivering a buffer and its size through
// out-parameters: when result > 0 adds *pp with *sizep. Returns result.
long hm_malloc_add2(long result, void **pp, size_t *sizep, const char *file, int line);
// Records file/line as this thread's pending context unless one is pending
// already (the outermost site wins). Always returns 1.
int hm_malloc_set_context(const char *file, int line);
// Clears the pending context when it is file/line (same pointer or equal
// text and the same line); returns p / result unchanged.
void *hm_malloc_complete(void *p, const char *file, int line);
long hm_malloc_complete2(long result, const char *file, int line);

// Zero-filled block of size bytes; aborts when memory runs out.
void *hm_alloc(size_t size);
// Copy of a NUL-terminated text; aborts when memory runs out.
char *hm_strdup(const char *s);
// Block of n+1 bytes holding at most the first n bytes of s, the rest zero;
// aborts when memory runs out.
char *hm_strndup(const char *s, size_t n);
// malloc/realloc that report to the tracker and return NULL on failure.
void *hm_malloc_site(size_t size, const char *file, int line);
void *hm_realloc_site(void *p, size_t size, const char *file, int line);
// Frees a block of any allocation of the system; accepts NULL.
void hm_free(void *p);

#define hm_malloc(size) hm_malloc_site((size), HM_FILE, __LINE__)
#define hm_realloc(p, size) hm_realloc_site((p), (size), HM_FILE, __LINE__)

#define HM_TRACK_ADD(p, size)                                                \
    do {                                                                     \
        if (hmMallocEnabledFlag)                                             \
            hm_malloc_add((p), (size), HM_FILE, __LINE__);                   \
    } while (0)
#define HM_TRACK_RE_ADD(new_p, old_p, size)                                  \
    do {                                                                     \
        if (hmMallocEnabledFlag)                                             \
            hm_malloc_re_add((new_p), (old_p), (size), HM_FILE, __LINE__);   \
    } while (0)
#define HM_TRACK_REMOVE(p)                                                   \
    do {                                                                     \
        if (hmMallocEnabledFlag)                                             \
            hm_malloc_remove(p);                                             \
    } while (0)
// Brackets a pointer-returning call (HM_TRACK_CALL) or an integer-returning
// call (HM_TRACK_CALL2) so that the blocks it allocates are charged here.
#define HM_TRACK_CALL(call)                                                  \
    (hmMallocEnabledFlag                                                     \
         ? (hm_malloc_set_context(HM_FILE, __LINE__),                        \
            hm_malloc_complete((void *)(call), HM_FILE, __LINE__))           \
         : (void *)(call))
#define HM_TRACK_CALL2(call)                                                 \
    (hmMallocEnabledFlag                                                     \
         ? (hm_malloc_set_context(HM_FILE, __LINE__),                        \
            hm_malloc_complete2((long)(call), HM_FILE, __LINE__))            \
         : (long)(call))

// Float in network byte order (its 32-bit pattern through htonl) and back.
float htonf(float f);
float ntohf(float f);
// New unique name (allocated, tracked) for a temporary file beside path:
// tempnam with the directory up to the last '/' and the last component as
// prefix; TMPDIR is removed from the environment first. path must hold a
// '/'. Returns NULL (errno set) when no name can be made.
char *gen_temp_name(const char *path);
// rename(from, to).
int rename_file(const char *from, const char *to);
