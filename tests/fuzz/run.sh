#!/usr/bin/env bash
# Runs fuzz targets to a number of executions, each with the -max_len that
# tests/fuzz/README.md gives it, a few at a time at low priority.
#   tests/fuzz/run.sh [-b build-fuzz] [-n 1000000] [-j 2] [target ...]
# Corpora and crash files go to <build>/fuzz-corpus/<target>/. Ends non-zero
# when a target crashed; its log stays beside the corpus.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build=build-fuzz runs=1000000 jobs=2
while getopts "b:n:j:" opt; do
  case $opt in
    b) build=$OPTARG ;;
    n) runs=$OPTARG ;;
    j) jobs=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
build="$(cd "$build" && pwd)"

declare -A maxlen
while read -r name len; do maxlen[$name]=$len; done < <(
  sed -n 's/^| `\(fuzz_[a-z0-9_]*\)` | \([0-9]*\) |.*/\1 \2/p' "$here/README.md")
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${!maxlen[@]}")

# The seed-file target writes a file per input: keep that off the disk. A
# small quarantine keeps a long run's memory flat; the generous -timeout is
# for a loaded machine, where the allocator alone can stall for seconds.
export TMPDIR=${TMPDIR:-/dev/shm}
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=32:malloc_context_size=8}
run_one() {
  local name=$1 dir="$build/fuzz-corpus/$1"
  local len=${maxlen[$name]:?no -max_len for $1 in README.md}
  mkdir -p "$dir/corpus"
  [ -d "$here/seeds/$name" ] && cp -n "$here/seeds/$name"/* "$dir/corpus/"
  if nice -n 10 "$build/fuzz/$name" -runs="$runs" -max_len="$len" -timeout=120 \
      -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$dir/" "$dir/corpus" \
      > "$dir/log" 2>&1; then
    echo "$name: $(grep -o 'Done [0-9]* runs' "$dir/log" | tail -1), -max_len=$len, clean"
  else
    echo "$name: FAILED, see $dir/log"
    return 1
  fi
}
export -f run_one
export build runs here
export maxlen_dump="$(declare -p maxlen)"
printf '%s\n' "${targets[@]}" |
  xargs -P "$jobs" -I{} bash -c 'eval "$maxlen_dump"; run_one {}'
