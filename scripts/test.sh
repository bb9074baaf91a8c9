#!/usr/bin/env bash
# Builds the suite with AddressSanitizer + UndefinedBehaviorSanitizer into
# build-asan/ and with ThreadSanitizer into build-tsan/, and runs it in each
# (QV_SANITIZERS="asan tsan", the default; name one to run only that). Extra
# arguments go to ctest. Ends non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
here=$(pwd)

run_build() {
  local name=$1 options=$2  # cmake options, split at spaces
  shift 2
  # shellcheck disable=SC2086
  cmake -S . -B "build-$name" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $options
  cmake --build "build-$name" -j "$jobs"
  (cd "build-$name" && ctest --output-on-failure -j "$jobs" --timeout 600 "$@")
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$here/tests/lsan.supp}
# die_after_fork=0: the kill tests fork a child that runs an engine (threads
# after fork), which ThreadSanitizer otherwise refuses outright.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:die_after_fork=0:suppressions=$here/tests/tsan.supp}

for s in ${QV_SANITIZERS:-asan tsan}; do
  case $s in
    # The benchmarks are compiled here (never run), so that none rots unseen.
    asan) run_build asan "-DQV_SANITIZE=ON -DQV_BUILD_BENCH=ON" "$@" ;;
    tsan) run_build tsan "-DQV_TSAN=ON" "$@" ;;
    *) echo "unknown sanitizer build: $s" >&2; exit 2 ;;
  esac
done
