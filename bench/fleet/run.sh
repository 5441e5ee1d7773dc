#!/bin/bash
# Benchmark: a rollout of one signed-or-plain -skyport package to N simulated
# recorders at once from one nginx on loopback (tests/servers/nginx.conf),
# N = 10, 50, 100 and 200, without faults and with them:
#   - faults: a fault relay (tests/servers/fault_relay.py) between the
#     recorders and nginx resets each of the first N/2 connections after a
#     random number of bytes between 1 and the package size, and nginx is
#     stopped and started again once half the recorders have asked for the
#     package (downloads in flight are cut; recorders that ask meanwhile find
#     nothing listening behind the relay).
# Each recorder runs `update -skyport URL all -wait` (a full update, no
# reboot delays) with its own installed firmware text (so its User-Agent, and
# with it nginx's log, tells it apart). Printed per N and mode:
#   wall time from the first start to the last exit; successes (exit 0 and
#   every image on flash exactly the package's member); per-recorder
#   download time (nginx's log: from its first request's start to its last
#   request's end; p50 and max); bytes nginx sent for the package / (N x
#   package size); the updater's peak resident set in a check-only -skyport
#   run of the same package started with the rollout (HTTP download and CRC
#   pass; VmHWM of the updater's image through bench_peak).
#
# Usage: bench/fleet/run.sh [BUILD_DIR [N...]]   (default: build 10 50 100 200)
# BENCH_FLEET_MIB sets the package size in MiB (default 4). Needs nginx,
# python3 and openssl. Figures are printed; the exit status is 1 only when
# something could not run.
set -euo pipefail
S=$(cd "$(dirname "$0")/../.." && pwd)
B=$(realpath "${1:-build}")
[ $# -gt 0 ] && shift
NS=("$@")
[ ${#NS[@]} -gt 0 ] || NS=(10 50 100 200)
MIB=${BENCH_FLEET_MIB:-4}
for f in update tools/mkpkg/mkpkg sim/devsim bench/update/bench_peak; do
  [ -x "$B/$f" ] || { echo "missing $B/$f (build first)" >&2; exit 1; }
done
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || { echo "needs nginx" >&2; exit 1; }
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
W=$(mktemp -d "${TMPDIR:-/tmp}/nvrfleet.XXXXXX")
NGINX_PID= RELAY_PID=
cleanup() {
  [ -n "$RELAY_PID" ] && kill "$RELAY_PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$W"
}
trap cleanup EXIT
ulimit -n 65536 2>/dev/null || true

mkdir -p "$W/ngx/tmp" "$W/www"
(cd "$W/ngx" && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -days 1 -subj /CN=127.0.0.1 -keyout server.key -out server.crt 2>/dev/null)
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
HTTP_PORT=$(free_port) HTTPS_PORT=$(free_port)
sed -e "s|@DIR@|$W/ngx|g" -e "s|@ROOT@|$W/www|g" -e "s|@HTTP_PORT@|$HTTP_PORT|g" \
  -e "s|@HTTPS_PORT@|$HTTPS_PORT|g" "$S/tests/servers/nginx.conf" > "$W/ngx/nginx.conf"
start_nginx() {
  "$NGINX" -p "$W/ngx" -e "$W/ngx/error.log" -c "$W/ngx/nginx.conf" &
  NGINX_PID=$!
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$HTTP_PORT") 2>/dev/null && return 0
    sleep 0.02
  done
  echo "nginx did not start" >&2; exit 1
}
stop_nginx() { kill "$NGINX_PID"; wait "$NGINX_PID" 2>/dev/null || true; NGINX_PID=; }

# One package per run, so that a recorder's flash shows this run's bytes.
make_package() {  # SEED DIR
  mkdir -p "$2"
  local k=$((MIB * 1024 * 1024 / 8))
  head -c $((k)) /dev/urandom > "$2/m3"
  head -c $((6 * k)) /dev/urandom > "$2/m4"
  head -c $((k)) /dev/urandom > "$2/m5"
  "$B/tools/mkpkg/mkpkg" build -o "$2/Program.bin" --inner "FLEET-NEW-$1" --pub B1216P05 \
    --board HDX-N900-16:A1-Q --member 3="$2/m3" --member 4="$2/m4" --member 5="$2/m5" >/dev/null
}

in_rec() {  # REC COMMAND [ARG]...
  local rec=$1
  shift
  (
    while IFS= read -r kv; do export "${kv?}"; done < "$rec/.simenv"
    exec "$@"
  )
}
export -f in_rec
new_recorder() {  # DIR INDEX
  "$B/sim/devsim" create "$1" --pub B1216P04 --inner "FLEET-OLD-$2" \
    --board-type HDX-N900-16:A1-Q >/dev/null
  "$B/sim/devsim" env "$1" > "$1/.simenv"
  "$B/sim/devsim" run "$1" -- update -v >/dev/null 2>&1 || true
}
export -f new_recorder
export B

exact() {  # REC PACKAGE_DIR: every image on flash is its member
  local dev m
  for dev in 4:m3 5:m4 6:m5; do
    m=$2/${dev#*:}
    in_rec "$1" cmp -s -n "$(stat -c %s "$m")" "$m" "$1/dev/mtd${dev%%:*}" || return 1
  done
}

percentile() { sort -n | awk -v p="$1" '{ a[NR] = $1 } END { if (NR == 0) { print "-"; exit }
  i = int((NR - 1) * p + 0.5) + 1; printf "%.2f", a[i] }'; }

echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors"
echo "package: $MIB MiB (3 images); updater: $B/update; nginx: $("$NGINX" -v 2>&1 | sed 's/.*: //')"
printf '%-5s %-7s %8s %9s %10s %10s %12s %14s %10s\n' N faults wall_s ok p50_dl_s max_dl_s \
  served/NxS delivered/NxS peak_KiB
start_nginx
run=0
for n in "${NS[@]}"; do
  for mode in none faults; do
    run=$((run + 1))
    pkgdir=$W/www/r$run
    make_package "$run" "$pkgdir"
    size=$(stat -c %s "$pkgdir/Program.bin")
    seq 0 "$n" | xargs -P 8 -I{} bash -c 'new_recorder "$0/rec{}" {}' "$W/run$run"
    : > "$W/ngx/access.log"
    path=/packages/r$run/Program.bin
    url=http://127.0.0.1:$HTTP_PORT$path
    if [ "$mode" = faults ]; then
      plan=()
      for ((k = 0; k < n / 2; ++k)); do plan+=("reset:$((RANDOM * 32768 % size + RANDOM % 1000 + 1))"); done
      rm -f "$W/relay.port"
      python3 "$S/tests/servers/fault_relay.py" --upstream "$HTTP_PORT" --log "$W/relay$run.log" \
        --count "$W/count$run" \
        --plan "${plan[@]}" > "$W/relay.port" &
      RELAY_PID=$!
      for _ in $(seq 500); do [ -s "$W/relay.port" ] && break; sleep 0.02; done
      [ -s "$W/relay.port" ] || { echo "the fault relay did not start" >&2; exit 1; }
      url=http://127.0.0.1:$(head -1 "$W/relay.port")$path
    fi
    t0=$EPOCHREALTIME
    pids=()
    for ((k = 1; k <= n; ++k)); do
      rec=$W/run$run/rec$k
      in_rec "$rec" "$rec/usr/bin/update" -skyport "$url" all -wait > "$rec/update.out" 2>&1 &
      pids+=($!)
    done
    # The traced check-only run on recorder 0, beside the rollout.
    rec0=$W/run$run/rec0
    in_rec "$rec0" "$B/bench/update/bench_peak" "$W/peak$run.txt" "$rec0/usr/bin/update" \
      -skyport "$url" -c all > "$rec0/update.out" 2>&1 &
    pids+=($!)
    if [ "$mode" = faults ]; then
      while [ "$(awk -v p="$path" 'index($0, p) { c++ } END { print c + 0 }' \
                 "$W/relay$run.log" 2>/dev/null || echo 0)" -lt $((n / 2)) ]; do
        sleep 0.01
      done
      stop_nginx
      start_nginx
    fi
    ok=0 k=0
    for pid in "${pids[@]}"; do
      k=$((k + 1))
      if wait "$pid" && [ "$k" -le "$n" ] && exact "$W/run$run/rec$k" "$pkgdir"; then
        ok=$((ok + 1))
      fi
    done
    t1=$EPOCHREALTIME
    if [ -n "$RELAY_PID" ]; then kill "$RELAY_PID"; wait "$RELAY_PID" 2>/dev/null || true; RELAY_PID=; fi
    # CLIENT METHOD URI RANGE "IF-RANGE" STATUS BYTES SECONDS END "USER-AGENT", the
    # check-only recorder (FLEET-OLD-0) left out.
    grep -F " $path " "$W/ngx/access.log" | grep -v 'FLEET-OLD-0)' > "$W/log$run" || true
    served=$(awk -F'"' '{ split($3, f, " "); s += f[2] } END { print s + 0 }' "$W/log$run")
    awk -F'"' '{ split($3, f, " "); ua = $4; start = f[4] - f[3]; end = f[4]
                 if (!(ua in a) || start < a[ua]) a[ua] = start
                 if (!(ua in b) || end > b[ua]) b[ua] = end }
               END { for (u in a) print b[u] - a[u] }' "$W/log$run" > "$W/dl$run"
    # What reached the recorders through the relay (answers' heads included;
    # nginx's count can be higher: what it had written into the socket
    # buffers of a connection that was then cut).
    delivered=-
    if [ -f "$W/count$run" ]; then
      delivered=$(awk -v n="$n" -v z="$size" '{ s += $1 } END { printf "%.3f", s / ((n + 1) * z) }' \
        "$W/count$run")
    fi
    peak=$(awk -F'\t' '$1 == "memupdate" || $1 == "update" { if ($2 > m) m = $2 } END { print m + 0 }' \
      "$W/peak$run.txt" 2>/dev/null || echo -)
    printf '%-5s %-7s %8.1f %5s/%-3s %10s %10s %12.3f %14s %10s\n' "$n" "$mode" \
      "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" "$ok" "$n" \
      "$(percentile 0.5 < "$W/dl$run")" "$(percentile 1 < "$W/dl$run")" \
      "$(awk -v s="$served" -v n="$n" -v z="$size" 'BEGIN { print s / (n * z) }')" "$delivered" \
      "$peak"
    rm -rf "$W/run$run" "$pkgdir"
  done
done
