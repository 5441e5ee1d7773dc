# flash_eraseall on simulated NAND with factory bad blocks 3 and 7 (block 3
# of the boot loader partition, block 1 of the environment partition): the
# bad block is reported with its offset and left alone, every good block
# is erased, exit status 0. An erase that the chip refuses ends with 1.
nandsim_load badblocks=3,7 weakblocks=80:0

fill_good() { # DEV BLOCK...
    dev=$1
    shift
    for b in "$@"; do fill_blocks "$dev" $((b * NAND_BLOCK)) "$NAND_BLOCK"; done
}

# Table: device, its good blocks, the exact progress output.
fill_good "$NAND0" 0 1 2 4 5
run mtd0 "$UPDATE" flash_eraseall "$NAND0"
expect_rc mtd0 0
e='\rErasing 128 Kibyte @ 0 -  0%% complete.\rErasing 128 Kibyte @ 20000 - 16%% complete.'
e=$e'\rErasing 128 Kibyte @ 40000 - 33%% complete.update: \nSkipping bad block at 0x00060000\n'
e=$e'\rErasing 128 Kibyte @ 80000 - 66%% complete.\rErasing 128 Kibyte @ a0000 - 83%% complete.'
e=$e'\rErasing 128 Kibyte @ c0000 - 100%% complete.\n'
expect_exact mtd0 out "$e"
expect_exact mtd0 err ''
for b in 0 1 2 4 5; do expect_erased "$NAND0" $((b * NAND_BLOCK)) "$NAND_BLOCK"; done

fill_good "$NAND1" 0 2 3
run mtd1 "$UPDATE" flash_eraseall "$NAND1"
expect_rc mtd1 0
e='\rErasing 128 Kibyte @ 0 -  0%% complete.update: \nSkipping bad block at 0x00020000\n'
e=$e'\rErasing 128 Kibyte @ 40000 - 50%% complete.\rErasing 128 Kibyte @ 60000 - 75%% complete.'
e=$e'\rErasing 128 Kibyte @ 80000 - 100%% complete.\n'
expect_exact mtd1 out "$e"
for b in 0 2 3; do expect_erased "$NAND1" $((b * NAND_BLOCK)) "$NAND_BLOCK"; done

# A partition without bad blocks: all 64 blocks erased.
fill_blocks "$NAND3" 0 $((64 * NAND_BLOCK))
run mtd3 "$UPDATE" flash_eraseall "$NAND3"
expect_rc mtd3 0
expect_tail mtd3.out '\rErasing 128 Kibyte @ 7e0000 - 98%% complete.\rErasing 128 Kibyte @ 800000 - 100%% complete.\n'
[ "$(tr -cd '\r' <mtd3.out | wc -c)" -eq 65 ] || fail "mtd3: not 65 progress lines"
[ "$(grep -c Skipping mtd3.out)" -eq 0 ] || fail "mtd3: a block was skipped"
expect_erased "$NAND3" 0 $((64 * NAND_BLOCK))

# Block 80 (the first of the kernel partition) fails every erase.
run weak "$UPDATE" flash_eraseall "$NAND4"
expect_rc weak 1
expect_exact weak err 'update: ioctl 0x40084d02 failed (error Input/output error)\n'

# Not an MTD device.
echo data >plain.bin
run file "$UPDATE" flash_eraseall plain.bin
expect_rc file 1
expect_exact file err 'update: plain.bin: not a char device\n'
run null "$UPDATE" flash_eraseall /dev/null
expect_rc null 1
expect_exact null err 'update: ioctl 0x80204d01 failed (error Inappropriate ioctl for device)\n'
