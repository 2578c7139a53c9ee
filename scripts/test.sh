#!/usr/bin/env bash
# Installs what is missing, builds addonsmith and runs the whole test suite, then the same
# suite under AddressSanitizer and UndefinedBehaviorSanitizer, the lint gate and a bounded
# fuzz run. Any failure, sanitizer report, lint finding or fuzzer finding fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs="$(nproc)"
timings=()

# Runs one phase under a heading and records how long it took.
phase() {
  local title="$1"
  shift
  local started=$SECONDS
  printf '\n==== %s ====\n' "$title"
  "$@"
  timings+=("$(printf '%-22s %4d s' "$title" $((SECONDS - started)))")
}

install_dependencies() {
  # clang and its runtime give libFuzzer; clang-tidy and cppcheck are the lint gate.
  scripts/deps.sh clang libclang-rt-dev clang-tidy cppcheck mandoc
}

normal_suite() {
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DADDONSMITH_TESTS=ON -DADDONSMITH_WERROR=ON \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
  cmake --build build -j"$jobs"
  ctest --test-dir build --output-on-failure -j"$jobs"
  # ctest names the skipped tests; their reasons are in gtest's output.
  grep -h -A1 ': Skipped$' build/Testing/Temporary/LastTest.log | grep -v -e '^--$' -e ': Skipped$' |
    sort | uniq -c | sed 's/^ *\([0-9]*\) /\1 skipped: /' || true
}

# ---- sanitizers -------------------------------------------------------------------------
# Any report ends the process that made it with a non-zero status, which fails its test.
sanitizer_suite() {
  export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_string_checks=1:print_stacktrace=1
  export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
  cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DADDONSMITH_TESTS=ON -DADDONSMITH_WERROR=ON \
    -DADDONSMITH_SANITIZE=ON
  cmake --build build-sanitize -j"$jobs"
  ctest --test-dir build-sanitize --output-on-failure -j"$jobs"
  unset ASAN_OPTIONS UBSAN_OPTIONS
}

# ---- lint -------------------------------------------------------------------------------
# clang-tidy reads .clang-tidy and the compile commands of the normal build; cppcheck reads
# .cppcheck-suppressions. Both cover src/ only, and every finding is an error.
# Every check .clang-tidy names must exist in the installed clang-tidy: a name it does not know
# would be skipped without a word, and the gate would enforce less on one release than another.
named_checks_missing() {
  comm -23 \
    <(awk '/^Checks:/ { inside = 1; next } inside && /^[^ ]/ { exit } inside' .clang-tidy |
      tr -s ', ' '\n' | grep -E '^[a-z]' | sort -u) \
    <(clang-tidy --list-checks | sed -n 's/^ *//; 2,$p' | sort -u)
}

lint_gate() {
  local report=build/lint-report.txt missing
  missing="$(named_checks_missing)"
  if [ -n "$missing" ]; then
    echo "clang-tidy: checks named in .clang-tidy that $(clang-tidy --version | grep -o 'version [0-9.]*') lacks:"
    echo "$missing"
    return 1
  fi
  if ! find src -name '*.cpp' -print0 | sort -z |
    xargs -0 -n 2 -P "$jobs" clang-tidy -p build --quiet >"$report" 2>&1; then
    grep -E 'warning:|error:' "$report" || cat "$report"
    echo "clang-tidy: findings in src/ (full report in $report)"
    return 1
  fi
  echo "clang-tidy: no findings"
  cppcheck --enable=warning,style,performance,portability --std=c++17 --language=c++ \
    --quiet --inline-suppr --error-exitcode=1 -I src \
    --suppressions-list=.cppcheck-suppressions \
    --template='{file}:{line}: {severity} [{id}] {message}' src
  echo "cppcheck: no findings"
}

# ---- fuzzing ----------------------------------------------------------------------------
# New inputs go to a scratch copy of the committed corpus under build-fuzz, never into
# tests/fuzz/corpus; a finding is saved under build-fuzz/findings and fails the run.
run_fuzzer() {
  local target="$1" seconds="$2" corpus="$3"
  shift 3
  local log="build-fuzz/$target.log"
  echo "$target: ${seconds} s, log in $log"
  if ! TMPDIR="$PWD/build-fuzz/tmp" "build-fuzz/tests/fuzz/$target" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$PWD/build-fuzz/findings/" "$@" "$corpus" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "$target: finding saved under build-fuzz/findings/"
    return 1
  fi
  grep -E '^#[0-9]+[[:space:]]+DONE|^Done |stat::(number_of_executed_units|new_units_added)' \
    "$log" || true
}

fuzz_run() {
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DADDONSMITH_FUZZ=ON -DADDONSMITH_TESTS=OFF -DADDONSMITH_WERROR=ON
  cmake --build build-fuzz -j"$jobs"
  rm -rf build-fuzz/corpus build-fuzz/findings build-fuzz/tmp
  mkdir -p build-fuzz/corpus/descriptor build-fuzz/corpus/checksum build-fuzz/findings \
    build-fuzz/tmp
  cp tests/fuzz/corpus/descriptor/* build-fuzz/corpus/descriptor/
  run_fuzzer fuzz_descriptor 40 build-fuzz/corpus/descriptor -max_len=8192 \
    -dict=tests/fuzz/descriptor.dict
  run_fuzzer fuzz_checksum 10 build-fuzz/corpus/checksum -max_len=1024
  # The image targets start from the committed images and the same images with their
  # payload unpacked, which the targets pack again so that mutations reach the tar reader;
  # a payload that does not unpack within -max_len is left at its packed form only.
  local target image
  for target in fuzz_image fuzz_extract fuzz_diff; do
    mkdir -p "build-fuzz/corpus/$target"
    for image in tests/fuzz/corpus/image/*; do
      # A thousand members each 2000 levels deep: under the sanitizers its checks take
      # seconds and its extraction most of a minute, near or past the per-input timeout; the
      # inspector's own tests check and extract it.
      [ "${image##*/}" != deep-paths.bin ] || continue
      cp "$image" "build-fuzz/corpus/$target/"
      { head -c 200 "$image" && tail -c +201 "$image" | gzip -dc | head -c 65536; } \
        >"build-fuzz/corpus/$target/unpacked_${image##*/}" 2>/dev/null ||
        rm -f "build-fuzz/corpus/$target/unpacked_${image##*/}"
    done
  done
  run_fuzzer fuzz_image 35 build-fuzz/corpus/fuzz_image -max_len=65536 -close_fd_mask=2
  run_fuzzer fuzz_extract 35 build-fuzz/corpus/fuzz_extract -max_len=65536 -close_fd_mask=2
  run_fuzzer fuzz_diff 30 build-fuzz/corpus/fuzz_diff -max_len=65536 -close_fd_mask=2
  if [ -n "$(ls -A build-fuzz/findings)" ]; then
    ls -l build-fuzz/findings
    return 1
  fi
}

phase "dependencies" install_dependencies
phase "normal suite" normal_suite
phase "sanitizer suite" sanitizer_suite
phase "lint" lint_gate
phase "fuzzing" fuzz_run

printf '\n==== timings ====\n'
printf '%s\n' "${timings[@]}"
