// One-object configuration transactions through the whole replication
// protocol, in one process: this node is coordinator and member, the other
// members of an N-node cluster answer every request at once (their network
// and their own work are not measured). Each iteration is an in-daemon
// client's begin, one create and commit, the database file written after
// the commit included. Reported: p50/p99 latency of a transaction and
// transactions per second over databases of 10^3 to 10^5 objects and 2 to
// 16 nodes; and the image build (cdb_db_mem_to_flat) alone, which the
// commit's file write costs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ratio>
#include <string>
#include <vector>

#include "cdb/cdb_engine.h"
#include "cdb/cdb_image.h"
#include "cdb/cdb_trans.h"
#include "cdb/cl_config.h"
#include "cdb/cld_config_daemon.h"
#include "cdb/cld_repl_core.h"
#include "cdb/cld_repl_layer.h"
#include "cdb/cld_repl_trans.h"
#include "cdb/support/cdb_fixture.h"
#include "cdb/support/repl_recorder.h"
#include "config/model/cf_globals.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_timer.h"
#include "utils/core/hm_alloc.h"

namespace {

// A committed database of n objects: 100 attributes per package.
void populate(int n)
{
    cdbtest::reset_database();
    cdb_trans_id id{};
    id.word[0] = 0xB0B0;
    cdb_trans *t = nullptr;
    cdb_db_begin_transaction(&id, &t, nullptr);
    const std::string value(64, 'v');
    for (int i = 0; i < n; i++) {
        cl_config_object *co = cl_config_allocate_object();
        std::string path = "/pkgs/pkg" + std::to_string(i / 100) + "/attr" + std::to_string(i % 100);
        cl_config_set_name(co, path.c_str());
        cdb_add_create(t, co, value.data(), int(value.size()), nullptr);
        cl_config_destroy_object(co);
    }
    if (cdb_db_prepare(t, CDB_DB_TRANS_PREPARING, nullptr) != 0 || cdb_db_commit(&id, nullptr) != 0)
        abort();
    cdb_db_clear(&id, nullptr);
    while (auto *x = cdb_first<cdb_trans>(&db_transactions))
        cdb_destroy_trans(&db_transactions, x);
}

struct environment {
    cdbtest::ReplRecorder rec;
    std::string dir;
    cl_event_queue *client;

    environment(int objects, int nodes) : dir(cdbtest::repl_env_up())
    {
        populate(objects);
        cld_config_daemon_setup();
        std::vector<uint32_t> ids;
        for (int i = 1; i <= nodes; i++)
            ids.push_back(uint32_t(i));
        cdbtest::repl_nodes(ids);
        rec.answer_remote = true;
        client = cl_create_event_queue("bench client", nullptr, CL_EVENT_QUEUE_LOW_PRIORITY);
    }
    ~environment()
    {
        cdbtest::pump();
        cl_delete_event_queue(client);
        cld_config_daemon_teardown();
        cdbtest::repl_env_down(dir);
    }
    // The next result on the client's queue.
    int result()
    {
        cdbtest::pump();
        cl_event *e = cl_first_event(client);
        if (!e)
            return -1;
        cl_remove_event(client, e);
        int r = static_cast<cdb_trans_result *>(cl_get_event(e))->result;
        cl_delete_event(e);
        return r;
    }
    void transaction(int n)
    {
        cl_config_handle *h = nullptr;
        cl_config_connect(nullptr, &h, 1, nullptr, nullptr);
        if (cl_config_begin_transaction_e(h, nullptr, client, nullptr) != 0 || result() != 0)
            abort();
        cl_config_object *co = cl_config_allocate_object();
        std::string path = "/bench/obj" + std::to_string(n);
        cl_config_set_name(co, path.c_str());
        cl_config_set_value(co, "1", 2);
        if (cl_config_create(h, co, nullptr) != 0)
            abort();
        cl_config_destroy_object(co);
        if (cl_config_commit_transaction_e(h, nullptr, client, nullptr) != 0 || result() != 0)
            abort();
        cl_config_disconnect(&h, nullptr);
        rec.clear();
    }
};

void BM_OneObjectCommit(benchmark::State &state)
{
    environment env(int(state.range(0)), int(state.range(1)));
    std::vector<double> us;
    int n = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        env.transaction(n++);
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    state.counters["trans_per_s"] = benchmark::Counter(double(us.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OneObjectCommit)
    ->ArgsProduct({{1000, 10000, 100000}, {2, 16}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void BM_MemToFlat(benchmark::State &state)
{
    populate(int(state.range(0)));
    size_t len = 0;
    for (auto _ : state) {
        void *image = nullptr;
        if (cdb_db_mem_to_flat(&image, &len, nullptr) != 0)
            abort();
        hm_free(image);
    }
    state.counters["image_bytes"] = double(len);
    cdbtest::reset_database();
}
BENCHMARK(BM_MemToFlat)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

} // namespace
