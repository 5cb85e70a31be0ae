// Status database client hot paths: building a lookup request and parsing
// its acknowledgement for 1,000 and 10,000 entries (both should grow
// linearly), and delivering notifications to one all-names registration
// over 1,000 names and to 100 single-name registrations.
#include <benchmark/benchmark.h>

#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sdbapi/cl_sdb_client.h"
#include "utils/core/hm_alloc.h"

namespace {

void bm_build_lookup(benchmark::State &st)
{
    cl_list req;
    cl_list_init(&req);
    for (int i = 0; i < st.range(0); i++)
        cl_sdb_add_lookup_request(5, ("package_" + std::to_string(i)).c_str(), 0, &req);
    for (auto _ : st) {
        uint32_t size = 0;
        void *m = cl_sdb_build_lookup_request_msg(&req, 1, &size, nullptr);
        benchmark::DoNotOptimize(m);
        hm_free(m);
    }
    st.SetItemsProcessed(st.iterations() * st.range(0));
    cl_sdb_free_lookup_requests(&req);
}
BENCHMARK(bm_build_lookup)->Arg(1000)->Arg(10000);

void bm_parse_lookup(benchmark::State &st)
{
    cl_list in;
    cl_list_init(&in);
    std::string value(64, 'v');
    for (int i = 0; i < st.range(0); i++)
        cl_sdb_add_result(&in, 0, ("package_" + std::to_string(i)).c_str(), 5, 1, value.data(),
                          (uint32_t)value.size());
    std::vector<uint8_t> msg = sdbapi_encode_lookup_ack(1, 0, SDBAPI_VERSION, &in);
    cl_sdb_free_lookup_results(&in);
    for (auto _ : st) {
        cl_list out;
        cl_list_init(&out);
        cl_sdb_parse_lookup_reply(msg.data(), (uint32_t)msg.size(), 1, &out, nullptr);
        benchmark::DoNotOptimize(out.count);
        cl_sdb_free_lookup_results(&out);
    }
    st.SetItemsProcessed(st.iterations() * st.range(0));
}
BENCHMARK(bm_parse_lookup)->Arg(1000)->Arg(10000);

uint64_t delivered;
void count(cl_sdb_callback *)
{
    delivered++;
}

void add(uint32_t type, const char *name, uint8_t flags)
{
    auto *i = static_cast<sdb_callback_info *>(cl_list_add(&cl_sdb_cb_info, sizeof(sdb_callback_info)));
    i->type = type;
    i->name = name ? hm_strdup(name) : nullptr;
    i->func = count;
    i->target_fd = -1;
    i->flags = flags;
    cl_list_init(&i->names);
}

lcomm_msg *as_msg(const std::vector<uint8_t> &d)
{
    auto *m = static_cast<lcomm_msg *>(hm_alloc(sizeof(lcomm_msg)));
    memset(m, 0, sizeof *m);
    m->body = hm_alloc(d.size());
    memcpy(m->body, d.data(), d.size());
    m->data = m->body;
    m->body_length = m->data_length = (uint32_t)d.size();
    m->node_id = 1;
    return m;
}

// One pass of notifications, one per name, each with a newer sequence.
void deliver(benchmark::State &st, int names)
{
    std::vector<std::string> n;
    for (int i = 0; i < names; i++)
        n.push_back("name_" + std::to_string(i));
    uint32_t seq = 1;
    for (auto _ : st) {
        for (const auto &name : n) {
            sdbapi_cb_fields f = {(uint32_t)getpid(), 0, 5, 0, seq, 0, SDBAPI_VERSION};
            cl_sdb_handle_notifications(as_msg(sdbapi_encode_cb_msg(f, name.c_str(), "value", 5)));
        }
        seq++;
    }
    st.SetItemsProcessed(st.iterations() * names);
    cl_sdb_p_reset_for_test();
}

void bm_deliver_all_names(benchmark::State &st)
{
    add(5, nullptr, SDB_CB_ALL_NAMES);
    deliver(st, 1000);
}
BENCHMARK(bm_deliver_all_names);

void bm_deliver_single_names(benchmark::State &st)
{
    for (int i = 0; i < 100; i++)
        add(5, ("name_" + std::to_string(i)).c_str(), 0);
    deliver(st, 100);
}
BENCHMARK(bm_deliver_single_names);

} // namespace
