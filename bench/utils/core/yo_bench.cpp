// How fast are yo trees written, read and searched at the size of a full
// cluster: 300 packages of 30 entries each?
#include <benchmark/benchmark.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "utils/core/hm_alloc.h"
#include "utils/core/yo_text.h"

namespace {

yo *make_tree()
{
    yo *root = yo_map_create();
    for (int p = 0; p < 300; p++) {
        yo *pkg = yo_map_create();
        yo_set_string(pkg, "name", ("pkg" + std::to_string(p)).c_str());
        for (int e = 1; e < 30; e++)
            yo_set_int(pkg, ("attr_" + std::to_string(e)).c_str(), p * 100 + e);
        yo_set_yo(root, "pkgs/-", pkg);
    }
    return root;
}

void BM_YoSerialize(benchmark::State &state)
{
    yo *tree = make_tree();
    size_t bytes = 0;
    for (auto _ : state) {
        size_t len;
        char *text = yo_serialize(tree, &len);
        bytes += len;
        hm_free(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    yo_delete(&tree);
}
BENCHMARK(BM_YoSerialize)->Unit(benchmark::kMillisecond);

void BM_YoUnserialize(benchmark::State &state)
{
    yo *tree = make_tree();
    size_t len;
    char *text = yo_serialize(tree, &len);
    for (auto _ : state) {
        yo *back = yo_unserialize(text, len);
        benchmark::DoNotOptimize(back);
        yo_delete(&back);
    }
    state.SetBytesProcessed(static_cast<int64_t>(len) * state.iterations());
    hm_free(text);
    yo_delete(&tree);
}
BENCHMARK(BM_YoUnserialize)->Unit(benchmark::kMillisecond);

// 10,000 lookups of package attributes spread over the tree.
void BM_YoPathLookups(benchmark::State &state)
{
    yo *tree = make_tree();
    std::string paths[100];
    for (int i = 0; i < 100; i++)
        paths[i] = "pkgs/" + std::to_string((i * 37) % 300) + "/attr_" + std::to_string(1 + i % 29);
    for (auto _ : state) {
        int sum = 0;
        for (int i = 0; i < 10000; i++)
            sum += yo_get_int(tree, paths[i % 100].c_str());
        benchmark::DoNotOptimize(sum);
    }
    yo_delete(&tree);
}
BENCHMARK(BM_YoPathLookups)->Unit(benchmark::kMillisecond);

} // namespace
