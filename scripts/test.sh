#!/usr/bin/env bash
# Builds the suite with AddressSanitizer + UndefinedBehaviorSanitizer into
# build-asan/ and with ThreadSanitizer into build-tsan/, and runs it in each;
# builds every fuzz target with clang into build-fuzz/, checks that the rest
# of the tree compiles with clang too, and runs each target from its
# seeds (QV_SANITIZERS="asan tsan fuzz", the default; name some to run only
# those). Extra arguments go to ctest. Ends non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
here=$(pwd)

# Line tables only: the sanitizers' reports keep their file:line frames, and a
# tree takes half the disk that full debug information does.
flags="-O2 -g1 -DNDEBUG"

# With QV_PRUNE_BUILDS=1 (CI) a tree that passed is removed but for its test
# artefacts, so that the next one has its disk.
prune() {
  [[ ${QV_PRUNE_BUILDS:-0} == 1 ]] || return 0
  find "build-$1" -mindepth 1 -maxdepth 1 ! -name test-artifacts -exec rm -rf {} +
}

run_build() {
  local name=$1 options=$2  # cmake options, split at spaces
  shift 2
  # shellcheck disable=SC2086
  cmake -S . -B "build-$name" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" $options
  cmake --build "build-$name" -j "$jobs"
  (cd "build-$name" && ctest --output-on-failure -j "$jobs" --timeout 600 "$@")
  prune "$name"
}

# intercept_tls_get_addr=0: this compiler's runtime takes a dynamic TLS block
# that happens to start 16 bytes past a page for an old glibc's header and
# reads garbage as its bounds; the leak check's tracer then dies at exit
# ("Tracer caught signal 11") now and then, failing a test that passed.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$here/tests/lsan.supp}
# die_after_fork=0: the kill tests fork a child that runs an engine (threads
# after fork), which ThreadSanitizer otherwise refuses outright.
# ignore_noninstrumented_modules=1: the media stack under Qt Multimedia (GLib,
# GStreamer and its plugins, PulseAudio's client) is not instrumented; its
# threads hand data over under locks ThreadSanitizer cannot see, so only calls
# from the project's own (instrumented) code are checked.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:die_after_fork=0:ignore_noninstrumented_modules=1:suppressions=$here/tests/tsan.supp}

# Only the fuzz targets and the libraries they link; each runs its seeds and a
# few hundred mutations, all at once, so a target that no longer builds or
# crashes on its seeds fails here.
run_fuzz() {
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_SANITIZE=ON \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" \
    -DQV_BUILD_FUZZ=ON -DQV_BUILD_BENCH=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
  cmake --build build-fuzz -j "$jobs" --target fuzz_targets
  # The rest of the tree (tests, benchmarks, windows) is only parsed by clang,
  # so that a construct gcc takes and clang refuses stops CI too.
  python3 scripts/clang-check.py build-fuzz -j "$jobs"
  bash tests/fuzz/run.sh -b build-fuzz -s -j "$jobs"
  prune fuzz
}

for s in ${QV_SANITIZERS:-asan tsan fuzz}; do
  case $s in
    # The benchmarks are compiled here (never run), so that none rots unseen.
    asan) run_build asan "-DQV_SANITIZE=ON -DQV_BUILD_BENCH=ON" "$@" ;;
    tsan) run_build tsan "-DQV_TSAN=ON" "$@" ;;
    fuzz) run_fuzz ;;
    *) echo "unknown sanitizer build: $s" >&2; exit 2 ;;
  esac
done
