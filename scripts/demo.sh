#!/usr/bin/env bash
# Builds a fresh demo world in <build>/demo from demo/ and runs Quaverly in
# it: a music site on nginx, the metadata server and the DG server (the test
# peers), the program's home and a folder standing in for a USB drive.
# Closing the window ends the program and the servers.
#
#   scripts/demo.sh [--check | --walk | --driver <program>] [--build <build folder>]
#                                                        (default: build)
#                   [--world-hook <program>] [--walk-script <script>]
#
# --check runs everything under Xvfb instead: the program waits (at most
# 120 s) for the site's categories in its guide, saves a picture of its window
# in <build>/demo/check.png and closes the window; the script then ends 0, or
# non-zero with the tail of the program's engine log. --driver runs a test
# program built around the program's entry block the same way, given
# "--world <world folder>" and nginx's process id in QV_DEMO_NGINX_PID.
# --walk walks the road as a person does, in the real program under Xvfb
# with a D-Bus session of its own: X input events (xdotool) in, the
# accessibility tree (AT-SPI) and screen pictures out
# (tests/demo/person_walk.py; pictures in <build>/test-artifacts/demo-walk).
# --world-hook runs "<program> <world folder> <site address>" once the world
# is written, before anything starts (a benchmark adds to the site there);
# --walk-script walks with another script of person_walk.py's arguments.
#
# Everything listens on 127.0.0.1 only and lives in <build>/demo; the script
# stops only the processes it started, and one demo at a time runs per build
# folder (a lock in <build>/demo.lock).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

usage() { sed -n '7,9p' "$0" | sed 's/^# *//'; }
check=0
walk=0
build=$here/build
driver=""
world_hook=""
walk_script=$here/tests/demo/person_walk.py
while (($#)); do
  case $1 in
    --check) check=1 ;;
    --walk) check=1; walk=1 ;;
    --driver) check=1; driver=${2:?--driver needs a program}; shift ;;
    --build) build=${2:?--build needs a folder}; shift ;;
    --world-hook) world_hook=${2:?--world-hook needs a program}; shift ;;
    --walk-script) check=1; walk=1; walk_script=$(realpath "${2:?--walk-script needs a script}"); shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
  shift
done
if [ ! -f "$build/CMakeCache.txt" ]; then
  echo "demo.sh: $build is not a build folder (build first: bash scripts/setup.sh)" >&2
  exit 2
fi
build=$(cd "$build" && pwd)
world=$build/demo
program=$build/bin/quaverly
own_driver=0
if [ -z "$driver" ]; then
  driver=$build/tests/demo/quaverly_demo_check
  own_driver=1
fi
for f in "$program" "$build/bin/psrcodec" "$build/tests/krs_test_peer" "$build/tests/dg_test_peer" \
  "$build/bin/cfg/CMConfig.ini"; do
  [ -e "$f" ] || { echo "demo.sh: $f is missing (build first)" >&2; exit 2; }
done
if ((check && !walk)) && [ ! -x "$driver" ]; then
  echo "demo.sh: $driver is missing (build with the tests)" >&2
  exit 2
fi
for tool in nginx sox lame gcab python3; do
  command -v "$tool" >/dev/null || { echo "demo.sh: $tool is missing (bash scripts/install-deps.sh)" >&2; exit 2; }
done
if ((check)); then
  command -v Xvfb >/dev/null || { echo "demo.sh: Xvfb is missing (bash scripts/install-deps.sh)" >&2; exit 2; }
fi
if ((walk)); then
  for tool in Xvfb xdotool scrot dbus-run-session; do
    command -v "$tool" >/dev/null || { echo "demo.sh: $tool is missing (bash scripts/install-deps.sh)" >&2; exit 2; }
  done
  /usr/bin/python3 -c 'import pyatspi' 2>/dev/null ||
    { echo "demo.sh: python3-pyatspi is missing (bash scripts/install-deps.sh)" >&2; exit 2; }
fi
nginx_bin=$(command -v nginx)

# One demo per build folder: a second one would share the world's folder.
# The lock's descriptor is closed for every process started below, so that
# none outlives the script holding it.
exec 9>"$build/demo.lock"
if ! flock -n 9; then
  echo "demo.sh: a demo already runs in $build (lock $build/demo.lock)" >&2
  exit 1
fi

pids=()
stop_started() {
  # Only what this script started, by process id.
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
trap stop_started EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
started() { pids+=("$1"); }

# Loopback only: no proxy of the caller's may carry the program's requests.
unset http_proxy https_proxy ftp_proxy all_proxy HTTP_PROXY HTTPS_PROXY FTP_PROXY ALL_PROXY
export no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost

rm -rf -- "$world"
mkdir -p "$world"

# Free loopback ports: nginx's (TCP), the two peers' and the program's two
# receiving ports (UDP).
read -r http_port dg_port krs_port recv_port krs_recv_port < <(python3 - <<'EOF'
import socket
held = []
def free(kind):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    held.append(s)
    return s.getsockname()[1]
print(free(socket.SOCK_STREAM), *[free(socket.SOCK_DGRAM) for _ in range(4)])
EOF
)

python3 "$here/demo/make_world.py" "$world" "$http_port" "$dg_port" "$krs_port" "$recv_port" "$krs_recv_port"
home=$world/home
if [ -n "$world_hook" ]; then "$world_hook" "$world" "http://127.0.0.1:$http_port"; fi
"$build/bin/psrcodec" encode --from-utf8 "$world/site.psr.utf8" "$home/Parser/music.quendal.example.psr"
mkdir -p "$world/www/psr_upgrade"
cp "$home/Parser/music.quendal.example.psr" "$world/www/psr_upgrade/music.quendal.example.psr"
"$build/bin/psrcodec" encode --from-utf8 "$world/navigate_quaverly.utf8" "$home/cfg/navigate_quaverly.dat"
cp "$build/bin/cfg/CMConfig.ini" "$home/cfg/CMConfig.ini"

# nginx in one process that keeps the caller's identity (no workers switched
# to another user, who might not read a root-owned build folder), with its
# pid, logs and temporary files in the world. Songs are sent slowly enough
# that a download lasts seconds.
mkdir -p "$world/nginx/tmp"
user_line=""
if [ "$(id -u)" -eq 0 ]; then user_line="user root root;"; fi
cat >"$world/nginx/nginx.conf" <<EOF
$user_line
daemon off;
master_process off;
worker_processes 1;
pid $world/nginx/nginx.pid;
error_log $world/nginx/error.log warn;
events { worker_connections 128; }
http {
  access_log $world/nginx/access.log;
  client_body_temp_path $world/nginx/tmp/body;
  proxy_temp_path $world/nginx/tmp/proxy;
  fastcgi_temp_path $world/nginx/tmp/fastcgi;
  uwsgi_temp_path $world/nginx/tmp/uwsgi;
  scgi_temp_path $world/nginx/tmp/scgi;
  types { text/html html; audio/mpeg mp3; text/x-lrc lrc; application/vnd.ms-cab-compressed cab; }
  default_type application/octet-stream;
  charset gbk;
  sendfile off;
  server {
    listen 127.0.0.1:$http_port;
    root $world/www;
    location /files/a/ { alias $world/www/files/; limit_rate 24k; }
    location /files/b/ { alias $world/www/files/; limit_rate 24k; }
    location /search/ { try_files \$uri /search/none.html; }
  }
}
EOF
start_nginx() {
  "$nginx_bin" -p "$world/nginx/" -c "$world/nginx/nginx.conf" -e "$world/nginx/error.log" 9>&- &
  started $!
  nginx_pid=$!
}
start_nginx

# Waits until a line can be read from a file, or the process is gone.
port_from() {
  local file=$1 pid=$2 line=""
  while [ -z "$line" ]; do
    kill -0 "$pid" 2>/dev/null || { echo "demo.sh: a server did not start (see $file)" >&2; return 1; }
    { read -r line <"$file"; } 2>/dev/null || true
    [ -n "$line" ] || sleep 0.1
  done
  echo "$line"
}
"$build/tests/krs_test_peer" "$world/krs_content.tsv" "$krs_port" >"$world/krs.out" 2>&1 9>&- &
started $!
port_from "$world/krs.out" $! >/dev/null
"$build/tests/dg_test_peer" "$dg_port" >"$world/dg.out" 2>&1 9>&- &
started $!
port_from "$world/dg.out" $! >/dev/null
until (exec 3<>"/dev/tcp/127.0.0.1/$http_port") 2>/dev/null; do
  kill -0 "$nginx_pid" 2>/dev/null || { echo "demo.sh: nginx did not start:" >&2; cat "$world/nginx/error.log" >&2; exit 1; }
  sleep 0.1
done

echo "Demo world in $world: site http://127.0.0.1:$http_port/, metadata server udp $krs_port, DG server udp $dg_port"
export QUAVERLY_HOME=$home QUAVERLY_REMOVABLE_ROOTS=$world/usb-stick
export QT_MEDIA_BACKEND=gstreamer
if ((check)); then
  export QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR=$world/runtime
  mkdir -m 700 -p "$XDG_RUNTIME_DIR"
  # A check is a test: the world's own home takes what Qt, fontconfig and
  # GStreamer keep there; the plugin registry is the test suite's.
  export HOME=$world/home XDG_CONFIG_HOME=$world/home/.config XDG_DATA_HOME=$world/home/.local/share \
    XDG_CACHE_HOME=$world/home/.cache XDG_STATE_HOME=$world/home/.local/state
  export GST_REGISTRY=${GST_REGISTRY:-$build/test-cache/gstreamer-registry.bin}
  mkdir -p "$HOME" "$build/test-cache"
  export QV_DEMO_NGINX_PID=$nginx_pid
  if ((walk)); then
    # A screen of a desktop's size on a display that the X server picks
    # itself and names once it is ready (xvfb-run -a can pick a display that
    # a parallel run takes at the same moment).
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$world/xvfb.display" 9>&- &
    started $!
    display=$(port_from "$world/xvfb.display" $!)
    # The session bus carries the accessibility bus (at-spi2-core starts on demand).
    DISPLAY=:$display dbus-run-session -- /usr/bin/python3 "$walk_script" \
      --world "$world" --program "$program" --artifacts "$build/test-artifacts/demo-walk" 9>&- &
  elif ((own_driver)); then
    # Two of the site's categories, as the guide must show them.
    "$here/tests/support/with-xvfb.sh" "$driver" --shot "$world/check.png" --timeout 120 --expect 流行金曲 --expect 民谣小调 9>&- &
  else
    "$here/tests/support/with-xvfb.sh" "$driver" --world "$world" 9>&- &
  fi
else
  "$program" 9>&- &
fi
started $!
status=0
wait $! || status=$?
if ((check)); then
  if ((status == 0 && walk)); then
    echo "demo.sh --walk: the road walked; pictures in $build/test-artifacts/demo-walk"
  elif ((status == 0)); then
    echo "demo.sh --check: the guide showed the site's categories; picture in $world/check.png"
  else
    # The tasks' last steps say more than the close's lines at the log's end.
    echo "demo.sh --check failed ($status); the tasks' last lines in $home/DGEngineDebug.log:" >&2
    grep -a -E 'MITask|GUIDGTask|Task change|StopReason|GUISGTask|AppManager Stop' "$home/DGEngineDebug.log" 2>/dev/null |
      grep -a -v 'Left EventElement' | tail -n 150 >&2 || echo "(no log)" >&2
  fi
fi
exit $status
