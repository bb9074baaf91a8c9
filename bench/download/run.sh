#!/usr/bin/env bash
# Downloads one file from a local nginx with Fetchery (fetchery_download_bench),
# aria2c -x N -s N and curl, for N = 1 and 5, first at full speed and then with
# nginx's limit_rate per connection, and prints wall time, CPU seconds and peak
# memory side by side. Every download is checked against the source's SHA-256.
#
# usage: bench/download/run.sh [path/to/fetchery_download_bench]
#
# Environment:
#   SIZE_MB      size of the test file in MiB (default 1024)
#   LIMIT_RATE   nginx limit_rate per connection for the second round (default 20m;
#                "off" skips that round)
#   CONNS        connection counts to run (default "1 5")
#   TIME_LIMIT   seconds one download may take (default 600)
#   REPEAT       runs of every row (default 3); the table shows their medians,
#                since one run's CPU seconds move by a third from run to run
#   FETCHERY_BENCH, FETCHERY_LIB   the driver and the library it loads
#   BASE_BENCH, BASE_LIB   an earlier driver and library run beside them in every
#                round (rows "base", "base+m"), before or after them by turns, so
#                that both see the same load; the closing lines give the ratios
#
# Installs nothing: a missing tool is named and its rows are skipped.

set -u
set -o pipefail

SIZE_MB=${SIZE_MB:-1024}
LIMIT_RATE=${LIMIT_RATE:-20m}
CONNS=${CONNS:-"1 5"}
TIME_LIMIT=${TIME_LIMIT:-600}
MIRRORS=${MIRRORS:-2}
REPEAT=${REPEAT:-3}

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)

die() { echo "run.sh: $*" >&2; exit 1; }

case $SIZE_MB in ''|*[!0-9]*) die "SIZE_MB must be a whole number of MiB" ;; esac
[ "$SIZE_MB" -gt 0 ] || die "SIZE_MB must be above 0"
case $TIME_LIMIT in ''|*[!0-9]*) die "TIME_LIMIT must be a whole number of seconds" ;; esac
case $MIRRORS in ''|*[!0-9]*) die "MIRRORS must be a whole number" ;; esac
case $REPEAT in ''|*[!0-9]*) die "REPEAT must be a whole number" ;; esac
[ "$REPEAT" -gt 0 ] || die "REPEAT must be above 0"
case $LIMIT_RATE in off|[0-9]*) ;; *) die "LIMIT_RATE must be an nginx size such as 20m, or off" ;; esac
case $LIMIT_RATE in off) ;; *[!0-9kKmMgG]*) die "LIMIT_RATE must be an nginx size such as 20m, or off" ;; esac

# --- tools ------------------------------------------------------------------
missing=()
need() { command -v "$1" >/dev/null 2>&1 || missing+=("$1 (Debian package $2)"); }
nginx_bin=$(command -v nginx || { [ -x /usr/sbin/nginx ] && echo /usr/sbin/nginx; } || true)
[ -n "$nginx_bin" ] || die "nginx is missing (Debian package nginx-light)"
[ -x /usr/bin/time ] || die "/usr/bin/time is missing (Debian package time)"
for t in sha256sum timeout python3; do
    command -v "$t" >/dev/null 2>&1 || die "$t is missing"
done
need curl curl
need aria2c aria2
have_curl=0; command -v curl >/dev/null 2>&1 && have_curl=1
have_aria=0; command -v aria2c >/dev/null 2>&1 && have_aria=1

driver=${1:-${FETCHERY_BENCH:-}}
if [ -z "$driver" ]; then
    for d in "$repo"/build/bin "$repo"/build-bench/bin "$repo"/build-*/bin; do
        if [ -x "$d/fetchery_download_bench" ]; then driver="$d/fetchery_download_bench"; break; fi
    done
fi
base_driver=${BASE_BENCH:-}
have_base=0
if [ -n "$base_driver" ]; then
    [ -x "$base_driver" ] || die "BASE_BENCH is not an executable: $base_driver"
    have_base=1
fi
have_fetchery=0
if [ -n "$driver" ] && [ -x "$driver" ]; then
    have_fetchery=1
else
    missing+=("fetchery_download_bench (configure with -DQV_BUILD_BENCH=ON and build that target)")
fi
# The multi-source row: the standalone DG test peer names the mirrors.
peer=${DG_TEST_PEER:-}
if [ -z "$peer" ] && [ -n "$driver" ]; then
    for d in "$(dirname "$driver")/../tests" "$repo"/build-*/tests "$repo"/build/tests; do
        if [ -x "$d/dg_test_peer" ]; then peer="$d/dg_test_peer"; break; fi
    done
fi
have_peer=0
if [ -n "$peer" ] && [ -x "$peer" ] && [ "$MIRRORS" -gt 0 ]; then
    have_peer=1
else
    [ "$MIRRORS" -gt 0 ] && missing+=("dg_test_peer (build the target dg_test_peer, or set DG_TEST_PEER)")
fi
for m in "${missing[@]+"${missing[@]}"}"; do echo "run.sh: missing, rows skipped: $m" >&2; done

# --- temp folder and clean-up ---------------------------------------------------
tmp=$(mktemp -d "${TMPDIR:-/tmp}/dlbench.XXXXXX") || die "cannot create a temporary folder"
nginx_pid=""
stop_nginx() {
    if [ -n "$nginx_pid" ]; then
        kill "$nginx_pid" 2>/dev/null
        wait "$nginx_pid" 2>/dev/null
        nginx_pid=""
    fi
}
cleanup() {
    stop_nginx
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'echo "run.sh: interrupted" >&2; exit 130' INT TERM

mkdir -p "$tmp/www" "$tmp/nginx" || die "cannot fill $tmp"
src="$tmp/www/file.bin"
echo "run.sh: making a ${SIZE_MB} MiB file in $tmp" >&2
head -c "$((SIZE_MB * 1048576))" /dev/urandom >"$src" || die "cannot write the test file"
src_sha=$(sha256sum "$src" | cut -d' ' -f1)

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# start_nginx RATE ("" for none): sets $port and $nginx_pid.
start_nginx() {
    local rate=$1 conf="$tmp/nginx/nginx.conf" attempt
    for attempt in 1 2 3 4 5; do
        port=$(free_port) || die "no free port"
        {
            echo "daemon off;"
            echo "master_process off;"
            echo "worker_processes 1;"
            echo "pid \"$tmp/nginx/nginx.pid\";"
            echo "error_log \"$tmp/nginx/error.log\" warn;"
            echo "events { worker_connections 512; }"
            echo "http {"
            echo "  access_log off;"
            for t in client_body proxy fastcgi uwsgi scgi; do
                echo "  ${t}_temp_path \"$tmp/nginx/$t\";"
            done
            echo "  default_type application/octet-stream;"
            echo "  sendfile on;"
            echo "  keepalive_timeout 30s;"
            echo "  server {"
            echo "    listen 127.0.0.1:$port;"
            echo "    root \"$tmp/www\";"
            [ -n "$rate" ] && echo "    limit_rate $rate;"
            echo "    location / { }"
            for m in $(seq 1 "$MIRRORS"); do echo "    location /m$m/ { alias \"$tmp/www/\"; }"; done
            echo "  }"
            echo "}"
        } >"$conf"
        : >"$tmp/nginx/error.log"
        "$nginx_bin" -p "$tmp/nginx/" -c "$conf" -e "$tmp/nginx/error.log" \
            >"$tmp/nginx/stdout.log" 2>&1 &
        nginx_pid=$!
        local i
        for i in $(seq 1 100); do
            if ! kill -0 "$nginx_pid" 2>/dev/null; then break; fi
            if python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$port),1)" \
                2>/dev/null; then
                return 0
            fi
            sleep 0.1
        done
        stop_nginx
        grep -q "Address already in use" "$tmp/nginx/error.log" "$tmp/nginx/stdout.log" ||
            die "nginx did not start: $(cat "$tmp/nginx/error.log" "$tmp/nginx/stdout.log")"
    done
    die "nginx found no free port"
}

# --- one download -----------------------------------------------------------------
rows=()
# row RATE TOOL N WALL CPU RSS_KB SHA NOTE
row() {
    local rss_mib=$6 mibps="-"
    if [[ $6 =~ ^[0-9]+$ ]]; then rss_mib=$(awk -v k="$6" 'BEGIN { printf "%.1f", k / 1024 }'); fi
    if [[ $4 =~ ^[0-9.]+$ ]] && [ "$7" = "ok" ]; then
        mibps=$(awk -v w="$4" -v m="$SIZE_MB" 'BEGIN { if (w > 0) printf "%.1f", m / w; else print "-" }')
    fi
    rows+=("$1|$2|$3|$4|$5|$rss_mib|$mibps|$7|$8")
}

check_sha() {
    if [ ! -f "$1" ]; then echo "missing"; return; fi
    if [ "$(sha256sum "$1" | cut -d' ' -f1)" = "$src_sha" ]; then echo "ok"; else echo "BAD"; fi
}

url() { echo "http://127.0.0.1:$port/file.bin"; }

# timed RATE TOOL N OUTFILE CMD...: runs CMD under /usr/bin/time and adds a row.
timed() {
    local rate=$1 tool=$2 n=$3 out=$4 rc note=""
    shift 4
    local tf="$tmp/time.txt" log="$tmp/tool.log"
    rm -f "$tf"
    /usr/bin/time -f "%e %U %S %M" -o "$tf" timeout "$TIME_LIMIT" "$@" >"$log" 2>&1
    rc=$?
    local wall=- cpu=- rss=-
    if [ -s "$tf" ]; then
        read -r wall u s rss < <(tail -n 1 "$tf")
        cpu=$(awk -v u="$u" -v s="$s" 'BEGIN { printf "%.2f", u + s }')
    fi
    [ "$rc" -eq 124 ] && note="timed out after ${TIME_LIMIT}s"
    [ "$rc" -ne 0 ] && [ -z "$note" ] && note="exit $rc: $(tail -n 1 "$log" | cut -c1-60)"
    row "$rate" "$tool" "$n" "$wall" "$cpu" "$rss" "$(check_sha "$out")" "$note"
}

# run_fetchery RATE N [TOOL DRIVER LIB]
run_fetchery() {
    local rate=$1 n=$2 tool=${3:-fetchery} drv=${4:-$driver} lib=${5:-${FETCHERY_LIB:-}}
    local dir="$tmp/out/$tool-$n-$rate"
    mkdir -p "$dir"
    local args=(--limit "$TIME_LIMIT" --work "$tmp/work-$tool-$n-$rate")
    [ -n "$lib" ] && args+=(--lib "$lib")
    local line rc note=""
    # The driver keeps its own time limit; this one only catches a hang in the service stop.
    line=$(timeout "$((TIME_LIMIT + 60))" "$drv" "${args[@]}" "$(url)" "$dir" file.bin "$n" \
        2>"$tmp/driver.err")
    rc=$?
    [ "$rc" -eq 124 ] && echo "fetchery_download_bench: killed after $((TIME_LIMIT + 60))s" >>"$tmp/driver.err"
    local wall=- cpu=- rss=- stop=-
    if [ -n "$line" ]; then
        wall=$(sed -n 's/.* wall_s=\([^ ]*\).*/\1/p' <<<"$line")
        cpu=$(sed -n 's/.* cpu_s=\([^ ]*\).*/\1/p' <<<"$line")
        rss=$(sed -n 's/.* maxrss_kb=\([^ ]*\).*/\1/p' <<<"$line")
        stop=$(sed -n 's/.* stop=\([^ ]*\).*/\1/p' <<<"$line")
    fi
    local ecpu
    ecpu=$(sed -n 's/.* engine_cpu_s=\([^ ]*\).*/\1/p' <<<"$line")
    [ -n "$ecpu" ] && note="engine CPU $ecpu s"
    if [ "$rc" -ne 0 ]; then
        note="did not finish (stop=$stop): $(tail -n 1 "$tmp/driver.err" | sed 's/^fetchery_download_bench: //' | cut -c1-70)"
        echo "run.sh: $tool N=$n: $(cat "$tmp/driver.err")" >&2
    fi
    row "$rate" "$tool" "$n" "${wall:--}" "${cpu:--}" "${rss:--}" "$(check_sha "$dir/file.bin")" "$note"
    rm -rf "$dir"
}

# Own URL plus MIRRORS mirrors on the same nginx (each connection under the
# round's limit_rate), N connections per source.
# run_fetchery_mirrors RATE N [TOOL DRIVER LIB]
run_fetchery_mirrors() {
    local rate=$1 n=$2 tool=${3:-fetchery+m} drv=${4:-$driver} lib=${5:-${FETCHERY_LIB:-}}
    local dir="$tmp/out/$tool-mirrors-$n-$rate" peer_pid="" dg_port="" i
    mkdir -p "$dir"
    local peer_args=(--file "$(url)" "$src")
    for i in $(seq 1 "$MIRRORS"); do
        peer_args+=(--mirror "http://127.0.0.1:$port/m$i/file.bin")
    done
    "$peer" 0 "${peer_args[@]}" >"$tmp/peer.out" 2>"$tmp/peer.err" &
    peer_pid=$!
    # The peer reads the whole file first (a sanitizer build takes seconds).
    for i in $(seq 1 1200); do
        dg_port=$(head -n 1 "$tmp/peer.out" 2>/dev/null)
        [ -n "$dg_port" ] && break
        kill -0 "$peer_pid" 2>/dev/null || break
        sleep 0.1
    done
    if [ -z "$dg_port" ]; then
        row "$rate" "$tool" "$n" - - - - "dg_test_peer did not start: $(head -c 60 "$tmp/peer.err")"
        kill "$peer_pid" 2>/dev/null; wait "$peer_pid" 2>/dev/null
        return
    fi
    local args=(--limit "$TIME_LIMIT" --work "$tmp/work-$tool-mirrors-$n-$rate" --dg-server "$dg_port")
    [ -n "$lib" ] && args+=(--lib "$lib")
    local line rc note=""
    line=$(timeout "$((TIME_LIMIT + 60))" "$drv" "${args[@]}" "$(url)" "$dir" file.bin "$n" \
        2>"$tmp/driver.err")
    rc=$?
    kill "$peer_pid" 2>/dev/null
    wait "$peer_pid" 2>/dev/null
    local wall=- cpu=- rss=- stop=-
    if [ -n "$line" ]; then
        wall=$(sed -n 's/.* wall_s=\([^ ]*\).*/\1/p' <<<"$line")
        cpu=$(sed -n 's/.* cpu_s=\([^ ]*\).*/\1/p' <<<"$line")
        rss=$(sed -n 's/.* maxrss_kb=\([^ ]*\).*/\1/p' <<<"$line")
        stop=$(sed -n 's/.* stop=\([^ ]*\).*/\1/p' <<<"$line")
    fi
    note="own URL + $MIRRORS mirrors"
    if [ "$rc" -ne 0 ]; then
        note="did not finish (stop=$stop): $(tail -n 1 "$tmp/driver.err" | sed 's/^fetchery_download_bench: //' | cut -c1-70)"
        echo "run.sh: $tool N=$n: $(cat "$tmp/driver.err")" >&2
    fi
    row "$rate" "$tool" "$n" "${wall:--}" "${cpu:--}" "${rss:--}" "$(check_sha "$dir/file.bin")" "$note"
    rm -rf "$dir"
}

run_round() {
    local rate=$1 label=${1:-none}
    start_nginx "$rate"
    echo "run.sh: nginx on port $port, limit_rate ${label}" >&2
    local n
    for n in $CONNS; do
        if [ "$have_fetchery" -eq 1 ]; then
            # The earlier build goes first in odd runs, second in even ones.
            [ "$have_base" -eq 1 ] && [ $((rep % 2)) -eq 1 ] &&
                run_fetchery "$label" "$n" base "$base_driver" "${BASE_LIB:-}"
            echo "run.sh:   fetchery N=$n" >&2
            run_fetchery "$label" "$n"
            [ "$have_base" -eq 1 ] && [ $((rep % 2)) -eq 0 ] &&
                run_fetchery "$label" "$n" base "$base_driver" "${BASE_LIB:-}"
        else
            row "$label" fetchery "$n" - - - - "not built"
        fi
        if [ "$have_fetchery" -eq 1 ] && [ "$have_peer" -eq 1 ] && [ -n "$rate" ]; then
            [ "$have_base" -eq 1 ] && [ $((rep % 2)) -eq 1 ] &&
                run_fetchery_mirrors "$label" "$n" base+m "$base_driver" "${BASE_LIB:-}"
            echo "run.sh:   fetchery + $MIRRORS mirrors N=$n" >&2
            run_fetchery_mirrors "$label" "$n"
            [ "$have_base" -eq 1 ] && [ $((rep % 2)) -eq 0 ] &&
                run_fetchery_mirrors "$label" "$n" base+m "$base_driver" "${BASE_LIB:-}"
        fi
        if [ "$have_aria" -eq 1 ]; then
            echo "run.sh:   aria2c N=$n" >&2
            local d="$tmp/out/aria-$n-$label"
            mkdir -p "$d"
            # -k 1M lets small SIZE_MB runs use all N segments (default minimum 20M).
            timed "$label" aria2c "$n" "$d/file.bin" aria2c --no-conf -q -x "$n" -s "$n" -k 1M \
                --file-allocation=none --allow-overwrite=true --auto-file-renaming=false \
                -d "$d" -o file.bin "$(url)"
            rm -rf "$d"
        else
            row "$label" aria2c "$n" - - - - "not installed"
        fi
        if [ "$n" -eq 1 ]; then
            if [ "$have_curl" -eq 1 ]; then
                echo "run.sh:   curl" >&2
                local f="$tmp/out/curl-$label.bin"
                mkdir -p "$tmp/out"
                timed "$label" curl 1 "$f" curl -sS -f -o "$f" "$(url)"
                rm -f "$f"
            else
                row "$label" curl 1 - - - - "not installed"
            fi
        else
            row "$label" curl "$n" n/a n/a n/a n/a "single connection only"
        fi
    done
    stop_nginx
}

for rep in $(seq 1 "$REPEAT"); do
    echo "run.sh: run $rep of $REPEAT, load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2
    run_round ""
    [ "$LIMIT_RATE" != "off" ] && run_round "$LIMIT_RATE"
done

# Against the earlier build, run by run: the two ran back to back, so the
# ratio of a pair carries less of the machine's load than the ratio of medians.
paired=""
if [ "$have_base" -eq 1 ]; then
    paired=$(printf '%s\n' "${rows[@]}" | python3 -c '
import statistics, sys
runs = {}
for line in sys.stdin:
    f = line.rstrip("\n").split("|")
    if len(f) == 9:
        runs.setdefault(tuple(f[:3]), []).append(f)
def num(x):
    try:
        return float(x)
    except ValueError:
        return None
for (rate, tool, n), rs in runs.items():
    base = runs.get((rate, "base+m" if tool.endswith("+m") else "base", n))
    if tool not in ("fetchery", "fetchery+m") or base is None:
        continue
    out = []
    for col, name in ((3, "wall"), (4, "CPU")):
        rat = [num(a[col]) / num(b[col]) for a, b in zip(rs, base)
               if a[7] == "ok" and b[7] == "ok" and num(a[col]) and num(b[col])]
        if rat:
            out.append("%s %.2f (%.2f to %.2f)" % (name, statistics.median(rat), min(rat), max(rat)))
    if out:
        print("  limit %s %s N=%s: %s, %d pairs" % (rate, tool, n, ", ".join(out), len(rat)))
')
fi

# One row per tool and N: medians of wall and CPU (and of the engine's CPU),
# the largest RSS; a row any run of which failed shows that run instead.
mapfile -t rows < <(printf '%s\n' "${rows[@]}" | python3 -c '
import statistics, sys
size_mb = float(sys.argv[1])
groups, order = {}, []
for line in sys.stdin:
    f = line.rstrip("\n").split("|")
    if len(f) != 9:
        continue
    key = tuple(f[:3])
    if key not in groups:
        groups[key] = []
        order.append(key)
    groups[key].append(f)
def num(x):
    try:
        return float(x)
    except ValueError:
        return None
def median(xs):
    xs = [v for v in (num(x) for x in xs) if v is not None]
    return statistics.median(xs) if xs else None
for key in order:
    rs = groups[key]
    bad = [r for r in rs if r[7] != "ok"]
    if len(bad) == len(rs):
        print("|".join(bad[0]))
        continue
    # On a loaded machine a run may fail for reasons of its own: the medians
    # are of the runs that finished, and the row says how many did not.
    failed = "%d of %d did not finish (%s)" % (len(bad), len(rs), bad[0][8][:50]) if bad else ""
    rs = [r for r in rs if r[7] == "ok"]
    wall, cpu, rss = median(r[3] for r in rs), median(r[4] for r in rs), None
    rsss = [v for v in (num(r[5]) for r in rs) if v is not None]
    if rsss:
        rss = max(rsss)
    eng = median(r[8].split("engine CPU ")[1].split(" ")[0] for r in rs if "engine CPU " in r[8])
    note = rs[0][8]
    if eng is not None:
        note = "engine CPU %.3f s" % eng
    if len(rs) > 1:
        note = (note + "; " if note else "") + "median of %d" % len(rs)
    if failed:
        note = (note + "; " if note else "") + failed
    fmt = lambda v, d: "-" if v is None else ("%." + str(d) + "f") % v
    mibps = "%.1f" % (size_mb / wall) if wall else "-"
    print("|".join([key[0], key[1], key[2], fmt(wall, 3), fmt(cpu, 3), fmt(rss, 1), mibps,
                    "ok", note]))
' "$SIZE_MB")

# --- table ----------------------------------------------------------------------
echo
echo "File: ${SIZE_MB} MiB from nginx on loopback; wall s, CPU s (user+sys), peak RSS MiB."
echo "Fetchery figures are the driver's own (wall from task submission to its stop event)."
printf '%-10s %-10s %2s %9s %8s %9s %8s %-7s %s\n' limit tool N "wall s" "CPU s" "RSS MiB" "MiB/s" sha256 note
for r in "${rows[@]}"; do
    IFS='|' read -r c1 c2 c3 c4 c5 c6 c7 c8 c9 <<<"$r"
    printf '%-10s %-10s %2s %9s %8s %9s %8s %-7s %s\n' "$c1" "$c2" "$c3" "$c4" "$c5" "$c6" "$c7" "$c8" "$c9"
done

# --- closing note: the ratios the goals are stated in ------------------------------
# CPU per GiB against curl's (one connection) in the same round, for the whole
# process and for the engine's threads alone; on the unlimited link the wall
# time against the per-connection cap's bound; with a limit, against aria2c.
field() {  # field ROUND TOOL N COLUMN
    local r c1 c2 c3 c4 c5 c6 c7 c8 c9
    for r in "${rows[@]}"; do
        IFS='|' read -r c1 c2 c3 c4 c5 c6 c7 c8 c9 <<<"$r"
        [ "$c1" = "$1" ] && [ "$c2" = "$2" ] && [ "$c3" = "$3" ] || continue
        [ "$c8" = "ok" ] || return
        case $4 in
            wall) echo "$c4" ;;
            cpu) echo "$c5" ;;
            engine) sed -n 's/.*engine CPU \([0-9.]*\) s.*/\1/p' <<<"$c9" ;;
        esac
        return
    done
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a != "" && b != "" && b > 0) printf "%.2f", a / b; else print "-" }'; }
echo
echo "Ratios (goals: CPU at most 1.5x curl's; unlimited wall within 5% of the cap's bound;"
echo "limited wall at most 0.85x aria2c's with N = 5):"
for round in none ${LIMIT_RATE/off/}; do
    curl_cpu=$(field "$round" curl 1 cpu)
    for n in $CONNS; do
        line="  limit $round N=$n: CPU/curl $(ratio "$(field "$round" fetchery "$n" cpu)" "$curl_cpu")"
        line+=", engine CPU/curl $(ratio "$(field "$round" fetchery "$n" engine)" "$curl_cpu")"
        wall=$(field "$round" fetchery "$n" wall)
        if [ "$round" = none ]; then
            bound=$(awk -v m="$SIZE_MB" -v n="$n" 'BEGIN { printf "%.3f", m / (n * 20) }')
            line+=", wall/bound $(ratio "$wall" "$bound") (bound ${bound} s)"
        else
            line+=", wall/aria2c $(ratio "$wall" "$(field "$round" aria2c "$n" wall)")"
        fi
        echo "$line"
    done
done

if [ "$have_base" -eq 1 ]; then
    echo
    echo "Against the earlier build, ratio of the medians (below 1 is faster or cheaper):"
    for round in none ${LIMIT_RATE/off/}; do
        for n in $CONNS; do
            for pair in "fetchery base" "fetchery+m base+m"; do
                set -- $pair
                wall=$(field "$round" "$1" "$n" wall)
                [ -n "$wall" ] || continue
                echo "  limit $round $1 N=$n: wall $(ratio "$wall" "$(field "$round" "$2" "$n" wall)")," \
                    "CPU $(ratio "$(field "$round" "$1" "$n" cpu)" "$(field "$round" "$2" "$n" cpu)")"
            done
        done
    done
    if [ -n "$paired" ]; then
        echo "Run by run (median of the pairs' ratios, smallest to largest):"
        echo "$paired"
    fi
fi
