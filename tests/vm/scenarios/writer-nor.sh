# The updater's NOR writes (board 4, NOR) with the whole chip as the
# recorder's /dev/mtd0 (64 KiB blocks): RAM-backed flash on the kernel's MTD
# layer where the kernel has it, else the build's simulated NOR flash (see
# nor_load). The package update copies a member with the updater copy's
# flashcp straight from the package into the chip at the member's flash
# offset; single-image mode uses the system tool box's flashcp on the target
# device itself.
WRITER=$DRIVERS/flash_writer_driver
[ -x "$WRITER" ] || vm_skip "no flash_writer_driver in this build"
nor_load
R=$NOR_ROOT
# place FILE: FILE (in /tmp/sc) where the recorder sees /tmp/sc/FILE.
place() { [ -z "$R" ] || { mkdir -p "$R/tmp/sc" && cp "$1" "$R/tmp/sc/$1"; }; }
if [ -n "$R" ]; then
    # The recorder's paths (/tmp too) under the device root, its tools as
    # stand-ins.
    recorder_create "$R"
    export UPDATE_DEVICE_ROOT=$R
else
    [ "$MTDRAM" = /dev/mtd0 ] || { fail "mtdram is $MTDRAM, not /dev/mtd0"; vm_finish; }
fi
CHIP=$R/dev/mtd0
BLK=65536

cp "$UPDATE" "$R/tmp/busybox"
fill_blocks "$CHIP" 0 $((8 << 20))
cp fill.bin old.bin
rand_file pkg.bin $((4096 + 300000))
place pkg.bin
run nor "$WRITER" 4 write /dev/mtd4 /tmp/sc/pkg.bin 1 4096 300000 $((0x100000))
expect_rc nor 0
expect_has nor out "$R/tmp/busybox flashcp -g 4096 -l 300000 -o 1048576 $R/tmp/sc/pkg.bin $CHIP"
expect_has nor out 'result=0'
dd if=pkg.bin of=member.bin bs=4096 skip=1 2>/dev/null
expect_bytes "$CHIP" $((0x100000)) member.bin
# Five blocks erased from the flash offset, the blocks around them kept.
expect_erased "$CHIP" $((0x100000 + 300000)) $((5 * BLK - 300000))
for blk in 15 21; do
    dd if=old.bin of=old$blk.bin bs=$BLK skip=$blk count=1 2>/dev/null
    expect_bytes "$CHIP" $((blk * BLK)) old$blk.bin
done

# Single-image mode: offset 0 of the named device.
rand_file img.bin 70000
place img.bin
run image "$WRITER" 4 image /dev/mtd0 /tmp/sc/img.bin 1 0 70000 0
expect_rc image 0
expect_has image out "$R/bin/busybox flashcp -g 0 -l 70000 -o 0 $R/tmp/sc/img.bin $CHIP"
expect_has image out 'result=0'
expect_bytes "$CHIP" 0 img.bin
expect_erased "$CHIP" 70000 $((2 * BLK - 70000))
