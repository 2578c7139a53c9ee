#!/usr/bin/env bash
# Times addonsmith against a bare `tar zcf` of the same generated add-on, with and without pigz,
# and measures a build's peak memory for two add-on sizes.
#
# Environment: SIZE_MB (add-on size, default 256), REPEATS (runs per median, default 5),
# SERIES_REPEATS (runs of the nine-model series per median, default 1: one series of
# nine builds takes about two minutes at 256 MB with gzip alone), ROWS (default "all"; "one"
# runs only the single-build rows).
set -euo pipefail
cd "$(dirname "$0")/.."

size_mb=${SIZE_MB:-256}
repeats=${REPEATS:-5}
series_repeats=${SERIES_REPEATS:-1}
rows=${ROWS:-all}
# The second add-on is a quarter of the first, and each needs room for its small files.
if ! [[ $size_mb =~ ^[0-9]+$ ]] || [ "$size_mb" -lt 16 ]; then
  echo "SIZE_MB must be a whole number of at least 16" >&2
  exit 1
fi
models=(KorvanaQ4 KorvanaQ2 KorvanaDuo Korvana KorvanaQ4100 KorvanaR4100 KorvanaQ2100 KorvanaR2100 KorvanaDuoG2)
scripts=(preinst.sh install.sh remove.sh init.sh clean.sh start.sh stop.sh)

scripts/deps.sh pigz time
[ -f build/CMakeCache.txt ] || cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target addonsmith >/dev/null
tool=$PWD/build/addonsmith
scratch=$PWD/build/bench-pack
mkdir -p "$scratch"

# A command search path with what the tool and tar need but without pigz, so that both go
# through plain gzip.
gzip_only_path=$scratch/gzip-only-bin
rm -rf "$gzip_only_path"
mkdir -p "$gzip_only_path"
for command in tar gzip cat; do
  ln -s "$(command -v "$command")" "$gzip_only_path/$command"
done
pigz_path=$PATH
command -v pigz >/dev/null || { echo "pigz is not on PATH" >&2; exit 1; }

# ---- the add-on -------------------------------------------------------------------------

random_state=12345
# Park-Miller generator: exact in shell integers, so the add-on is the same on every host.
next_random() {
  random_state=$(( (random_state * 16807) % 2147483647 ))
}

# copy_wrapped POOL POOL_SIZE OFFSET SIZE OUT: SIZE bytes of POOL from OFFSET on, wrapping.
copy_wrapped() {
  local pool=$1 pool_size=$2 offset=$(( $3 % $2 )) size=$4 out=$5 piece
  : >"$out"
  while [ "$size" -gt 0 ]; do
    piece=$(( pool_size - offset ))
    [ "$piece" -le "$size" ] || piece=$size
    dd if="$pool" bs=1M iflag=skip_bytes,count_bytes skip="$offset" count="$piece" status=none >>"$out"
    size=$(( size - piece ))
    offset=0
  done
}

# incompressible SIZE KEY OUT: AES-CTR keystream, fixed by KEY, which gzip cannot shrink.
incompressible() {
  # A negative count would make head copy /dev/zero without end.
  if [ "$1" -lt 0 ]; then
    echo "incompressible: negative size $1" >&2
    exit 1
  fi
  head -c "$1" /dev/zero |
    openssl enc -aes-128-ctr -nosalt -K "$(printf '%032x' "$2")" -iv 00000000000000000000000000000000 >"$3"
}

# text_pool SIZE OUT: lines of words from a small vocabulary, compressing about as well as
# source files and logs do.
text_pool() {
  awk -v bytes="$1" 'BEGIN {
    n = split("the of and to in is for on with as by at from this that be are was an or it not " \
              "data file user value time set run start stop list item page name type size path " \
              "error config service port node build model version update default index table key " \
              "log event server client request response status return function var const if else " \
              "while true false null string number object array div span class id href src style", word, " ")
    x = 4242; written = 0
    while (written < bytes) {
      x = (x * 16807) % 2147483647; count = 4 + x % 12; line = ""
      for (i = 0; i < count; i++) {
        x = (x * 16807) % 2147483647
        if (x % 9 == 0) { x = (x * 16807) % 2147483647; piece = x % 100000 } else piece = word[1 + x % n]
        line = line (i ? " " : "") piece
      }
      x = (x * 16807) % 2147483647
      if (x % 4 == 0) line = "    " line ";"
      print line; written += length(line) + 1
    }
  }' >"$2"
}

# make_addon DIR MB: the add-on, half incompressible and half text, each half made of
# many small files (about 2000 per half at 256 MB) and three large ones.
make_addon() {
  local dir=$1 mb=$2 total half small_count pool_size i size offset
  total=$(( mb << 20 )); half=$(( total / 2 ))
  # About 13% of the add-on in small files whatever its size, so the large ones stay positive.
  small_count=$(( 2000 * mb / 256 )); [ "$small_count" -ge 10 ] || small_count=10
  rm -rf "$dir"; mkdir -p "$dir"/www "$dir"/lib "$dir"/data
  random_state=12345

  cp examples/hello-addon/hello.png "$dir/"
  for script in "${scripts[@]}"; do
    printf '#!/bin/sh\n# %s step of the benchmark add-on.\nexit 0\n' "${script%.sh}" >"$dir/$script"
    chmod 755 "$dir/$script"
  done
  sed -e 's/^Package: .*/Package: benchaddon/' -e 's/^AddonShowName: .*/AddonShowName: Bench/' \
    examples/hello-addon/apkg.rc >"$dir/apkg.rc"

  pool_size=$(( 8 << 20 ))
  text_pool "$pool_size" "$scratch/text.pool"
  pool_size=$(stat -c %s "$scratch/text.pool")
  local text_written=0 binary_written=0 binary_pool_size=$(( 40 * mb << 20 >> 8 ))
  incompressible "$binary_pool_size" 1 "$scratch/binary.pool"
  for (( i = 0; i < small_count; i++ )); do
    next_random; size=$(( 512 + random_state % 32256 ))
    next_random; offset=$random_state
    mkdir -p "$dir/www/d$(( i % 40 ))"
    copy_wrapped "$scratch/text.pool" "$pool_size" "$offset" "$size" "$dir/www/d$(( i % 40 ))/page$i.js"
    text_written=$(( text_written + size ))
    next_random; size=$(( 512 + random_state % 32256 ))
    mkdir -p "$dir/lib/d$(( i % 40 ))"
    # Consecutive slices of the pool: no two small binary files share bytes.
    copy_wrapped "$scratch/binary.pool" "$binary_pool_size" "$binary_written" "$size" "$dir/lib/d$(( i % 40 ))/blob$i.bin"
    binary_written=$(( binary_written + size ))
  done
  for i in 1 2 3; do
    next_random
    copy_wrapped "$scratch/text.pool" "$pool_size" "$random_state" $(( (half - text_written) / 3 )) "$dir/data/bundle$i.log"
    incompressible $(( (half - binary_written) / 3 )) $(( 100 + i )) "$dir/data/runtime$i.img"
  done
  rm -f "$scratch/text.pool" "$scratch/binary.pool"
  echo "$mb" >"$dir.made"
}

# The add-on of each size is kept between runs; an interrupted generation remakes it.
ensure_addon() {
  local mb=$1 parent=$scratch/$1MB
  if [ "$(cat "$parent/benchaddon.made" 2>/dev/null)" != "$mb" ]; then
    echo "Generating a ${mb} MB add-on in $parent/benchaddon ..."
    rm -f "$parent/benchaddon.made"
    make_addon "$parent/benchaddon" "$mb"
  fi
}

# ---- timing -----------------------------------------------------------------------------

# One run of "$@" with PATH set to $run_path, output discarded: "wall cpu" in milliseconds,
# cpu being user plus system time of every process of the run.
run_path=$PATH
time_once() {
  local TIMEFORMAT='%3R %3U %3S' times
  times=$( { time PATH=$run_path "$@" >/dev/null 2>&1; } 2>&1 ) || { echo "failed: $*" >&2; exit 1; }
  awk '{ printf "%d %d\n", $1 * 1000, ($2 + $3) * 1000 }' <<<"$times"
}

median() {
  sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}

seconds() { awk -v ms="$1" 'BEGIN { printf "%.2f", ms / 1000 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

one_build() { (cd "$addon" && "$tool" -m KorvanaQ4); }
# The reproducible archive: sorted, normalised members, gzip header without a time.
one_reproducible_build() { (cd "$addon" && SOURCE_DATE_EPOCH=1700000000 "$tool" -m KorvanaQ4); }
bare_tar() { (cd "$addon/.." && tar zcf bare.tgz benchaddon); }
nine_builds() {
  local model
  for model in "${models[@]}"; do (cd "$addon" && "$tool" -m "$model"); done
}
nine_bare_tars() {
  local model
  for model in "${models[@]}"; do (cd "$addon/.." && tar zcf "bare-$model.tgz" benchaddon); done
}
clean_outputs() { rm -f "$addon"/../*.bin\(* "$addon"/../*.tgz; }

# compare LABEL TOOL_FUNCTION TAR_FUNCTION RUNS: alternates the two so that load from other
# processes falls on both alike; prints the medians of wall and CPU time and their ratios,
# and the load average when the row ends.
compare() {
  local label=$1 tool_run=$2 tar_run=$3 runs=$4 i tool_times=() tar_times=() column
  clean_outputs
  for (( i = 0; i < runs; i++ )); do
    tool_times+=("$(time_once "$tool_run")"); clean_outputs
    tar_times+=("$(time_once "$tar_run")"); clean_outputs
  done
  local tool_wall tar_wall tool_cpu tar_cpu
  tool_wall=$(printf '%s\n' "${tool_times[@]}" | cut -d' ' -f1 | median)
  tar_wall=$(printf '%s\n' "${tar_times[@]}" | cut -d' ' -f1 | median)
  tool_cpu=$(printf '%s\n' "${tool_times[@]}" | cut -d' ' -f2 | median)
  tar_cpu=$(printf '%s\n' "${tar_times[@]}" | cut -d' ' -f2 | median)
  printf '%-40s %8s s %8s s %6s   %8s s %8s s %6s  %5s\n' "$label" \
    "$(seconds "$tool_wall")" "$(seconds "$tar_wall")" "$(ratio "$tool_wall" "$tar_wall")" \
    "$(seconds "$tool_cpu")" "$(seconds "$tar_cpu")" "$(ratio "$tool_cpu" "$tar_cpu")" \
    "$(cut -d' ' -f1 /proc/loadavg)"
}

# The join as the tool makes it (header then archive, through cat), on an archive of this add-on.
join_cost() {
  local i times=() start end
  (cd "$addon/.." && tar zcf bare.tgz benchaddon && head -c 200 /dev/zero >header.tmp)
  for (( i = 0; i < repeats; i++ )); do
    start=$(date +%s%N)
    (cd "$addon/.." && cat header.tmp bare.tgz >joined.tmp)
    end=$(date +%s%N)
    times+=($(( (end - start) / 1000000 )))
    rm -f "$addon/../joined.tmp"
  done
  printf 'join by cat of a %s MB archive:      %s s (median of %s)\n' \
    "$(( $(stat -c %s "$addon/../bare.tgz") >> 20 ))" "$(seconds "$(printf '%s\n' "${times[@]}" | median)")" "$repeats"
  rm -f "$addon/../header.tmp"; clean_outputs
}

peak_memory() {
  local label=$1 kb
  kb=$(cd "$addon" && PATH=$run_path /usr/bin/time -v "$tool" -m KorvanaQ4 2>&1 >/dev/null |
       awk -F': ' '/Maximum resident set size/ { print $2 }')
  clean_outputs
  printf '%-34s %8s KiB\n' "$label" "$kb"
}

# ---- the report -------------------------------------------------------------------------

small_mb=$(( size_mb / 4 ))
ensure_addon "$size_mb"
ensure_addon "$small_mb"
addon=$scratch/${size_mb}MB/benchaddon

echo
echo "Machine: $(nproc) cores, $(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo)," \
     "$(awk '/MemTotal/ { printf "%d MiB", $2 / 1024 }' /proc/meminfo)"
echo "Add-on: $(du -sm "$addon" | cut -f1) MB in $(find "$addon" -type f | wc -l) files;" \
     "gzip, pigz: $(gzip --version | head -1), $(pigz --version 2>&1)"
echo "Load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
# One untimed build and tar first, so that the add-on's files are in the page cache for all.
one_build >/dev/null 2>&1; bare_tar >/dev/null 2>&1; clean_outputs
printf '%-40s %10s %10s %6s   %10s %10s %6s  %5s\n' "medians" "wall: tool" "tar zcf" "ratio" "cpu: tool" "tar zcf" "ratio" "load"
run_path=$gzip_only_path
compare "1 build, gzip only (x$repeats)" one_build bare_tar "$repeats"
run_path=$pigz_path
compare "1 build, pigz (x$repeats)" one_build bare_tar "$repeats"
compare "1 build, pigz, reproducible (x$repeats)" one_reproducible_build bare_tar "$repeats"
if [ "$rows" = one ]; then
  echo
  echo "Load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
  exit 0
fi
run_path=$gzip_only_path
compare "9 models, gzip only (x$series_repeats)" nine_builds nine_bare_tars "$series_repeats"
run_path=$pigz_path
compare "9 models, pigz (x$series_repeats)" nine_builds nine_bare_tars "$series_repeats"
echo
join_cost
echo
echo "peak memory (max RSS of the largest process of one build)"
for size in "$size_mb" "$small_mb"; do
  addon=$scratch/${size}MB/benchaddon
  mb=$(du -sm "$addon" | cut -f1)
  run_path=$gzip_only_path; peak_memory "${mb} MB add-on, gzip only"
  run_path=$pigz_path; peak_memory "${mb} MB add-on, pigz on PATH"
done
echo
echo "Load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
