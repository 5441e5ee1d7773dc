# The updater's NOR writes on the real MTD stack (board 4, NOR), with
# RAM-backed flash as the whole chip /dev/mtd0 (64 KiB blocks). The package
# update copies a member with the updater copy's flashcp straight from the
# package into the chip at the member's flash offset; single-image mode uses
# the system tool box's flashcp on the target device itself.
WRITER=$DRIVERS/flash_writer_driver
[ -x "$WRITER" ] || vm_skip "no flash_writer_driver in this build"
mtdram_load
[ "$MTDRAM" = /dev/mtd0 ] || { fail "mtdram is $MTDRAM, not /dev/mtd0"; vm_finish; }
BLK=65536

cp "$UPDATE" /tmp/busybox
fill_blocks /dev/mtd0 0 $((8 << 20))
cp fill.bin old.bin
rand_file pkg.bin $((4096 + 300000))
run nor "$WRITER" 4 write /dev/mtd4 /tmp/sc/pkg.bin 1 4096 300000 $((0x100000))
expect_rc nor 0
expect_has nor out '/tmp/busybox flashcp -g 4096 -l 300000 -o 1048576 /tmp/sc/pkg.bin /dev/mtd0'
expect_has nor out 'result=0'
dd if=pkg.bin of=member.bin bs=4096 skip=1 2>/dev/null
expect_bytes /dev/mtd0 $((0x100000)) member.bin
# Five blocks erased from the flash offset, the blocks around them kept.
expect_erased /dev/mtd0 $((0x100000 + 300000)) $((5 * BLK - 300000))
for blk in 15 21; do
    dd if=old.bin of=old$blk.bin bs=$BLK skip=$blk count=1 2>/dev/null
    expect_bytes /dev/mtd0 $((blk * BLK)) old$blk.bin
done

# Single-image mode: offset 0 of the named device.
rand_file img.bin 70000
run image "$WRITER" 4 image /dev/mtd0 /tmp/sc/img.bin 1 0 70000 0
expect_rc image 0
expect_has image out '/bin/busybox flashcp -g 0 -l 70000 -o 0 /tmp/sc/img.bin /dev/mtd0'
expect_has image out 'result=0'
expect_bytes /dev/mtd0 0 img.bin
expect_erased /dev/mtd0 70000 $((2 * BLK - 70000))
