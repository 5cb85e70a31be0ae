// How fast are command-server requests built and decoded, and how many
// allocations does each take? A style-0 request carrying every item
// (environment text of 4 KiB included) and a style-1 request carrying a
// 4 KiB yo text. Counter "allocs" is the number of malloc/calloc/realloc
// calls per operation, counted by wrappers of this program: building makes
// one, decoding none.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cmdcln/cln_request.h"
#include "cmdcln/cs_msg.h"
#include "utils/core/hm_alloc.h"

extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);

namespace {
std::atomic<long> g_allocs{0};
} // namespace

extern "C" void *malloc(size_t n)
{
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
extern "C" void *calloc(size_t n, size_t m)
{
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, m);
}
extern "C" void *realloc(void *p, size_t n)
{
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}

namespace {

cs_data full_record()
{
    cs_data rec;
    cs_init_data(&rec);
    strcpy(rec.node_name, "node-with-a-long-name-01");
    rec.node_id = 7;
    strcpy(rec.pkg_name, "package-with-a-long-name");
    rec.item6 = 1;
    rec.pkg_error = 12;
    strcpy(rec.service_name, "service-name");
    strcpy(rec.item11, "reserved");
    strcpy(rec.status_name, "status-name");
    rec.status_type = 3;
    rec.object_offset = 100;
    rec.object_len = 8;
    rec.safety_state = 1;
    strcpy(rec.audit_msg, "audit text of the operation");
    rec.daemon_id = 2;
    strcpy(rec.dump_file, "/var/run/hexmoor/frdump.1");
    memset(rec.environment, 'e', 4095);
    return rec;
}

void *build(const cs_data &rec, uint32_t *len)
{
    uint32_t data_len = cs_data_msg_length(&rec);
    *len = CS_HDR_LEN + data_len;
    void *msg = hm_alloc(*len);
    cs_build_hdr(msg, PKG_START_REQ, 0, 0, CS_HDR_LEN, data_len);
    uint32_t n = 0;
    cs_build_msg(&rec, static_cast<uint8_t *>(msg) + CS_HDR_LEN, data_len, &n);
    cs_set_num_items(msg, n);
    return msg;
}

void BM_BuildItems(benchmark::State &state)
{
    static cs_data rec = full_record();
    long allocs = 0;
    for (auto _ : state) {
        long before = g_allocs.load(std::memory_order_relaxed);
        uint32_t len = 0;
        void *msg = build(rec, &len);
        allocs = g_allocs.load(std::memory_order_relaxed) - before;
        benchmark::DoNotOptimize(msg);
        cs_free_msg_ptr(&msg);
    }
    state.counters["allocs"] = static_cast<double>(allocs);
}
BENCHMARK(BM_BuildItems);

void BM_DecodeItems(benchmark::State &state)
{
    static cs_data rec = full_record();
    static cs_data out;
    uint32_t len = 0;
    void *msg = build(rec, &len);
    long allocs = 0;
    for (auto _ : state) {
        long before = g_allocs.load(std::memory_order_relaxed);
        int r = cs_unpack_msg(msg, len, &out, nullptr);
        allocs = g_allocs.load(std::memory_order_relaxed) - before;
        if (r != 0)
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out);
    }
    state.counters["allocs"] = static_cast<double>(allocs);
    state.SetBytesProcessed(static_cast<int64_t>(len) * state.iterations());
    cs_free_msg_ptr(&msg);
}
BENCHMARK(BM_DecodeItems);

const std::string &yo_text()
{
    static const std::string t = "--- v1\nenv: " + std::string(4096 - 14, 'y') + "\n";
    return t;
}

void BM_BuildYo(benchmark::State &state)
{
    const std::string &t = yo_text();
    long allocs = 0;
    for (auto _ : state) {
        long before = g_allocs.load(std::memory_order_relaxed);
        uint32_t len = 0;
        void *msg = cln_build_yo_msg(PKG_PARALLEL_START_REQ, t.c_str(),
                                     static_cast<uint32_t>(t.size() + 1), &len);
        allocs = g_allocs.load(std::memory_order_relaxed) - before;
        benchmark::DoNotOptimize(msg);
        cs_free_msg_ptr(&msg);
    }
    state.counters["allocs"] = static_cast<double>(allocs);
}
BENCHMARK(BM_BuildYo);

// Decoding a yo request: the header and its bounds, then the text in place.
void BM_DecodeYo(benchmark::State &state)
{
    const std::string &t = yo_text();
    uint32_t len = 0;
    void *msg = cln_build_yo_msg(PKG_PARALLEL_START_REQ, t.c_str(),
                                 static_cast<uint32_t>(t.size() + 1), &len);
    long allocs = 0;
    for (auto _ : state) {
        long before = g_allocs.load(std::memory_order_relaxed);
        cs_hdr h;
        int r = cs_read_hdr(msg, len, &h);
        const char *text = static_cast<const char *>(msg) + h.data_offset;
        size_t n = strnlen(text, h.data_length);
        allocs = g_allocs.load(std::memory_order_relaxed) - before;
        if (r != 0 || h.msg_style != CS_STYLE_YO || n + 1 != h.data_length)
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(n);
    }
    state.counters["allocs"] = static_cast<double>(allocs);
    cs_free_msg_ptr(&msg);
}
BENCHMARK(BM_DecodeYo);

} // namespace
