#!/bin/bash
# Benchmark: full updates (`update -local DIR all -wait`) of packages of 16, 64
# and 128 MiB on a simulated NAND recorder, against the I/O bound of the same
# bytes: the package read once (its CRC), each written partition erased and
# its member copied from the package by plain tools (bench_erase, dd bs=128k)
# through the same simulated flash. Nothing is started through a launcher:
# each side is one process started from this shell with the recorder's
# environment, the updater from /usr/bin/update as the recorder starts it,
# the plain tools from one bash.
#
# The updater also runs some twenty shell commands of its own (stopping
# daemons and garbage collectors, its self copy, the root test, clean-up);
# their count comes from the traced run and their cost from bench_system, so
# the script also prints the own time without them. The headline ratio keeps
# them in.
#
# The wait that the updater's design fixes is reported apart and subtracted:
# the watch looks at the worker once a second, so the run ends up to a second
# after the worker's last log record ("done!"); that gap (from the log file's
# modification time to the exit) is the watch wait. A -wait run has no reboot
# delays (6+2+1 s after a run without -wait).
#
# Memory: every process image of one traced update run (bench_peak): its own
# peak resident set (VmHWM at its exit or execve) and the private and shared
# pages resident then; the updater's peak in a -tftp update of the smallest
# package (with in.tftpd on 127.0.0.1) and in a -ftp one (pyftpdlib's server on
# 127.0.0.1, skipped when it is missing). Then flash_eraseall on a one-block partition and
# `update --help` (peak and exec-to-exit time) and mkpkg verify.
#
# The recorders and packages live on a tmpfs of their own, as a recorder's
# /tmp is RAM: run as root, the script re-runs itself in a private mount
# namespace (unshare -m, as the system tests do) and mounts it there, so
# that neither the host's mounts nor its disk's writeback enter the figures.
# Elsewhere it says so and uses a directory under TMPDIR.
#
# Usage: bench/update/run.sh [BUILD_DIR [SIZE_MIB...]]   (default: build 16 64 128)
# BENCH_ROUNDS sets the interleaved rounds per size (default 5); each figure
# is the median of the rounds with their minimum and maximum, a ratio the
# median of the per-round ratios.
# Figures are printed; timings never change the exit status (1 only when a run
# fails or leaves a wrong byte on flash).
set -euo pipefail
if [ -z "${BENCH_UPDATE_NAMESPACE:-}" ] && [ "$(id -u)" = 0 ] &&
  unshare -m --propagation private true 2>/dev/null; then
  BENCH_UPDATE_NAMESPACE=1 exec unshare -m --propagation private -- "$0" "$@"
fi
cd "$(dirname "$0")/../.."
B=${1:-build}
shift || true
SIZES=("$@")
[ ${#SIZES[@]} -gt 0 ] || SIZES=(16 64 128)
for f in update tools/mkpkg/mkpkg sim/devsim bench/update/bench_peak bench/update/bench_erase \
  bench/update/bench_system; do
  [ -x "$B/$f" ] || { echo "build $B first (cmake -S . -B $B -G Ninja && ninja -C $B)" >&2; exit 1; }
done
B=$(cd "$B" && pwd)
MKPKG=$B/tools/mkpkg/mkpkg
DEVSIM=$B/sim/devsim
PEAK=$B/bench/update/bench_peak
ERASE=$B/bench/update/bench_erase
SYSTEM=$B/bench/update/bench_system
W=$(mktemp -d -t nvrb.XXXXXX)
trap 'if [ -n "${on_tmpfs:-}" ]; then umount "$W"; fi; rm -rf "$W"' EXIT
on_tmpfs=""
if [ -n "${BENCH_UPDATE_NAMESPACE:-}" ] && mount -t tmpfs -o mode=0755 bench-update "$W"; then
  on_tmpfs=1
  where="on a tmpfs of its own (private mount namespace)"
else
  where="in $W (no private mount namespace: not root or no unshare; the disk's writeback counts)"
fi
ROUNDS=${BENCH_ROUNDS:-5}
MiB=1048576

# Runs a command with the recorder's environment, exec'd from a subshell.
in_rec() {  # REC COMMAND [ARG]...
  local rec=$1
  shift
  (
    while IFS= read -r kv; do export "${kv?}"; done < "$rec/.simenv"
    exec "$@"
  )
}
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# The median of the values (the mean of the middle two for an even count).
median() {  # VALUE...
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 }
    END { printf "%.3f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
# "median [min..max]" of the values, each with the printf format FORMAT.
spread() {  # FORMAT VALUE...
  local f=$1
  shift
  printf '%s\n' "$@" | sort -g | awk -v f="$f" '{ v[NR] = $1 }
    END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
          printf f " [" f ".." f "]", m, v[1], v[NR] }'
}

# Members in KiB for a package of N MiB: kernel, program and web content are
# written; config and oem are carried, never written.
make_package() {  # N DIR
  local n=$1 d=$2
  mkdir -p "$d/img" "$d/usb"
  local m
  for m in kernel:7 program:100 activex:4 config:8 oem:9; do
    head -c $((${m#*:} * n * 8 * 1024)) /dev/urandom > "$d/img/${m%:*}"
  done
  "$MKPKG" build -o "$d/usb/Program.bin" --inner BENCH-NEW --pub B1216P05 \
    --board HDX-N900-16:A1-Q --member 3="$d/img/kernel" --member 4="$d/img/program" \
    --member 5="$d/img/activex" --member 2="$d/img/config" --member 7="$d/img/oem" >/dev/null
}

new_recorder() {  # DIR
  "$DEVSIM" create "$1" --pub B1216P04 --inner BENCH-OLD --board-type HDX-N900-16:A1-Q >/dev/null
  "$DEVSIM" env "$1" > "$1/.simenv"
  # Puts the build's updater at the recorder's /usr/bin/update.
  "$DEVSIM" run "$1" -- update -v >/dev/null 2>&1 || true
}

# The writes of the last update run, from its own log: "DEVICE OFFSET LENGTH".
writes_of() {  # REC
  awk '/read FileName:/ { split($0, a, "FileLength:"); split(a[2], b, ","); len = b[1] + 0
                          split($0, c, "FileOffset: "); split(c[2], d, ","); off = d[1] + 0 }
       /Begin write flash, mtd:/ { sub(/.*mtd:/, ""); print $0, off, len }' "$1/var/log/update.log"
}

check_flash() {  # REC PACKAGE WRITES_FILE
  local dev off len
  while read -r dev off len; do
    # Read through the simulated flash.
    in_rec "$1" cmp -s -n "$len" <(tail -c +$((off + 1)) "$2" | head -c "$len") "$dev" ||
      { echo "wrong bytes on $dev" >&2; exit 1; }
  done < "$3"
}

update_run() {  # REC PACKAGE_DIR -> "WALL WAIT"
  local rec=$1 t0 t1 tl
  t0=$EPOCHREALTIME
  in_rec "$rec" "$rec/usr/bin/update" -local "$2" all -wait > "$rec/update.out" 2>&1 ||
    { echo "update failed:" >&2; tail -20 "$rec/update.out" >&2; exit 1; }
  t1=$EPOCHREALTIME
  grep -q "^done!" "$rec/update.out" || { echo "update did not finish" >&2; exit 1; }
  tl=$(stat -c %.9Y "$rec/var/log/update.log")
  echo "$(seconds "$t0" "$t1") $(seconds "$tl" "$t1")"
}

bound_run() {  # REC PACKAGE WRITES_FILE -> seconds
  local rec=$1 t0 t1
  t0=$EPOCHREALTIME
  # One shell with the recorder's environment runs every step, as the update
  # run is one process started with it.
  in_rec "$rec" bash -c 'pkg=$1 erase=$2
    cat "$pkg" > /dev/null
    while read -r dev off len; do
      "$erase" "$dev" || exit 1
      dd if="$pkg" of="$dev" bs=128k iflag=skip_bytes,count_bytes skip="$off" count="$len" \
        conv=notrunc status=none || exit 1
    done < "$3"' _ "$2" "$ERASE" "$3" || { echo "the bound's plain tools failed" >&2; exit 1; }
  t1=$EPOCHREALTIME
  seconds "$t0" "$t1"
}

echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors"
echo "the recorders and packages $where"
echo "full update, $ROUNDS interleaved rounds per size: median [min..max] (s)"
for n in "${SIZES[@]}"; do
  d=$W/p$n
  make_package "$n" "$d"
  rec=$W/r$n
  new_recorder "$rec"
  pkg=$d/usb/Program.bin
  walls=() waits=() owns=() bounds=() ratios=() wall_ratios=()
  for ((round = 0; round < ROUNDS; ++round)); do
    res=$(update_run "$rec" "$d/usb")
    read -r wall wait <<< "$res"
    writes_of "$rec" > "$rec/writes"
    check_flash "$rec" "$pkg" "$rec/writes"
    own=$(seconds "$wait" "$wall")
    b=$(bound_run "$rec" "$pkg" "$rec/writes")
    check_flash "$rec" "$pkg" "$rec/writes"
    walls+=("$wall") waits+=("$wait") owns+=("$own") bounds+=("$b")
    ratios+=("$(ratio "$own" "$b")") wall_ratios+=("$(ratio "$wall" "$b")")
  done
  printf '  %4d MiB  own %s  bound %s  own/bound %s (goal <= 1.3)\n' "$n" \
    "$(spread %.3f "${owns[@]}")" "$(spread %.3f "${bounds[@]}")" "$(spread %.2f "${ratios[@]}")"
  printf '            wall %s  watch %s  wall/bound %s\n' "$(spread %.3f "${walls[@]}")" \
    "$(spread %.3f "${waits[@]}")" "$(spread %.2f "${wall_ratios[@]}")"
  med_own=$(median "${owns[@]}") med_bound=$(median "${bounds[@]}")
done
echo "  wall: exec to exit; watch: the once-a-second watch's wait after the worker's"
echo "  last record; own = wall - watch; bound: the same reads, erases and writes by plain tools."
echo "  Not in any figure: the reboot delays (6+2+1 s) of a run without -wait."

# Memory of one traced run of the largest package, per process image.
n=${SIZES[$((${#SIZES[@]} - 1))]}
rec=$W/r$n
echo
echo "peak resident memory per process image, one update run of $n MiB (KiB)"
t0=$EPOCHREALTIME
in_rec "$rec" "$PEAK" "$W/peak.txt" "$rec/usr/bin/update" -local "$W/p$n/usb" all -wait \
  > "$W/peak.out" 2>&1 || { echo "traced update failed" >&2; tail "$W/peak.out" >&2; exit 1; }
t1=$EPOCHREALTIME
traced=$(seconds "$t0" "$t1")
traced_wait=$(seconds "$(stat -c %.9Y "$rec/var/log/update.log")" "$t1")
TAB=$(printf '\t')
# The union of the lifetimes (START, END: fields 5 and 6) of the images each
# key of `key(name)` groups, the lines sorted by their start.
union_awk='{ k = key($1); if (k == "") next
             if (!(k in e) || $5 > e[k]) { t[k] += e[k] - b[k]; b[k] = $5; e[k] = $6 }
             else if ($6 > e[k]) e[k] = $6 }
     END { for (k in e) { t[k] += e[k] - b[k]; printf "%s\t%.3f\n", k, t[k] } }'
sort -t"$TAB" -k5,5n "$W/peak.txt" > "$W/peak.sorted"
awk -F'\t' 'function key(n) { return n }'"$union_awk" "$W/peak.sorted" > "$W/peak.times"
printf '  %-28s %6s %6s %8s %8s %8s %8s\n' image execs copies peak private shared "time s"
awk -F'\t' 'FNR == NR { time[$1] = $2; next }
     { if ($7 == "fork") f[$1]++; else c[$1]++
       if ($2 > p[$1]) { p[$1] = $2; v[$1] = $3; s[$1] = $4 } }
     END { for (k in p) printf "%d\t  %-28s %6d %6d %8d %8d %8d %8.3f\n", p[k], k, c[k], f[k], p[k],
                                v[k], s[k], time[k] }' \
  "$W/peak.times" "$W/peak.txt" | sort -t"$TAB" -k1,1nr | cut -f2-
echo "  peak: VmHWM at the image's end; private/shared: pages resident then; copies: forks"
echo "  that ran no program of their own; time: the union of the images' lifetimes."
# Where the traced run's time went: the programs the updater started (its
# flash writers and applets apart from the shells and other tools) and the
# rest, the updater's own processes alone.
awk -F'\t' 'function key(n) {
               if (n == "update" || n == "memupdate") return ""
               if (n ~ /^(busybox|update|memupdate) flash/ || n ~ /^nandwrite/ || n == "ubiupdatevol")
                 return "flash"
               return "other" }'"$union_awk" "$W/peak.sorted" > "$W/peak.split"
awk -F'\t' 'function key(n) { return (n == "update" || n == "memupdate") ? "" : "all" }'"$union_awk" \
  "$W/peak.sorted" >> "$W/peak.split"
awk -F'\t' -v w="$traced" -v wait="$traced_wait" '{ t[$1] = $2 }
  END { printf "  the traced run took %.3f s: %.3f s in the programs it started (%.3f s in the flash\n", w, t["all"], t["flash"]
        printf "  writers and applets, %.3f s in shells and other tools), %.3f s the watch'"'"'s wait,\n", t["other"], wait
        printf "  %.3f s in the updater alone (traced: every execve stops for the tracer, so all of\n", w - wait - t["all"]
        print "  this runs slower than the timed rounds)." }' \
  "$W/peak.split"
shells=$(awk -F'\t' '$1 == "sh" && $7 == "exec" { n++ } END { print n + 0 }' "$W/peak.txt")
# What one of those shell commands costs, started the way the updater starts
# them (system(3)), with the recorder's environment.
ms=$(in_rec "$rec" "$SYSTEM" 20 "cat $rec/proc/cmdline > /dev/null")
awk -v n="$shells" -v ms="$ms" -v own="$med_own" -v bound="$med_bound" -v size="$n" 'BEGIN {
  printf "  the run started %d shell commands; one (system(\"cat /proc/cmdline\")) takes %.2f ms here,\n", n, ms
  printf "  so about %.3f s of the update'"'"'s own time is starting them. The updater runs these\n", n * ms / 1000
  printf "  commands by design (stopping daemons and garbage collectors, its self copy, the root\n"
  printf "  test, clean-up); without them its own time at %d MiB would be %.3f s, %.2fx the bound\n",
    size, own - n * ms / 1000, (own - n * ms / 1000) / bound
  printf "  (medians).\n" }'

# The same update fetched over TFTP (when in.tftpd is installed): the
# updater's images only; the recorder's TFTP client is a simulator tool.
n0=${SIZES[0]}
if [ -x /usr/sbin/in.tftpd ]; then
  trec=$W/t$n0
  new_recorder "$trec"
  port=$(python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  echo "$port" > "$trec/var/sim/tftp.port"
  chmod -R a+rX "$W/p$n0/usb"
  /usr/sbin/in.tftpd -L -s "$W/p$n0/usb" -a "127.0.0.1:$port" -B 65464 &
  tftpd=$!
  sleep 0.3
  if in_rec "$trec" "$PEAK" "$W/tpeak.txt" "$trec/usr/bin/update" -tftp 127.0.0.1 all -wait \
      > "$W/tpeak.out" 2>&1; then
    awk -F'\t' '$1 ~ /^(update|memupdate|busybox)/ { if ($2 > p) { p = $2; k = $1 } }
      END { printf "\n  -tftp update of %d MiB: the updater'"'"'s largest image %s, %d KiB\n", n, k, p }' \
      n="$n0" "$W/tpeak.txt"
  else
    echo "  -tftp update failed (see its output below)"; tail -5 "$W/tpeak.out"
  fi
  kill "$tftpd" 2>/dev/null || true
  wait "$tftpd" 2>/dev/null || true
else
  echo
  echo "  -tftp update: skipped, no /usr/sbin/in.tftpd"
fi

# The same over FTP with the test suite's server (pyftpdlib) on 127.0.0.1;
# the account is given on the command line, not taken from the build's
# defaults.
if /usr/bin/python3 -c 'import pyftpdlib' 2>/dev/null; then
  frec=$W/f$n0
  new_recorder "$frec"
  /usr/bin/python3 tests/servers/ftp_server.py --root "$W/p$n0/usb" --user bench \
    --password bench-pw > "$W/ftpd.port" 2> "$W/ftpd.err" &
  ftpd=$!
  for ((i = 0; i < 100; ++i)); do [ -s "$W/ftpd.port" ] && break; sleep 0.05; done
  head -1 "$W/ftpd.port" > "$frec/var/sim/ftp.port"
  if [ -s "$frec/var/sim/ftp.port" ] && in_rec "$frec" "$PEAK" "$W/fpeak.txt" \
      "$frec/usr/bin/update" -ftp 127.0.0.1 -u bench -p bench-pw all -wait > "$W/fpeak.out" 2>&1; then
    awk -F'\t' '$1 ~ /^(update|memupdate|busybox)/ { if ($2 > p) { p = $2; k = $1 } }
      END { printf "  -ftp update of %d MiB: the updater'"'"'s largest image %s, %d KiB\n", n, k, p }' \
      n="$n0" "$W/fpeak.txt"
  else
    echo "  -ftp update failed (see its output below)"; tail -5 "$W/fpeak.out" "$W/ftpd.err"
  fi
  kill "$ftpd" 2>/dev/null || true
  wait "$ftpd" 2>/dev/null || true
else
  echo "  -ftp update: skipped, /usr/bin/python3 has no pyftpdlib"
fi

# Small single processes: peak and exec-to-exit time.
echo
echo "single processes (peak KiB; exec-to-exit ms, median [min..max] of 20 runs)"
small=$(awk '$4 == "\"erasecnt\"" { sub(":", "", $1); print $1 }' "$rec/proc/mtd")
one_process() {  # LABEL COMMAND [ARG]...
  local label=$1 t0 i ms=()
  shift
  in_rec "$rec" "$PEAK" "$W/one.txt" "$@" > /dev/null 2>&1 || true
  for ((i = 0; i < 20; ++i)); do
    t0=$EPOCHREALTIME
    in_rec "$rec" "$@" > /dev/null 2>&1 || true
    ms+=("$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { print (b - a) * 1000 }')")
  done
  printf '  %-44s %6d KiB  %s ms\n' "$label" "$(awk -F'\t' 'NR == 1 { print $2 }' "$W/one.txt")" \
    "$(spread %.2f "${ms[@]}")"
}
one_process "update flash_eraseall /dev/$small (one block)" "$rec/usr/bin/update" flash_eraseall \
  "$rec/dev/$small"
one_process "update --help" "$rec/usr/bin/update" --help
# Exit status 3: a sound package whose signature was not checked (no --key).
"$PEAK" "$W/mkpkg.txt" "$MKPKG" verify "$W/p$n/usb/Program.bin" > /dev/null || [ $? = 3 ]
printf '  %-44s %6d KiB\n' "mkpkg verify ($n MiB)" "$(awk -F'\t' '{ print $2 }' "$W/mkpkg.txt")"
echo "  goal: the flash applets and the -local, -tftp and -ftp runs at 3072 KiB or less."
