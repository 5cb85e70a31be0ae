// The owner of the benchmarks' precompiled headers: it holds no code of its own.
