// A tiny allocation-tracking library for tests: exports the six functions
// that hmMallocInit binds and keeps every reported block in a table that
// tests read through hm_test_tracker_lookup. Built as a shared object and
// loaded by tests only; it is not part of the product.
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>

namespace {
struct entry {
    uint32_t size;
    const char *file;
    uint32_t line;
};
std::mutex lock;
std::map<void *, entry> blocks;
int init_calls;
uint32_t intervals[2];
} // namespace

extern "C" {

__attribute__((visibility("default"))) int hmMallocLibInit(int flags)
{
    std::lock_guard<std::mutex> g(lock);
    init_calls++;
    return flags == 99 ? -1 : 0; // flags 99: refuse, for the failure path
}

__attribute__((visibility("default"))) void hmMallocLibAddEntry(void *p, uint32_t size,
                                                                 const char *file, uint32_t line)
{
    std::lock_guard<std::mutex> g(lock);
    blocks[p] = entry{size, file, line};
}

__attribute__((visibility("default"))) void hmMallocLibRemoveEntry(void *p)
{
    std::lock_guard<std::mutex> g(lock);
    blocks.erase(p);
}

__attribute__((visibility("default"))) void hmMallocLibSetIntervals(uint32_t a, uint32_t b)
{
    std::lock_guard<std::mutex> g(lock);
    intervals[0] = a;
    intervals[1] = b;
}

__attribute__((visibility("default"))) int hmMallocLibInfo(char *buf, int size, int kind)
{
    std::lock_guard<std::mutex> g(lock);
    if (kind != 2)
        return 0;
    snprintf(buf, size, "blocks=%zu intervals=%u,%u", blocks.size(), intervals[0], intervals[1]);
    return 1;
}

__attribute__((visibility("default"))) void hmMallocTopConsumers(uint32_t, uint32_t) {}

// Test inspection: 1 and the block's record when p is tracked, else 0.
__attribute__((visibility("default"))) int hm_test_tracker_lookup(void *p, const char **file,
                                                                  uint32_t *line, uint32_t *size)
{
    std::lock_guard<std::mutex> g(lock);
    auto it = blocks.find(p);
    if (it == blocks.end())
        return 0;
    *file = it->second.file;
    *line = it->second.line;
    *size = it->second.size;
    return 1;
}

__attribute__((visibility("default"))) int hm_test_tracker_init_calls(void)
{
    std::lock_guard<std::mutex> g(lock);
    return init_calls;
}
}
