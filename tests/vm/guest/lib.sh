# Helpers for the VM scenarios (sourced by busybox sh in the guest).
#
# A scenario is a shell fragment run in a fresh directory /tmp/sc. It checks
# with the expect_* helpers, which record a failure and go on; the scenario
# passes when none failed. vm_skip ends it as skipped (status 77).

# The build tree is mounted read-only at its host path too.
BUILD=$VM_HOST_BUILD
UPDATE=$BUILD/update
DRIVERS=$BUILD/tests/system
MKPKG=$BUILD/tools/mkpkg/mkpkg
SIMFLASH_MK=$BUILD/sim/simflash-mk
VM_FAILED=0

# The simulated 128 MiB NAND chip (2 KiB pages, 128 KiB blocks) cut into the
# board-0 partitions, sizes in blocks: mtd0 boot loader, mtd1 environment,
# gap, mtd3 configuration, mtd4 kernel, mtd5 program, gap, mtd7 web content.
NAND_ID=0xec,0xf1,0x00,0x15
NAND_PARTS=6,4,6,64,64,836,4,40
NAND_BLOCK=131072
NAND_PAGE=2048

fail() {
    echo "FAIL: $*"
    VM_FAILED=1
}

vm_skip() {
    echo "SKIP: $*"
    exit 77
}

vm_finish() {
    if [ "$VM_FAILED" -ne 0 ]; then
        echo "---- kernel log (last lines) ----"
        dmesg | tail -n 30
        exit 1
    fi
    echo "PASS"
    exit 0
}

# vm_module NAME [PARAM...]: loads NAME (with its dependencies first) unless
# it is loaded; returns 1 when this kernel has no such module.
vm_module() {
    name=$1
    shift
    [ -f "/vm/mod/$name.order" ] || return 1
    for dep in $(cat "/vm/mod/$name.order"); do
        [ -d "/sys/module/$dep/sections" ] && continue
        if [ "$dep" = "$name" ]; then
            insmod "/vm/mod/$dep.ko" "$@" || return 2
        else
            insmod "/vm/mod/$dep.ko" || return 2
        fi
    done
    return 0
}

vm_require() {
    [ -f "/vm/mod/$1.order" ] || vm_skip "kernel module $1 is not available on $VM_ARCH"
}

vm_unload_all() {
    for m in nandsim mtdram block2mtd brd; do
        [ -d "/sys/module/$m/sections" ] && rmmod "$m"
    done
    return 0
}

# mtd_by_name TEXT: the /dev/mtdN whose /proc/mtd name is TEXT.
mtd_by_name() {
    n=$(awk -v want="\"$1\"" 'substr($0, index($0, $4)) == want { sub(":", "", $1); print $1 }' /proc/mtd)
    [ -n "$n" ] && echo "/dev/$n"
}

wait_dev() {
    i=0
    while [ ! -c "$1" ] && [ $i -lt 50 ]; do
        sleep 0.1
        i=$((i + 1))
    done
    [ -c "$1" ]
}

# nandsim_load [PARAM...]: the board-0 chip; extra module parameters inject
# faults (badblocks=, weakpages=, gravepages=, ...). Sets NAND0..NAND7.
nandsim_load() {
    vm_require nandsim
    vm_module nandsim id_bytes=$NAND_ID parts=$NAND_PARTS "$@" || { fail "nandsim $* did not load"; vm_finish; }
    for p in 0 1 2 3 4 5 6 7; do
        d=$(mtd_by_name "NAND simulator partition $p")
        wait_dev "$d" || { fail "no device for NAND partition $p"; cat /proc/mtd; vm_finish; }
        eval "NAND$p=$d"
    done
}

# mtdram_load: 8 MiB of RAM-backed flash, 64 KiB erase blocks. Sets MTDRAM.
mtdram_load() {
    vm_require mtdram
    vm_module mtdram total_size=8192 erase_size=64 || { fail "mtdram did not load"; vm_finish; }
    MTDRAM=$(mtd_by_name "mtdram test device")
    wait_dev "$MTDRAM" || { fail "no mtdram device"; cat /proc/mtd; vm_finish; }
}

# nor_load: 8 MiB of NOR-like flash in 64 KiB blocks as MTDRAM. Where this
# kernel has mtdram, that. Debian's armhf kernel has no NOR-like driver at
# all (no mtdram, CFI, physmap or phram): there MTDRAM is the build's
# simulated flash with NOR semantics (sim/simflash), /tmp/nor/dev/mtd0, and
# the simulation is preloaded into every dynamically linked program from
# here on (the guest's busybox is static; region and fill_blocks go through
# simflash-mk). Sets NOR_ROOT to /tmp/nor then, else empty.
nor_load() {
    NOR_ROOT=
    if [ -f /vm/mod/mtdram.order ]; then
        mtdram_load
        return
    fi
    [ -x "$SIMFLASH_MK" ] && [ -f "$BUILD/sim/libsimflash.so" ] ||
        vm_skip "no mtdram in the $VM_ARCH kernel and no simulated flash in this build"
    echo "NOTE: the $VM_ARCH kernel has no NOR-like MTD driver; the NOR flash of this scenario is"
    echo "NOTE: the build's simulated flash (sim/simflash, NOR semantics) in the $VM_ARCH guest, not the kernel's MTD layer"
    NOR_ROOT=/tmp/nor
    mkdir -p "$NOR_ROOT/dev"
    MTDRAM=$NOR_ROOT/dev/mtd0
    "$SIMFLASH_MK" "$MTDRAM" --kind nor --size $((8 << 20)) --erase-size 65536 --badblock-query ||
        { fail "simflash-mk failed"; vm_finish; }
    export LD_PRELOAD="$BUILD/sim/libsimflash.so"
}

# show FILE: FILE indented, carriage returns made visible.
show() { awk '{ gsub(/\r/, "\\r"); print "    " $0 }' "$1"; }

mtd_sys() { cat "/sys/class/mtd/$(basename "$1")/$2"; }

# run TAG CMD...: runs CMD with its output in TAG.out / TAG.err, status in RC.
run() {
    tag=$1
    shift
    echo "\$ $*"
    "$@" >"$tag.out" 2>"$tag.err"
    RC=$?
    echo "  exit $RC"
    [ -s "$tag.out" ] && { echo "  stdout:"; tail -c 2000 "$tag.out" >"$tag.tail"; show "$tag.tail"; }
    [ -s "$tag.err" ] && { echo "  stderr:"; tail -c 2000 "$tag.err" >"$tag.tail"; show "$tag.tail"; }
    return 0
}

expect_rc() {
    [ "$RC" -eq "$2" ] || fail "$1: exit status $RC, expected $2"
}

# expect_text FILE FORMAT [ARG...]: FILE equals printf's output.
expect_text() {
    file=$1
    shift
    printf "$@" >"$file.want"
    if ! cmp -s "$file" "$file.want"; then
        fail "$file differs from the expected text"
        echo "  expected:"
        show "$file.want"
        echo "  got:"
        show "$file"
    fi
}

# expect_exact TAG out|err FORMAT [ARG...]: the stream equals printf's output.
expect_exact() {
    f="$1.$2"
    shift 2
    expect_text "$f" "$@"
}

# expect_tail FILE FORMAT [ARG...]: FILE ends with printf's output.
expect_tail() {
    file=$1
    shift
    printf "$@" >"$file.tail.want"
    tail -c "$(wc -c <"$file.tail.want")" "$file" >"$file.tail"
    expect_text "$file.tail" "$@"
}

# expect_has TAG out|err TEXT: the stream contains TEXT (fixed string).
expect_has() {
    grep -qF -- "$3" "$1.$2" || fail "$1: std$2 lacks '$3'"
}

# A simulated flash device of the build (sim/simflash): a backing file
# with a geometry sidecar beside it.
simulated() { [ -f "$(dirname "$1")/.$(basename "$1").simflash" ]; }

# region DEV OFFSET LENGTH: LENGTH bytes of DEV from OFFSET.
region() {
    if simulated "$1"; then
        "$SIMFLASH_MK" --dump "$1" --offset "$2" --length "$3"
        return
    fi
    if [ $(($2 % 65536)) -eq 0 ] && [ $(($3 % 65536)) -eq 0 ]; then
        dd if="$1" bs=65536 skip=$(($2 / 65536)) count=$(($3 / 65536)) 2>/dev/null
        return
    fi
    lead=$(($2 % 512))
    dd if="$1" bs=512 skip=$(($2 / 512)) count=$(((lead + $3 + 511) / 512)) 2>/dev/null |
        tail -c +$((lead + 1)) | head -c "$3"
}

# ff_file PATH SIZE: SIZE bytes of 0xFF.
ff_file() {
    [ -f /tmp/ff.64k ] || tr '\000' '\377' </dev/zero | head -c 65536 >/tmp/ff.64k
    repeat_to /tmp/ff.64k "$2" "$1"
}

# repeat_to UNIT SIZE OUT: UNIT repeated (by doubling) and cut to SIZE bytes.
repeat_to() {
    cp "$1" "$3.rep"
    while [ "$(wc -c <"$3.rep")" -lt "$2" ]; do
        cat "$3.rep" "$3.rep" >"$3.rep2"
        mv "$3.rep2" "$3.rep"
    done
    if [ $(($2 % 65536)) -eq 0 ]; then
        dd if="$3.rep" of="$3" bs=65536 count=$(($2 / 65536)) 2>/dev/null
    else
        head -c "$2" "$3.rep" >"$3"
    fi
    rm -f "$3.rep"
}
rand_file() { head -c "$2" /dev/urandom >"$1"; }

# same FILE1 FILE2: equal contents (checksums first: busybox cmp is slow).
same() {
    [ "$(md5sum <"$1")" = "$(md5sum <"$2")" ] && return 0
    cmp "$1" "$2"
    return 1
}

# expect_bytes DEV OFFSET FILE: DEV holds FILE's bytes at OFFSET.
expect_bytes() {
    size=$(wc -c <"$3")
    region "$1" "$2" "$size" >"$3.read"
    same "$3" "$3.read" >cmp.out 2>&1 || fail "$1 at $2: bytes differ from $3 ($(cat cmp.out))"
}

# expect_erased DEV OFFSET LENGTH: all 0xFF.
expect_erased() {
    ff_file ff.want "$3"
    region "$1" "$2" "$3" >ff.read
    same ff.want ff.read >cmp.out 2>&1 || fail "$1 at $2 (+$3): not erased ($(cat cmp.out))"
}

# fill_blocks DEV OFFSET LENGTH: writes data that is certainly not erased
# (no 0xFF byte; one random 64 KiB pattern repeated) to the page-aligned
# region; the written bytes are left in fill.bin.
fill_blocks() {
    head -c 65536 /dev/urandom | tr '\377' '\125' >fill.unit
    repeat_to fill.unit "$3" fill.bin
    if simulated "$1"; then
        # Flash semantics: erased first, since writes only clear bits.
        env -u UPDATE_DEVICE_ROOT "$DRIVERS/flash_probe_driver" "$1" rw "erase:$2:$3" >fill.out 2>&1 &&
            "$SIMFLASH_MK" --program "$1" fill.bin --offset "$2" ||
            fail "writing the fill pattern to $1 failed ($(cat fill.out))"
        return
    fi
    bs=$NAND_PAGE
    [ $(($2 % 65536)) -eq 0 ] && [ $(($3 % 65536)) -eq 0 ] && bs=65536
    dd if=fill.bin of="$1" bs=$bs seek=$(($2 / bs)) conv=notrunc 2>/dev/null ||
        fail "writing the fill pattern to $1 failed"
}

# recorder_create DIR: a simulated recorder of board 0 under the device root
# DIR for a run of the product binary on the kernel's flash: its system
# texts (version B1216P04 / NVR-OLD, board HDX-N900-16:A1-Q), the tool
# stand-ins of sim/stand-ins and the compiled ones of the build (sim/root),
# and the kernel's /proc/mtd. Link the devices with recorder_dev.
recorder_create() {
    for d in tmp var/log var/run var/runtime/log var/devcap var/sim/status proc/rmc dev bin sbin \
        usr/bin usr/sbin mnt/usb; do
        mkdir -p "$1/$d"
    done
    chmod 1777 "$1/tmp"
    printf 'PUB:B1216P04\nINN:NVR-OLD\nBUILD:2026-01-02 03:04:05\n' >"$1/.version"
    echo HDX-N900-16:A1-Q >"$1/proc/board_type"
    echo V158 >"$1/proc/uboot_rev"
    echo "console=ttyAMA0,115200 root=/dev/mtdblock5 rootfstype=jffs2" >"$1/proc/cmdline"
    : >"$1/proc/nvram"
    : >"$1/proc/rmc/test"
    : >"$1/var/log/devsim.journal"
    cp /proc/mtd "$1/proc/mtd"
    (cd /vm/stand-ins && find . -type f) | while read -r f; do
        mkdir -p "$(dirname "$1/$f")"
        cp "/vm/stand-ins/$f" "$1/$f"
    done
    if [ -d "$BUILD/sim/root" ]; then
        (cd "$BUILD/sim/root" && find . -type f) | while read -r f; do
            mkdir -p "$(dirname "$1/$f")"
            cp "$BUILD/sim/root/$f" "$1/$f"
        done
    fi
}

# recorder_dev DIR RECORDER_DEVICE KERNEL_DEVICE: the recorder's device is
# the kernel's.
recorder_dev() { ln -sf "$3" "$1$2"; }

# recorder_run DIR CMD...: CMD as a process of the recorder DIR (its device
# root, its tools first on PATH).
recorder_run() {
    r=$1
    shift
    env UPDATE_DEVICE_ROOT="$r" PATH="$r/bin:$r/sbin:$r/usr/bin:$r/usr/sbin:$PATH" "$@"
}

# elf_machine FILE: the processor an ELF program is built for.
elf_machine() {
    case "$(od -An -tx1 -j18 -N1 "$1" | tr -d ' ')" in
        28) echo ARM ;;
        3e) echo x86-64 ;;
        b7) echo AArch64 ;;
        *) echo unknown ;;
    esac
}

