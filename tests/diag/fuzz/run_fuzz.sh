#!/usr/bin/env bash
# Builds the diag fuzz targets in their own clang tree (libFuzzer with ASan and UBSan) and
# runs each for a bounded time from the seeds and the DevTools fixtures. Any crash,
# sanitizer report or failed check fails the run.
#
# Usage: run_fuzz.sh <source-dir> <fuzz-build-dir> [seconds-per-target]
set -euo pipefail

src=$1
dir=$2
secs=${3:-20}
here="$src/tests/diag/fuzz"

for tool in clang-19 clang++-19; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps.sh installs it)"; exit 1; }
done

flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DTAVRO_FUZZ=ON >"$dir.configure.log" 2>&1 \
    || { cat "$dir.configure.log"; exit 1; }
fi
targets=(diag_fuzz_redact_text diag_fuzz_redact_url diag_fuzz_parser diag_fuzz_devtools_json)
start=$(date +%s)
cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}"
echo "fuzz build: $(( $(date +%s) - start ))s"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:symbolize=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# run <target> <seed-dir> [extra libFuzzer flags...]
run() {
  local name=$1 seeds=$2
  shift 2
  local corpus="$dir/corpus/$name" artifacts="$dir/artifacts"
  mkdir -p "$corpus" "$artifacts"
  echo "== $name: ${secs}s"
  # The first folder collects new inputs; the seed folder is only read.
  if ! "$dir/bin/diag_fuzz_$name" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$artifacts/$name-" "$@" "$corpus" "$seeds" \
      >"$dir/$name.log" 2>&1; then
    tail -n 60 "$dir/$name.log"
    echo "FAIL: $name found a problem (artifacts in $artifacts)"
    return 1
  fi
  grep -E "^(Done|stat::number_of_executed_units|stat::peak_rss_mb)" "$dir/$name.log" || true
}

status=0
run redact_text "$here/seeds/text" -max_len=12000 -dict="$here/text.dict" || status=1
run redact_url "$here/seeds/url" -max_len=2048 -dict="$here/url.dict" || status=1
run parser "$src/tests/diag/fixtures" -max_len=8192 || status=1
run devtools_json "$here/seeds/devtools" -max_len=4096 -dict="$here/devtools.dict" || status=1
exit $status
