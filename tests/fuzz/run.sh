#!/usr/bin/env bash
# Runs the fuzz targets of a build folder (fuzz/targets.txt lists them with
# their -max_len), a few at a time at low priority, and prints a line per
# target: executions, edges covered, the largest input of its corpus.
#   tests/fuzz/run.sh [-b build-fuzz] [-n 1000000] [-j 2] [-t seconds] [-s] [target ...]
# Each target starts from seeds/<target>/ (when there is one), the seeds that
# make_seeds.py writes into <build>/fuzz-seeds/<target>/ (inputs nested and
# sized past the readers' limits), and the corpus it kept from earlier runs
# in <build>/fuzz-corpus/<target>/, where its log and crash files go; a
# target with dicts/<target>.dict (its format's keywords) gets it as -dict. -s is
# the quick check CI makes: every seed and a few hundred mutations, in a
# fresh corpus. -len_control=0 lets inputs grow to -max_len at once rather
# than after many runs, for targets of up to 64 KiB; a larger target (files
# read whole, up to megabytes) grows its inputs as libFuzzer does by default,
# since a run of megabyte inputs makes a few executions a second, and its
# large seeds are run whole when the target starts. -t stops a target after that
# many seconds when its runs are not done by then. Ends non-zero when a target
# crashed, leaked or hung; its log says which input.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build=build-fuzz runs=1000000 jobs=2 smoke=0 seconds=0
while getopts "b:n:j:t:s" opt; do
  case $opt in
    b) build=$OPTARG ;;
    n) runs=$OPTARG ;;
    j) jobs=$OPTARG ;;
    t) seconds=$OPTARG ;;
    s) smoke=1 ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
build="$(cd "$build" && pwd)"
list="$build/fuzz/targets.txt"
[ -f "$list" ] || { echo "no $list: configure with -DQV_BUILD_FUZZ=ON" >&2; exit 2; }
python3 "$here/make_seeds.py" "$build/fuzz-seeds"
targets=("$@")
[ ${#targets[@]} -gt 0 ] || mapfile -t targets < <(cut -d' ' -f1 "$list")

# Files the targets write go to memory, not the disk. A small quarantine keeps
# a long run's memory flat; the generous -timeout is for a loaded machine,
# where the allocator alone can stall for seconds. The allocator keeps freed
# pages rather than handing them back every few seconds: each hand-back is a
# madvise per free range with a TLB flush on every core, a seventh of the
# time of a target that builds many small objects per input.
export TMPDIR=${TMPDIR:-/dev/shm}
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=32:malloc_context_size=8:allocator_release_to_os_interval_ms=-1}
run_one() {
  local name=$1 len runs=$runs dir="$build/fuzz-corpus/$1" nseeds=0 seeds=() dict=()
  len=$(awk -v n="$name" '$1 == n { print $2 }' "$build/fuzz/targets.txt")
  [ -n "$len" ] || { echo "$name: not in $build/fuzz/targets.txt"; return 1; }
  for s in "$here/seeds/$name" "$build/fuzz-seeds/$name"; do
    [ -d "$s" ] || continue
    seeds+=("$s")
    nseeds=$((nseeds + $(find "$s" -type f | wc -l)))
  done
  if [ -f "$here/dicts/$name.dict" ]; then dict=(-dict="$here/dicts/$name.dict"); fi
  if [ "$smoke" = 1 ]; then
    dir="$build/fuzz-smoke/$name"
    rm -rf "$dir"
    runs=$((nseeds + 300))
  fi
  mkdir -p "$dir/corpus"
  local inputs=("$dir/corpus" "${seeds[@]}")
  local grow=-len_control=0
  [ "$len" -le 65536 ] || grow=-len_control=100
  if nice -n 10 "$build/fuzz/$name" -runs="$runs" -max_len="$len" "$grow" "${dict[@]}" \
      -timeout=120 -rss_limit_mb=4096 -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$dir/" \
      "${inputs[@]}" > "$dir/log" 2>&1; then
    local done cov largest words=""
    done=$(grep -o 'Done [0-9]* runs' "$dir/log" | tail -1 | cut -d' ' -f2)
    cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$dir/log" | tail -1)
    largest=$(find "$dir/corpus" "${inputs[@]:1}" -type f -printf '%s\n' | sort -n | tail -1)
    [ ${#dict[@]} -eq 0 ] || words=", $(grep -o 'Dictionary: [0-9]* entries' "$dir/log" | head -1 | cut -d' ' -f2) dictionary words"
    echo "$name: ${done:-?} runs, ${cov:-cov: ?}${words}, largest input ${largest:-0} of $len bytes, clean"
  else
    echo "$name: FAILED, see $dir/log"
    tail -n 30 "$dir/log" | sed "s/^/  $name| /"
    return 1
  fi
}
export -f run_one
export build runs here smoke seconds
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}'
