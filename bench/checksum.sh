#!/usr/bin/env bash
# Builds and runs the checksum benchmark (Google Benchmark) in its own build folder.
# Extra arguments go to the benchmark, e.g. --benchmark_repetitions=9.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh libbenchmark-dev
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=RelWithDebInfo -DADDONSMITH_TESTS=OFF -DADDONSMITH_BENCH=ON >/dev/null
cmake --build build-bench -j"$(nproc)" --target addonsmith_checksum_bench >/dev/null
echo "Load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
build-bench/bench/addonsmith_checksum_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true "$@"
echo "Load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
