#!/bin/bash
# Benchmark: how many times each package byte is read in one update, and the
# peak size of the package's copies (files in the recorder's /tmp and the
# run's memory copy) against the package size. Runs on a simulated NAND
# recorder, `update -local DIR all -wait`:
#   two-stage        the package brings the updater (the build's own), which
#                    writes the images as the second stage;
#   two-stage keyed  the same with the keyed test updater (keys a and b) and
#                    a package signed with key a;
#   single-stage     a package without an updater, written by the first run.
# Reads are counted with strace over the whole process tree: every read,
# pread and readv, and the input side of sendfile and copy_file_range, on a
# descriptor of the package: the file on the "stick", the staged
# /tmp/Program.bin, or the run's memory copy ("/memfd:Program.bin"). Bytes
# read divided by the package size is the reads per byte (the updater member,
# unpacked from the copy, is part of the package too). The peak copies are
# sampled every 20 ms while the run goes on.
#
# Goal: at most 3 reads per byte in a two-stage run with or without keys, at
# most 2 in a single-stage run; the CRC and the SHA-256 from one read.
#
# Usage: bench/update/reads.sh [BUILD_DIR [SIZE_MIB]]   (default: build 32)
# BUILD_DIR needs update, tools/mkpkg/mkpkg, sim/devsim and, for the keyed
# run, tests/update-signed with its test-keys (a dev or test build).
set -euo pipefail
cd "$(dirname "$0")/../.."
B=${1:-build}
N=${2:-32}
for f in update tools/mkpkg/mkpkg sim/devsim; do
  [ -x "$B/$f" ] || { echo "build $B first (cmake -S . -B $B -G Ninja && ninja -C $B)" >&2; exit 1; }
done
command -v strace > /dev/null || { echo "strace is needed (scripts/install-deps)" >&2; exit 1; }
B=$(cd "$B" && pwd)
MKPKG=$B/tools/mkpkg/mkpkg
DEVSIM=$B/sim/devsim
# A sanitized build cannot look for leaks under ptrace.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0
W=$(mktemp -d "${TMPDIR:-/tmp}/nvrr.XXXXXX")
trap 'rm -rf "$W"' EXIT

in_rec() {  # REC COMMAND [ARG]...
  local rec=$1
  shift
  (
    while IFS= read -r kv; do export "${kv?}"; done < "$rec/.simenv"
    exec "$@"
  )
}

new_recorder() {  # DIR UPDATER
  "$DEVSIM" create "$1" --pub B1216P04 --inner BENCH-OLD --board-type HDX-N900-16:A1-Q >/dev/null
  "$DEVSIM" env "$1" > "$1/.simenv"
  "$DEVSIM" run "$1" -- update -v >/dev/null 2>&1 || true
  cp "$2" "$1/usr/bin/update"
}

make_package() {  # DIR UPDATER_MEMBER_OR_EMPTY [SIGN_KEY]
  local d=$1 m
  mkdir -p "$d/img" "$d/usb"
  for m in kernel:7 program:100 activex:4; do
    head -c $((${m#*:} * N * 8 * 1024)) /dev/urandom > "$d/img/${m%:*}"
  done
  local args=(build -o "$d/usb/Program.bin" --inner BENCH-NEW --pub B1216P05
    --board HDX-N900-16:A1-Q --member 3="$d/img/kernel" --member 4="$d/img/program"
    --member 5="$d/img/activex")
  [ -z "$2" ] || args+=(--member 8="$2")
  [ -z "${3:-}" ] || args+=(--sign "$3")
  "$MKPKG" "${args[@]}" > /dev/null
}

# Largest sum of the recorder's /tmp files and the memory copies held by the
# run's processes (session SID), sampled until the file STOP appears.
sample_copies() {  # REC SID STOP OUT
  local rec=$1 sid=$2 stop=$3 out=$4 peak=0 now copies pid
  while [ ! -e "$stop" ]; do
    # The staged file by its blocks (it counts only the pages it still
    # holds); the copies the run's processes hold: memory files, or nameless
    # files of the fallback.
    now=$(du -B1 "$rec/tmp/Program.bin" 2>/dev/null | cut -f1 || true)
    copies=$(for pid in $(ps -s "$sid" -o pid= 2>/dev/null); do
        find "/proc/$pid/fd" \( -lname '/memfd:Program.bin*' -o -lname '*/.update-copy-*' \) \
          -exec stat -L -c '%i %s' {} + 2>/dev/null
      done | sort -u -k1,1 | awk '{ s += $2 } END { print s + 0 }' || true)
    now=$((${now:-0} + copies))
    [ "$now" -le "$peak" ] || peak=$now
    sleep 0.02
  done
  echo "$peak" > "$out"
}

# Bytes read from descriptors of the package in the strace output TRACE.
package_reads() {  # TRACE
  awk '
    function fdpath(args,   m) {
      if (match(args, /^[0-9]+<[^>]*>/)) return substr(args, RSTART, RLENGTH)
      return ""
    }
    function ispkg(p) { return p ~ /Program\.bin/ }
    {
      pid = $1
      line = $0
      if (line ~ /<\.\.\. [a-z0-9_]+ resumed>/) {
        if (!(pid in pending)) next
        p = pending[pid]; delete pending[pid]
      } else if (match(line, /(read|pread64|readv|preadv|preadv2|copy_file_range)\(/)) {
        p = fdpath(substr(line, RSTART + RLENGTH))
      } else if (match(line, /sendfile(64)?\([0-9]+(<[^>]*>)?, /)) {
        p = fdpath(substr(line, RSTART + RLENGTH))
      } else next
      if (line ~ /<unfinished \.\.\.>$/) { pending[pid] = p; next }
      if (!ispkg(p)) next
      if (match(line, /= [0-9]+$/)) total += substr(line, RSTART + 2)
    }
    END { printf "%d\n", total }' "$1"
}

run_case() {  # LABEL UPDATER MEMBER SIGN_KEY
  local label=$1 updater=$2 member=$3 key=$4
  local d=$W/$label rec=$W/$label/rec
  mkdir -p "$d"
  make_package "$d" "$member" "$key"
  new_recorder "$rec" "$updater"
  local pkg=$d/usb/Program.bin size
  size=$(stat -c %s "$pkg")
  rm -f "$W/stop"
  # A session of its own, for the sampler to find the run's processes.
  in_rec "$rec" setsid strace -f -qq -y -o "$d/trace" \
    -e trace=read,pread64,readv,preadv,preadv2,sendfile,sendfile64,copy_file_range \
    "$rec/usr/bin/update" -local "$d/usb" all -wait > "$d/out" 2>&1 &
  local runner=$!
  # The run's session: that of setsid's process, the runner's child.
  local sid=""
  for _ in $(seq 200); do
    sid=$(ps -o sid= --ppid "$runner" 2>/dev/null | head -1 | tr -d ' ' || true)
    [ -z "$sid" ] || break
    sleep 0.01
  done
  sample_copies "$rec" "$sid" "$W/stop" "$d/peak" &
  local sampler=$!
  local status=0
  wait "$runner" || status=$?
  touch "$W/stop"
  wait "$sampler"
  if [ "$status" -ne 0 ] || ! grep -q "^done!" "$d/out"; then
    echo "$label: the update failed ($status):" >&2
    tail -20 "$d/out" >&2
    exit 1
  fi
  local bytes peak
  bytes=$(package_reads "$d/trace")
  peak=$(cat "$d/peak")
  printf '  %-18s %9d %12d %14s %12d %10s\n' "$label" $((size / 1024)) $((bytes / 1024)) \
    "$(awk -v a="$bytes" -v b="$size" 'BEGIN { printf "%.2f", a / b }')" $((peak / 1024)) \
    "$(awk -v a="$peak" -v b="$size" 'BEGIN { printf "%.2f", a / b }')"
}

echo "package bytes read and peak copies, one update of a $N MiB package (KiB)"
printf '  %-18s %9s %12s %14s %12s %10s\n' run package read "reads/byte" "peak copies" "x package"
run_case two-stage "$B/update" "$B/update" ""
if [ -x "$B/tests/update-signed" ] && [ -f "$B/test-keys/a.pem" ]; then
  run_case two-stage-keyed "$B/tests/update-signed" "$B/tests/update-signed" "$B/test-keys/a.pem"
else
  echo "  two-stage-keyed    (skipped: no tests/update-signed or test-keys/a.pem in $B)"
fi
run_case single-stage "$B/update" "" ""
echo "  goal: at most 3 reads per byte in a two-stage run (with or without keys), at most 2"
echo "  in a single-stage run; peak copies: the package once."
