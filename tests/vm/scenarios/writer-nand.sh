# The updater's flash writes on the real MTD stack, board 0 (NAND), through
# the writer driver: each erases the whole partition with a flash_eraseall
# applet and then runs the board's NAND writer on the erased partition. The
# guest's kernel command line names no root file system kind ("other root").
WRITER=$DRIVERS/flash_writer_driver
[ -x "$WRITER" ] || vm_skip "no flash_writer_driver in this build"
nandsim_load badblocks=3,7

# Single-image mode on the kernel partition: the system tool box's
# flash_eraseall, then nandwrite -p; the last page is padded with 0xFF.
fill_blocks "$NAND4" 0 $((64 * NAND_BLOCK))
rand_file k.img 300000
run image "$WRITER" 0 image /dev/mtd4 /tmp/sc/k.img 2 0 300000 0
expect_rc image 0
expect_has image out 'result=0'
expect_has image out '/bin/busybox flash_eraseall /dev/mtd4'
expect_has image out '/usr/sbin/nandwrite -p /dev/mtd4 -g 0 -l 300000 -m /tmp/sc/k.img'
expect_bytes "$NAND4" 0 k.img
expect_erased "$NAND4" 300000 $((64 * NAND_BLOCK - 300000))

# Package update on the program partition: the updater copy's
# flash_eraseall, then the member (at file offset 4096 of the package) is
# written with nandwrite -p.
cp "$UPDATE" /tmp/busybox
fill_blocks "$NAND5" 0 $((4 * NAND_BLOCK))
rand_file pkg.bin $((4096 + 400000))
run write "$WRITER" 0 write /dev/mtd5 /tmp/sc/pkg.bin 2 4096 400000 0
expect_rc write 0
expect_has write out 'result=0'
expect_has write out '/tmp/busybox flash_eraseall /dev/mtd5'
expect_has write out '/usr/sbin/nandwrite -p /dev/mtd5 -g 4096 -l 400000 -m /tmp/sc/pkg.bin'
dd if=pkg.bin of=member.bin bs=4096 skip=1 2>/dev/null
expect_bytes "$NAND5" 0 member.bin
expect_erased "$NAND5" 400000 $((4 * NAND_BLOCK - 400000))

# The configuration partition of a board with another root is only emptied
# at file level: the flash keeps its data.
fill_blocks "$NAND3" 0 "$NAND_BLOCK"
cp fill.bin cfg.bin
mkdir -p /var/runtime/log
echo x >/var/runtime/log/old
run cfg "$WRITER" 0 write /dev/mtd3 /tmp/sc/pkg.bin 2 0 4096 0
expect_rc cfg 0
expect_has cfg out 'result=0'
[ -z "$(ls -A /var/runtime)" ] || fail "cfg: /var/runtime not emptied"
expect_bytes "$NAND3" 0 cfg.bin

# Bad blocks under a write: flash_eraseall skips block 3 of the boot loader
# partition and the writer steps over it, so the image continues in block 4.
rand_file boot.img $((5 * NAND_BLOCK - 4096))
run badblk "$WRITER" 0 image /dev/mtd0 /tmp/sc/boot.img 2 0 $((5 * NAND_BLOCK - 4096)) 0
expect_rc badblk 0
expect_has badblk out 'Skipping bad block at 0x00060000'
expect_has badblk out 'result=0'
dd if=boot.img of=boot.head bs=$NAND_BLOCK count=3 2>/dev/null
dd if=boot.img of=boot.tail bs=$NAND_BLOCK skip=3 2>/dev/null
expect_bytes "$NAND0" 0 boot.head
expect_bytes "$NAND0" $((4 * NAND_BLOCK)) boot.tail
expect_erased "$NAND0" $((6 * NAND_BLOCK - 4096)) 4096
vm_unload_all

# An erase that the chip refuses: the write ends with the erase's status
# and the writer never runs.
nandsim_load weakblocks=80:0
run erasefail "$WRITER" 0 image /dev/mtd4 /tmp/sc/k.img 2 0 300000 0
expect_rc erasefail 0
expect_has erasefail out 'Erase flash failed.'
expect_has erasefail out 'result=1'
grep -q nandwrite erasefail.out && fail "erasefail: the writer ran after a failed erase"
