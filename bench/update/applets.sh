#!/bin/bash
# Benchmark: `update flash_eraseall` on a one-block partition and `update
# --help`, the peak resident set (VmHWM, bench_peak) and the exec-to-exit
# time, for each build given: 50 rounds, each running every build's commands
# once, the median [min..max] of them printed; builds for 32-bit ARM run under
# qemu-arm, whose own memory is then part of the peak.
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
W=$(mktemp -d -t nvra.XXXXXX)
trap 'rm -rf "$W"' EXIT
REC=$W/rec
"$H/sim/devsim" create "$REC" >/dev/null
dev=$(awk '$4 == "\"erasecnt\"" { sub(":", "", $1); print $1 }' "$REC/proc/mtd")
RUNS=50
commands=("flash_eraseall $REC/dev/$dev" "--help")

# The launcher of a build: none for the host's, qemu-arm for 32-bit ARM.
launcher() {  # BUILD
  if grep -q '^CMAKE_SYSTEM_PROCESSOR:.*arm' "$1/CMakeCache.txt" 2>/dev/null ||
     grep -q 'CMAKE_SYSTEM_PROCESSOR "arm"' "$1"/CMakeFiles/*/CMakeSystem.cmake 2>/dev/null; then
    echo "qemu-arm -L /usr/arm-linux-gnueabihf -E LD_PRELOAD=$1/sim/libsimflash.so -E UPDATE_DEVICE_ROOT=$REC"
  fi
}
# Build B's command C: traced by bench_peak into FILE ("peak FILE"), or
# timed from this shell's fork to the command's exit, its milliseconds
# appended to FILE ("time FILE"). Native runs get the recorder's environment
# from this shell: no launcher.
invoke() {  # B C peak|time FILE
  local b=$1 c=$2 mode=$3 file=$4 args
  read -ra args <<< "${commands[$c]}"
  local cmd=(${launchers[$b]} "${builds[$b]}/update" "${args[@]}")
  (
    [ -n "${launchers[$b]}" ] || export LD_PRELOAD=${builds[$b]}/sim/libsimflash.so UPDATE_DEVICE_ROOT=$REC
    if [ "$mode" = peak ]; then
      "$H/bench/update/bench_peak" "$file" "${cmd[@]}" > /dev/null 2>&1 || true
    else
      t0=$EPOCHREALTIME
      "${cmd[@]}" > /dev/null 2>&1 || true
      awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f\n", (b - a) * 1000 }' >> "$file"
    fi
  )
}

builds=() launchers=()
for b in "$@"; do
  builds+=("$(cd "$b" && pwd)")
  launchers+=("$(launcher "${builds[-1]}")")
done
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors"
for ((b = 0; b < ${#builds[@]}; ++b)); do
  for ((c = 0; c < ${#commands[@]}; ++c)); do invoke "$b" "$c" peak "$W/peak.$b.$c"; done
done
for ((i = 0; i < RUNS; ++i)); do
  for ((b = 0; b < ${#builds[@]}; ++b)); do
    for ((c = 0; c < ${#commands[@]}; ++c)); do invoke "$b" "$c" time "$W/times.$b.$c"; done
  done
done
printf '%-44s %-28s %9s  %s\n' build command "peak KiB" "ms, median [min..max] of $RUNS rounds"
for ((b = 0; b < ${#builds[@]}; ++b)); do
  B=${builds[$b]}
  for ((c = 0; c < ${#commands[@]}; ++c)); do
    peak=$(awk -F'\t' '{ if ($2 > p) p = $2 } END { print p + 0 }' "$W/peak.$b.$c")
    label=${commands[$c]/$REC\/dev\//}
    printf '%-44s %-28s %9d  %s\n' "${B:$((${#B} > 44 ? ${#B} - 44 : 0))}" "$label" "$peak" \
      "$(sort -g "$W/times.$b.$c" | awk '{ v[NR] = $1 }
          END { printf "%.2f [%.2f..%.2f]", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2, v[1], v[NR] }')"
  done
done
echo "(flash_eraseall erases /dev/$dev, one 128 KiB block; under qemu-arm the peak and the time"
echo " include the emulator)"
