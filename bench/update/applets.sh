#!/bin/bash
# Benchmark: `update flash_eraseall` on a one-block partition and `update
# --help`, the peak resident set (VmHWM, bench_peak) and the mean
# exec-to-exit time over 50 runs, for each build given; builds for 32-bit ARM
# run under qemu-arm, whose own memory is then part of the peak.
#
# Usage: bench/update/applets.sh HOST_BUILD [BUILD...]
#   HOST_BUILD provides devsim, simflash and bench_peak and is measured too.
# Figures are printed; nothing is asserted.
set -euo pipefail
cd "$(dirname "$0")/../.."
H=$(cd "${1:?usage: applets.sh HOST_BUILD [BUILD...]}" && pwd)
for f in sim/devsim bench/update/bench_peak; do
  [ -x "$H/$f" ] || { echo "build $H first" >&2; exit 1; }
done
W=$(mktemp -d /tmp/nvra.XXXXXX)
trap 'rm -rf "$W"' EXIT
REC=$W/rec
"$H/sim/devsim" create "$REC" >/dev/null
dev=$(awk '$4 == "\"erasecnt\"" { sub(":", "", $1); print $1 }' "$REC/proc/mtd")
RUNS=50

echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors"
printf '%-44s %-28s %9s %10s\n' build command "peak KiB" "ms (mean)"
for b in "$@"; do
  B=$(cd "$b" && pwd)
  run=()
  if grep -q '^CMAKE_SYSTEM_PROCESSOR:.*arm' "$B/CMakeCache.txt" 2>/dev/null ||
     grep -q 'CMAKE_SYSTEM_PROCESSOR "arm"' "$B"/CMakeFiles/*/CMakeSystem.cmake 2>/dev/null; then
    run=(qemu-arm -L /usr/arm-linux-gnueabihf -E "LD_PRELOAD=$B/sim/libsimflash.so"
         -E "UPDATE_DEVICE_ROOT=$REC")
  fi
  for cmd in "flash_eraseall $REC/dev/$dev" "--help"; do
    read -ra args <<< "$cmd"
    # Native runs get the recorder's environment from this shell: no launcher.
    times=$(
      if [ ${#run[@]} = 0 ]; then export LD_PRELOAD=$B/sim/libsimflash.so UPDATE_DEVICE_ROOT=$REC; fi
      "$H/bench/update/bench_peak" "$W/peak.txt" "${run[@]}" "$B/update" "${args[@]}" \
        > /dev/null 2>&1 || true
      t0=$EPOCHREALTIME
      for ((i = 0; i < RUNS; ++i)); do "${run[@]}" "$B/update" "${args[@]}" > /dev/null 2>&1 || true; done
      echo "$t0 $EPOCHREALTIME"
    )
    read -r t0 t1 <<< "$times"
    peak=$(awk -F'\t' '{ if ($2 > p) p = $2 } END { print p + 0 }' "$W/peak.txt")
    label=${cmd/$REC\/dev\//}
    printf '%-44s %-28s %9d %10.2f\n' "${B:$((${#B} > 44 ? ${#B} - 44 : 0))}" "$label" "$peak" \
      "$(awk -v a="$t0" -v b="$t1" -v n="$RUNS" 'BEGIN { print (b - a) * 1000 / n }')"
  done
done
echo "(flash_eraseall erases /dev/$dev, one 128 KiB block; under qemu-arm the peak and the time"
echo " include the emulator)"
