#!/usr/bin/env bash
# The listing as a user sees it: the example host's `--json list` of a
# 100000-item folder from the loopback mock server, beside curl fetching the
# very same 200 page URLs over one connection (`curl -K`), alternately in one
# run, everything pinned to the same cores. Prints, for each run and as
# medians: wall-clock time, the client's CPU time (user + system), its minor
# page faults and its peak resident set; then the host's medians over curl's.
# Asserts nothing; not part of the test run.
#
#   bash tools/bench_end_to_end.sh            # build/plain, 5 runs, cores 0,1
#
# Environment: LVEMBY_HOST (the lvemby-host program; default
# build/plain/examples/host/lvemby-host), LVEMBY_PLUGIN (the plug-in it
# loads; default its own), LVEMBY_RUNS (5), LVEMBY_CORES
# (taskset list, "0,1"), LVEMBY_ITEMS (100000), LVEMBY_FULL_ITEMS (1: the
# mock's items carry every member Emby sends, about 580 KB a page; 0: only
# the requested ones, about 100 KB).
set -euo pipefail
cd "$(dirname "$0")/.."

host=${LVEMBY_HOST:-build/plain/examples/host/lvemby-host}
runs=${LVEMBY_RUNS:-5}
cores=${LVEMBY_CORES:-0,1}
items=${LVEMBY_ITEMS:-100000}
full=${LVEMBY_FULL_ITEMS:-1}
for tool in curl python3 taskset /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench_end_to_end: $tool is missing" >&2; exit 2; }
done
[ -x "$host" ] || { echo "bench_end_to_end: no host at $host (build it first)" >&2; exit 2; }

work=$(mktemp -d)
mock_pid=
cleanup() {
  if [ -n "$mock_pid" ]; then kill "$mock_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

key=endtoendbench0123456789abcdef
mock_args=(--items "$items" --api-key "$key" --cache-pages --ignore-stdin --idle-timeout 120)
if [ "$full" = 1 ]; then mock_args+=(--full-items); fi
taskset -c "$cores" python3 tests/integration/mock_emby.py "${mock_args[@]}" >"$work/port" &
mock_pid=$!
for _ in $(seq 100); do
  [ -s "$work/port" ] && break
  sleep 0.1
done
port=$(head -1 "$work/port")
base=http://127.0.0.1:$port
export LVEMBY_E2E_KEY=$key

host_cmd=(taskset -c "$cores" "$host" --server "$base" --api-key-env LVEMBY_E2E_KEY --quiet)
if [ -n "${LVEMBY_PLUGIN:-}" ]; then host_cmd+=(--plugin "$LVEMBY_PLUGIN"); fi
host_cmd+=(--json list 20)

# A first listing makes the mock's pages (and keeps them); the URLs it asked
# for, read back from the mock's log in their order, are what curl fetches.
"${host_cmd[@]}" >"$work/out.json"
python3 - "$base" >"$work/curl.cfg" <<'EOF'
import json, sys, urllib.parse, urllib.request
base = sys.argv[1]
log = json.load(urllib.request.urlopen(base + "/__control/log"))
for r in log["requests"]:
    if r["method"] != "GET" or r["path"] != "/Items":
        continue
    q = "&".join(k + "=" + urllib.parse.quote(v, safe="") for k, v in r["query"].items())
    print('url = "%s%s?%s"' % (base, r["path"], q))
    print('output = "/dev/null"')
EOF
pages=$(grep -c '^url' "$work/curl.cfg")
bytes=$(stat -c %s "$work/out.json")
curl_cmd=(taskset -c "$cores" curl -s -S --fail -K "$work/curl.cfg")
"${curl_cmd[@]}"

# One timed run of a command (taskset execs it): "wall cpu faults peak_kB"
# of the command alone. GNU time counts its faults and peak resident set
# (a child of Python would inherit Python's peak); wait4 on time gives the
# CPU time to the millisecond (time's own share is a millisecond or so).
timed() {
  python3 - "$work/t" "$@" <<'PY'
import os, sys, time
null = [(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)]
argv = ["/usr/bin/time", "-f", "%R %M", "-o", sys.argv[1]] + sys.argv[2:]
t = time.monotonic()
pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=null)
_, status, r = os.wait4(pid, 0)
wall = time.monotonic() - t
if status != 0:
    sys.exit("bench_end_to_end: %s failed (%d)" % (sys.argv[2], status))
faults, peak = open(sys.argv[1]).read().split()[-2:]
print("%.3f %.3f %s %s" % (wall, r.ru_utime + r.ru_stime, faults, peak))
PY
}

echo "$items items in $pages pages from $base (full items: $full), $bytes bytes of JSON;"
echo "everything pinned to cores $cores of $(nproc --all) ($(lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -1))"
printf '%-4s %-5s %8s %8s %10s %10s\n' run who wall_s cpu_s min_faults peak_kB
: >"$work/host"
: >"$work/curl"
for i in $(seq "$runs"); do
  h=$(timed "${host_cmd[@]}")
  c=$(timed "${curl_cmd[@]}")
  echo "$h" >>"$work/host"
  echo "$c" >>"$work/curl"
  # shellcheck disable=SC2086 # the four figures are separate words
  printf '%-4s %-5s %8s %8s %10s %10s\n' "$i" host $h
  # shellcheck disable=SC2086
  printf '%-4s %-5s %8s %8s %10s %10s\n' "$i" curl $c
done

median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
col() { awk -v c="$2" '{print $c}' "$1" | median; }
echo "medians:"
for who in host curl; do
  printf '%-12s %8s %8s %10s %10s\n' "$who" "$(col "$work/$who" 1)" "$(col "$work/$who" 2)" \
    "$(col "$work/$who" 3)" "$(col "$work/$who" 4)"
done
awk -v hw="$(col "$work/host" 1)" -v cw="$(col "$work/curl" 1)" \
  -v hc="$(col "$work/host" 2)" -v cc="$(col "$work/curl" 2)" \
  'BEGIN {printf "host over curl: wall %.2f, cpu %.2f\n", hw / cw, hc / (cc > 0 ? cc : 1e-9)}'
