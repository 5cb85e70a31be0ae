# The build trees, for scripts/setup and scripts/test (sourced, not run):
#   build/      gcc: libhmbase, the programs, the tests and the benchmarks
#               (libhmbase linked with --no-undefined);
#   build-san/  clang: libhmbase, the programs and the tests built with
#               AddressSanitizer (leak checking included) and
#               UndefinedBehaviorSanitizer (stopping at the first error),
#               plus the libFuzzer targets, which link the same library;
#   build-tsan/ clang: libhmbase, the programs and the tests built with
#               ThreadSanitizer, for the threaded modules' tests (scripts/test,
#               its fourth pass).
# Each function configures its tree when it has not been configured with
# the options below (the build itself runs CMake again when a CMakeLists.txt
# changes) and brings it up to date.

# Builds use ccache (set CCACHE_DIR to share a cache); the compiler's
# paths below this checkout are hashed relative to it. A machine without
# ccache builds without it.
tree_launcher=()
if command -v ccache >/dev/null; then
  tree_launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
fi
tree_jobs=$(nproc)

# configure_tree <tree> <cmake option...>: configures the tree unless it
# was last configured, successfully, with these very options (written to
# <tree>/.hm-configured): a configure takes about ten seconds even when
# nothing changed.
configure_tree() {
  local tree=$1 stamp=$1/.hm-configured options
  shift
  options=$(printf '%s\n' "$@")
  if [ -f "$tree/build.ninja" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$options" ]; then
    return 0
  fi
  rm -f "$stamp"
  cmake -S . -B "$tree" -G Ninja "$@" && printf '%s\n' "$options" >"$stamp"
}

gcc_tree_options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
                  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
# build_gcc [target...]: the gcc tree, optimised as released. Its debug
# information is line tables (-g1): every backtrace and report keeps its
# functions, files and lines, and the tree compiles in a sixth less
# processor time than with the variables' locations of -g (the libraries a
# quarter less). For a debugger's view of local variables, configure a
# tree of your own with -DCMAKE_BUILD_TYPE=Debug. Its compile commands
# (build/compile_commands.json) are what scripts/test's compile check in a
# fresh root compares with (tests/install/fresh-compile).
# Without targets, the whole tree.
build_gcc() {
  configure_tree build "${gcc_tree_options[@]}" "${tree_launcher[@]}" &&
    cmake --build build -j "$tree_jobs" ${1:+--target "$@"}
}

# build_gcc_tested: what the gcc tests and the demonstration run (the
# programs and the tests), not the benchmarks.
build_gcc_tested() {
  build_gcc hm_programs tests/all
}

# build_san [target...]: the sanitized tree. Assertions stay on; -O1 keeps
# the sanitized tests quick without hiding errors; line tables are all the
# reports need. Without targets, the whole tree.
build_san() {
  configure_tree build-san -DHM_SANITIZE=ON \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
        "-DCMAKE_C_FLAGS_DEBUG=-gline-tables-only -O1" "-DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only -O1" \
        "${tree_launcher[@]}" &&
    cmake --build build-san -j "$tree_jobs" ${1:+--target "$@"}
}

# build_san_tested: what the sanitized tests run, not the fuzz targets.
build_san_tested() {
  build_san hm_programs tests/all
}

# build_tsan [target...]: the race-detecting tree, built like the sanitized
# one (assertions on, -O1, line tables). Without targets, the whole tree.
build_tsan() {
  configure_tree build-tsan -DHM_TSAN=ON \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
        "-DCMAKE_C_FLAGS_DEBUG=-gline-tables-only -O1" "-DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only -O1" \
        "${tree_launcher[@]}" &&
    cmake --build build-tsan -j "$tree_jobs" ${1:+--target "$@"}
}
