// How fast the configuration line reader takes a file compared with
// getline(3): 10 MB of 80-character lines, and one line of 10 MB (read whole
// through the growable buffer).  Both readers go over the same temporary
// file, reopened per pass so each pass starts from the page cache.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

#include "config/pkgconf/cf_pkgconf.h"

namespace {

constexpr size_t kBytes = 10u << 20;

// A temporary file of kBytes: lines of line_len characters plus a newline
// (0: a single line).  Removed at exit.
const std::string& sample(size_t line_len) {
  static std::string paths[2];
  std::string& path = paths[line_len == 0 ? 1 : 0];
  if (!path.empty()) return path;
  char name[] = "/tmp/cfgtext_benchXXXXXX";
  int fd = mkstemp(name);
  FILE* f = fdopen(fd, "w");
  std::string line = line_len == 0 ? std::string(kBytes - 1, 'x') : std::string(line_len, 'x');
  line += '\n';
  for (size_t done = 0; done < kBytes; done += line.size()) fwrite(line.data(), 1, line.size(), f);
  fclose(f);
  path = name;
  atexit([] {
    for (auto& p : paths)
      if (!p.empty()) unlink(p.c_str());
  });
  return path;
}

void BM_cf_file_get_line(benchmark::State& state) {
  const std::string& path = sample(static_cast<size_t>(state.range(0)));
  cl_var_buf vb;
  cl_init_var_buf(&vb, nullptr);
  for (auto _ : state) {
    FILE* f = fopen(path.c_str(), "r");
    size_t total = 0;
    while (!feof(f)) {
      if (cf_file_get_line(f, &vb, 0) != 0) state.SkipWithError("buffer did not grow");
      total += cl_get_var_buf_length(&vb);
    }
    benchmark::DoNotOptimize(total);
    fclose(f);
  }
  cl_free_var_buf(&vb);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_getline(benchmark::State& state) {
  const std::string& path = sample(static_cast<size_t>(state.range(0)));
  char* line = nullptr;
  size_t cap = 0;
  for (auto _ : state) {
    FILE* f = fopen(path.c_str(), "r");
    size_t total = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, f)) > 0) total += static_cast<size_t>(n);
    benchmark::DoNotOptimize(total);
    fclose(f);
  }
  free(line);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

}  // namespace

// Argument: line length (0: one line of the whole file).
BENCHMARK(BM_cf_file_get_line)->Arg(80)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_getline)->Arg(80)->Arg(0)->Unit(benchmark::kMillisecond);
