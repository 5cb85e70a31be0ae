// Configuration database engine at the sizes of a large cluster: one
// transaction creating 15,000 objects (300 packages of 50 attributes) -
// queueing with the conflict check, prepare, commit, descriptor size - and
// a pattern lookup, image write and image read over 30,000 objects.
#include <benchmark/benchmark.h>
#include <stddef.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cdb/cdb_descriptor.h"
#include "cdb/cdb_engine.h"
#include "cdb/cdb_image.h"
#include "cdb/cdb_lookup.h"
#include "cdb/cdb_trans.h"
#include "utils/core/hm_alloc.h"

namespace {

constexpr int PACKAGES = 300;
const std::string VALUE(64, 'v');

void reset()
{
    while (auto *t = cdb_first<cdb_trans>(&db_transactions))
        cdb_destroy_trans(&db_transactions, t);
    while (auto *t = cdb_first<cdb_trans>(&transactions))
        cdb_destroy_trans(&transactions, t);
    if (cdb.co)
        cdb_db_delete_db(&cdb, 1, nullptr);
    else
        cdb_create_root(nullptr);
}

std::vector<cl_config_object *> objects(int per_package, int packages = PACKAGES)
{
    std::vector<cl_config_object *> v;
    for (int p = 0; p < packages; p++) {
        for (int a = 0; a < per_package; a++) {
            cl_config_object *co = cl_config_allocate_object();
            std::string path = "/pkgs/pkg" + std::to_string(p) + "/attr" + std::to_string(a);
            cl_config_set_name(co, path.c_str());
            v.push_back(co);
        }
    }
    return v;
}

void free_objects(std::vector<cl_config_object *> &v)
{
    for (auto *co : v)
        cl_config_destroy_object(co);
    v.clear();
}

// Queues the creates on a new request-side transaction, checking each.
cdb_trans *queue(const std::vector<cl_config_object *> &objs)
{
    cdb_trans_id id;
    cdb_create_trans(&id, 0, nullptr);
    cdb_trans *t = cdb_lookup_trans(&transactions, &id);
    for (auto *co : objs) {
        if (cdb_validate_req(t, CDB_OP_CREATE, co, nullptr, nullptr) == 0)
            cdb_add_create(t, co, VALUE.data(), static_cast<int>(VALUE.size()), nullptr);
    }
    return t;
}

// The engine's record of the request, through its descriptor.
cdb_trans *engine_record(cdb_trans *req)
{
    std::vector<unsigned char> d(cdb_trans_descriptor_size(req));
    cdb_trans_to_descriptor(req, d.data());
    cdb_trans *rec;
    cdb_db_begin_transaction(&req->id, &rec, nullptr);
    cdb_descriptor_to_trans(d.data(), d.size(), rec, nullptr);
    return rec;
}

void BM_Queue15000(benchmark::State &state)
{
    reset();
    auto objs = objects(50);
    for (auto _ : state) {
        cdb_trans *t = queue(objs);
        state.PauseTiming();
        state.counters["descriptor_bytes"] = static_cast<double>(cdb_trans_descriptor_size(t));
        cdb_destroy_trans(&transactions, t);
        state.ResumeTiming();
    }
    free_objects(objs);
}
BENCHMARK(BM_Queue15000)->Unit(benchmark::kMillisecond);

void BM_Descriptor15000(benchmark::State &state)
{
    reset();
    auto objs = objects(50);
    cdb_trans *req = queue(objs);
    std::vector<unsigned char> d(cdb_trans_descriptor_size(req));
    for (auto _ : state) {
        cdb_trans_to_descriptor(req, d.data());
        cdb_trans *back = cdb_create_duplicate_trans(req->id);
        cdb_descriptor_to_trans(d.data(), d.size(), back, nullptr);
        state.PauseTiming();
        cdb_destroy_trans(&transactions, back);
        state.ResumeTiming();
    }
    state.counters["descriptor_bytes"] = static_cast<double>(d.size());
    reset();
    free_objects(objs);
}
BENCHMARK(BM_Descriptor15000)->Unit(benchmark::kMillisecond);

void BM_Prepare15000(benchmark::State &state)
{
    auto objs = objects(50);
    for (auto _ : state) {
        state.PauseTiming();
        reset();
        cdb_trans *rec = engine_record(queue(objs));
        state.ResumeTiming();
        cdb_db_prepare(rec, CDB_DB_TRANS_PREPARING, nullptr);
    }
    reset();
    free_objects(objs);
}
BENCHMARK(BM_Prepare15000)->Unit(benchmark::kMillisecond);

void BM_Commit15000(benchmark::State &state)
{
    auto objs = objects(50);
    for (auto _ : state) {
        state.PauseTiming();
        reset();
        cdb_trans *rec = engine_record(queue(objs));
        cdb_db_prepare(rec, CDB_DB_TRANS_PREPARING, nullptr);
        state.ResumeTiming();
        cdb_db_commit(&rec->id, nullptr);
    }
    reset();
    free_objects(objs);
}
BENCHMARK(BM_Commit15000)->Unit(benchmark::kMillisecond);

// A committed tree of `packages` packages x 100 attributes.
void build_tree(int packages)
{
    reset();
    auto objs = objects(100, packages);
    cdb_trans *rec = engine_record(queue(objs));
    cdb_db_prepare(rec, CDB_DB_TRANS_PREPARING, nullptr);
    cdb_db_commit(&rec->id, nullptr);
    cdb_db_clear(&rec->id, nullptr);
    free_objects(objs);
}

void BM_PatternLookup30000(benchmark::State &state)
{
    build_tree(PACKAGES);
    for (auto _ : state) {
        cl_config_object_set *set = cl_config_allocate_object_set();
        cdb_db_lookup("/pkgs/*/attr7", 0, set, nullptr);
        benchmark::DoNotOptimize(set->count);
        cl_config_destroy_object_set(set);
    }
    reset();
}
BENCHMARK(BM_PatternLookup30000)->Unit(benchmark::kMillisecond);

// Image write and read of 3,000 and 30,000 objects: reading should cost
// about what writing does, at both sizes.
void BM_ImageWrite(benchmark::State &state)
{
    build_tree(static_cast<int>(state.range(0)) / 100);
    size_t size = 0;
    for (auto _ : state) {
        void *buf;
        cdb_db_mem_to_flat(&buf, &size, nullptr);
        hm_free(buf);
    }
    state.counters["image_bytes"] = static_cast<double>(size);
    reset();
}
BENCHMARK(BM_ImageWrite)->Arg(3000)->Arg(30000)->Unit(benchmark::kMillisecond);

void BM_ImageRead(benchmark::State &state)
{
    build_tree(static_cast<int>(state.range(0)) / 100);
    void *buf;
    size_t size;
    cdb_db_mem_to_flat(&buf, &size, nullptr);
    std::vector<unsigned char> image(static_cast<unsigned char *>(buf),
                                     static_cast<unsigned char *>(buf) + size);
    hm_free(buf);
    for (auto _ : state) {
        state.PauseTiming();
        reset();
        std::vector<unsigned char> copy = image;
        state.ResumeTiming();
        cdb_db_flat_to_mem(copy.data(), copy.size(), "bench", nullptr, nullptr);
    }
    reset();
}
BENCHMARK(BM_ImageRead)->Arg(3000)->Arg(30000)->Unit(benchmark::kMillisecond);

} // namespace
