#!/bin/bash
# Benchmark: a full update of a ~128 MiB package on a simulated recorder.
# Reports the wall time of `update -local DIR all -wait` against the I/O bound
# of the same bytes (one read of the package for the CRC, one write and one
# read-back per written member, all through the simulated flash), the fixed
# waits apart (reboot delays, watch polling), the peak resident memory of
# the run and of its tools, and the size of the stripped armhf
# binary. Usage: bench/update/run.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/../.."
B=${1:-build}
[ -x "$B/update" ] || { echo "build $B first (cmake -S . -B $B && ninja -C $B)" >&2; exit 1; }
MKPKG=$B/tools/mkpkg/mkpkg
DEVSIM=$B/sim/devsim
W=$(mktemp -d /tmp/nvrbench.XXXXXX)
trap 'rm -rf "$W"' EXIT
mkdir -p "$W/img" "$W/usb"

MiB=1048576
head -c $((7 * MiB)) /dev/urandom > "$W/img/kernel"          # /dev/mtd4 (8 MiB)
head -c $((100 * MiB)) /dev/urandom > "$W/img/program"       # /dev/mtd5 (104.5 MiB)
head -c $((4 * MiB)) /dev/urandom > "$W/img/activex"         # /dev/mtd6 (5 MiB)
head -c $((8 * MiB)) /dev/urandom > "$W/img/config"          # carried, never written
head -c $((9 * MiB)) /dev/urandom > "$W/img/oem"             # carried, never written
"$MKPKG" build -o "$W/usb/Program.bin" --inner BENCH-NEW --pub B1216P05 --board HDX-N900-16:A1-Q \
  --member 3="$W/img/kernel" --member 4="$W/img/program" --member 5="$W/img/activex" \
  --member 2="$W/img/config" --member 7="$W/img/oem" >/dev/null
pkg_bytes=$(stat -c %s "$W/usb/Program.bin")
"$DEVSIM" create "$W/rec" --pub B1216P04 --inner BENCH-OLD --board-type HDX-N900-16:A1-Q

# Peak resident memory of a command: wait4's ru_maxrss, the largest process
# of the command's tree (the kernel folds waited-for children into it).
maxrss() {
  python3 - "$@" <<'PY'
import os, sys
pid = os.fork()
if pid == 0:
    fd = os.open(os.devnull, os.O_WRONLY)
    os.dup2(fd, 1)
    os.dup2(fd, 2)
    os.execvp(sys.argv[1], sys.argv[1:])
_, status, ru = os.wait4(pid, 0)
print(ru.ru_maxrss)
sys.exit(os.waitstatus_to_exitcode(status))
PY
}

t0=$(date +%s.%N)
"$DEVSIM" run "$W/rec" -- update -local "$W/usb" all -wait > "$W/update.out" 2>&1
t1=$(date +%s.%N)
grep -q "^done!" "$W/update.out" || { echo "update failed:"; tail -20 "$W/update.out"; exit 1; }

# The I/O bound: the same bytes moved by plain tools through the same flash.
b0=$(date +%s.%N)
cat "$W/usb/Program.bin" > /dev/null
for pair in "mtd4 kernel" "mtd5 program" "mtd6 activex"; do
  set -- $pair
  "$DEVSIM" run "$W/rec" -- "$B/update" flash_eraseall "$W/rec/dev/$1" > /dev/null
  "$DEVSIM" run "$W/rec" -- dd if="$W/img/$2" of="$W/rec/dev/$1" bs=128k conv=notrunc status=none
  "$DEVSIM" run "$W/rec" -- cmp -n "$(stat -c %s "$W/img/$2")" "$W/img/$2" "$W/rec/dev/$1"
done
b1=$(date +%s.%N)

wall=$(echo "$t1 - $t0" | bc -l)
bound=$(echo "$b1 - $b0" | bc -l)
printf 'package: %d bytes (%.1f MiB)\n' "$pkg_bytes" "$(echo "$pkg_bytes / $MiB" | bc -l)"
printf 'update -local all -wait: %.2f s wall\n' "$wall"
printf 'I/O bound (read package, erase+write+read-back members): %.2f s\n' "$bound"
printf 'ratio wall / bound: %.2f\n' "$(echo "$wall / $bound" | bc -l)"
echo "fixed waits, not in the figures above: reboot delays 6+2+1 s = 9 s after a run without -wait;"
echo "  watch polling: the main thread looks once a second, so up to 1 s of the wall time is polling."
echo "peak resident memory (KiB):"
# Run the product directly in the recorder's environment (not through the
# devsim launcher, whose own memory would count).
mapfile -t SIMENV < <("$DEVSIM" env "$W/rec")
UPD="$W/rec/usr/bin/update"   # installed by `devsim run ... update`
rm -f "$W/rec/tmp/Program.bin"
printf '  %-52s %8s\n' "whole update run (largest process of the tree)" \
  "$(maxrss env "${SIMENV[@]}" "$UPD" -local "$W/usb" all -wait)"
printf '  %-52s %8s\n' "update flash_eraseall /dev/mtd5 (104.5 MiB)" \
  "$(maxrss env "${SIMENV[@]}" "$B/update" flash_eraseall "$W/rec/dev/mtd5")"
printf '  %-52s %8s\n' "update flashcp, 100 MiB onto /dev/mtd5" \
  "$(maxrss env "${SIMENV[@]}" "$B/update" flashcp "$W/img/program" "$W/rec/dev/mtd5")"
printf '  %-52s %8s\n' "mkpkg verify (128 MiB)" "$(maxrss "$MKPKG" verify "$W/usb/Program.bin")"

arm=""
for d in build-armhf "$B-armhf"; do [ -x "$d/update" ] && arm="$d/update" && break; done
if [ -n "$arm" ] && command -v arm-linux-gnueabihf-strip >/dev/null; then
  arm-linux-gnueabihf-strip -o "$W/update.armhf" "$arm"
  echo "stripped armhf update binary: $(stat -c %s "$W/update.armhf") bytes ($arm)"
else
  echo "stripped armhf update binary: no armhf build found (run scripts/cross-test first)"
fi
