# A whole package update on the kernel's own NAND (nandsim laid out as board
# 0): `update -local DIR all -w` on a recorder whose /dev/mtd4, /dev/mtd5 and
# /dev/mtd6 are the kernel's kernel, program and web content partitions
# (kernel partitions 4, 5 and 7; kernel partition 6 is a gap of the layout).
# The package carries this build's updater, so the first stage hands over
# to it and the second stage writes: each partition erased by the updater's
# flash_eraseall, then written by the board's NAND writer. Every partition is
# read back whole; a factory bad block inside the program partition (block
# 150, its seventh) is stepped over by both.
[ -x "$MKPKG" ] || vm_skip "no mkpkg in this build"
nandsim_load badblocks=150
REC=/tmp/rec
recorder_create "$REC"
recorder_dev "$REC" /dev/mtd4 "$NAND4"
recorder_dev "$REC" /dev/mtd5 "$NAND5"
recorder_dev "$REC" /dev/mtd6 "$NAND7"

# Old contents everywhere, so that a missing erase shows in the bytes.
fill_blocks "$NAND4" 0 $((64 * NAND_BLOCK))
fill_blocks "$NAND5" 0 $((64 * NAND_BLOCK))
fill_blocks "$NAND7" 0 $((40 * NAND_BLOCK))
rand_file kernel.img $((3 << 20))
rand_file program.img $((24 << 20))
rand_file web.img $((1 << 20))
run mkpkg "$MKPKG" build -o "$REC/mnt/usb/Program.bin" --inner NVR-NEW-INNER --pub B1216P05 \
    --board HDX-N900-16:A1-Q --member 3=kernel.img --member 4=program.img --member 5=web.img \
    --member 8="$UPDATE"
expect_rc mkpkg 0
cp "$UPDATE" "$REC/usr/bin/update"

echo "updater built for $(elf_machine "$UPDATE"), guest $VM_ARCH"
[ "$VM_ARCH" = armhf ] && [ "$(elf_machine "$UPDATE")" != ARM ] && fail "not the ARM build's updater"
run update recorder_run "$REC" "$REC/usr/bin/update" -local "$REC/mnt/usb" all -w
expect_rc update 0
expect_has update out "Launch update cmd"
expect_has update out "update all success!"
same "$UPDATE" "$REC/tmp/busybox" || fail "the second stage is not this build's updater"
# Each partition: the updater copy's flash_eraseall, then the NAND writer.
for n in 4 5 6; do
    grep -qF "$REC/tmp/busybox flash_eraseall $REC/dev/mtd$n" "$REC/var/log/update.log" ||
        fail "no flash_eraseall of /dev/mtd$n in the log"
done
expect_has update out 'Skipping bad block at 0x000c0000'
tab=$(printf '\t')
writes=$(grep -c "^/usr/sbin/nandwrite$tab-p$tab/dev/mtd[456]$tab" "$REC/var/log/devsim.journal")
[ "$writes" = 3 ] || fail "$writes NAND writer runs, expected 3"

# The partitions, read back.
expect_bytes "$NAND4" 0 kernel.img
expect_erased "$NAND4" $((3 << 20)) $((NAND_BLOCK))
dd if=program.img of=program.head bs=$NAND_BLOCK count=6 2>/dev/null
dd if=program.img of=program.tail bs=$NAND_BLOCK skip=6 2>/dev/null
expect_bytes "$NAND5" 0 program.head
expect_bytes "$NAND5" $((7 * NAND_BLOCK)) program.tail
expect_erased "$NAND5" $((7 * NAND_BLOCK + (24 << 20) - 6 * NAND_BLOCK)) $((NAND_BLOCK))
expect_bytes "$NAND7" 0 web.img
expect_erased "$NAND7" $((1 << 20)) $((NAND_BLOCK))
