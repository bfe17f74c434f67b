#!/usr/bin/env bash
# Builds the libFuzzer binaries with clang (AddressSanitizer and UndefinedBehaviorSanitizer on)
# in build-fuzz/, then runs each target in turn for a while and prints libFuzzer's final figures.
#
#   scripts/fuzz.sh [-t SECONDS] [TARGET...]     default: every target, 60 s each
#
# Each target starts from its seeds in fuzz/corpus/<target>/ and its past crash inputs in
# fuzz/regressions/<target>/; what it finds on the way is kept in build-fuzz/corpus/<target>/ for
# the next run (the committed seeds stay as they are). A crash leaves its input in
# build-fuzz/artifacts/<target>/: copy it to fuzz/regressions/<target>/ once fixed, and the
# <target>_replay test of every normal build keeps it fixed.
#
# Needs clang-16 and libclang-rt-16-dev. Environment: KIVARO_JOBS (build jobs, default 1),
# FUZZ_ARGS (extra libFuzzer flags, e.g. "-max_len=4096").
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=$ROOT/build-fuzz
SECONDS_EACH=60
while getopts "t:h" opt; do
  case $opt in
    t) SECONDS_EACH=$OPTARG ;;
    *) sed -n '2,14p' "$0"; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

ALL_TARGETS=$(sed -n 's/^ *kivaro_fuzz_target(\([a-z_]*\).*/\1/p' fuzz/CMakeLists.txt | sort -u)
TARGETS=${*:-$ALL_TARGETS}

for t in $TARGETS; do
  grep -qx "$t" <<<"$ALL_TARGETS" || { echo "unknown target: $t (have: $(echo $ALL_TARGETS))" >&2; exit 2; }
done
command -v clang++-16 >/dev/null || { echo "clang++-16 not found (apt-get install clang-16 libclang-rt-16-dev)" >&2; exit 1; }

# libstdc++ 12 enables <expected> only when __cpp_concepts says C++20 concepts are complete;
# clang 16 implements what it needs but still reports an older value.
CXXFLAGS_FUZZ="-Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L \
-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"

cmake -S . -B "$BUILD" -G Ninja \
  -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="$CXXFLAGS_FUZZ" \
  -DKIVARO_FUZZ=ON >/dev/null
ninja -C "$BUILD" -j"${KIVARO_JOBS:-1}" $(for t in $TARGETS; do echo "${t}_fuzz"; done)

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

summary=()
failed=0
for t in $TARGETS; do
  work=$BUILD/corpus/$t
  artifacts=$BUILD/artifacts/$t
  log=$BUILD/logs/$t.log
  mkdir -p "$work" "$artifacts" "$(dirname "$log")"
  seeds=("$ROOT/fuzz/corpus/$t")
  [ -d "$ROOT/fuzz/regressions/$t" ] && seeds+=("$ROOT/fuzz/regressions/$t")
  echo "=== $t: ${SECONDS_EACH}s"
  status=0
  # The first directory receives new inputs; the others are only read.
  "$BUILD/fuzz/${t}_fuzz" -max_total_time="$SECONDS_EACH" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" ${FUZZ_ARGS:-} "$work" "${seeds[@]}" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^Done \([0-9]*\) runs in \([0-9]*\) second.*/\1 runs in \2 s/p' "$log" | tail -1)
  last=$(grep -E '^#[0-9]+' "$log" | tail -1 | grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+/[0-9a-zA-Z]+' || true)
  if [ "$status" -ne 0 ]; then
    failed=1
    summary+=("$t: FAILED (exit $status) ${last:-}; see $log and $artifacts/")
    grep -E 'ERROR|SUMMARY|check failed|runtime error' "$log" | head -5
  else
    summary+=("$t: ${runs:-?}, ${last:-no stats}")
  fi
  tail -n 12 "$log" | grep -E '^(#|stat::|Done)' || true
done

echo "=== summary"
printf '%s\n' "${summary[@]}"
exit $failed
