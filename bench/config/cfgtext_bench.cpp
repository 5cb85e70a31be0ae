// How fast the configuration line reader takes a file compared with
// getline(3): 10 MB of 80-character lines, and one line of 10 MB (read whole
// through the growable buffer).  Both readers go over the same temporary
// file, reopened per pass so each pass starts from the page cache.  Also
// the time to read every shipped module (hm/all and hm/default with all
// they include, then each of the others) from a temporary $HMCONF; that one
// needs root, for the owner the module checks want.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <benchmark/benchmark.h>

#include "config/pkgconf/cf_pkgconf.h"
#include "utils/core/cl_list.h"
#include "utils/core/cl_log.h"
#include "utils/core/platform_vars.h"

namespace fs = std::filesystem;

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

// A temporary $HMCONF holding the shipped modules; removed at exit.
std::string shipped_conf() {
  static std::string root;
  if (!root.empty()) return root;
  char tmpl[] = "/tmp/cfgtext_benchXXXXXX";
  if (mkdtemp(tmpl) == nullptr) return root;
  root = tmpl;
  atexit([] {
    std::error_code ec;
    fs::remove_all(root, ec);
  });
  std::string mods = root + "/conf/modules";
  fs::create_directories(mods);
  fs::copy(HM_SOURCE_DIR "/data/modules", mods, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  for (const auto& d : {root, root + "/conf", mods, mods + "/hm"}) chmod(d.c_str(), 0755);
  for (auto& e : fs::recursive_directory_iterator(mods))
    if (!e.is_symlink() && e.is_regular_file()) chmod(e.path().c_str(), 0444);
  std::ofstream(root + "/hxcluster.conf") << "HMCONF=" << root << "/conf\n";
  platform_vars_set_file_for_test((root + "/hxcluster.conf").c_str());
  return root;
}

void BM_read_shipped_set(benchmark::State& state) {
  if (getuid() != 0 || shipped_conf().empty()) {
    state.SkipWithError("needs root");
    return;
  }
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(shipped_conf() + "/conf/modules/hm"))
    if (e.is_symlink()) names.push_back("hm/" + e.path().filename().string());
  cl_clog_suspend_global_output();
  int errors = 0;
  for (auto _ : state) {
    for (const std::string& full : names) {
      cl_list2* modules = cl_list2_create();
      adf_module* m = nullptr;
      cf_read_adf_file(full.c_str(), modules, &m, nullptr, &errors, 1, 0, nullptr);
      cl_list2_delete_deep(&modules, cf_adf_delete_module_fn);
    }
  }
  cl_clog_resume_global_output();
  if (errors != 0) state.SkipWithError("the shipped modules read with errors");
  state.counters["modules"] = static_cast<double>(names.size());
}

}  // namespace

BENCHMARK(BM_read_shipped_set)->Unit(benchmark::kMicrosecond);

// Argument: line length (0: one line of the whole file).
BENCHMARK(BM_cf_file_get_line)->Arg(80)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_getline)->Arg(80)->Arg(0)->Unit(benchmark::kMillisecond);
