# flashcp onto simulated NAND (2 KiB pages, 128 KiB blocks). The region is
# erased first, so a block full of old data takes the new bytes (NAND can
# only clear bits: without the erase the read-back would differ).
nandsim_load badblocks=3,7

# 20480 bytes (ten pages) over old data in the kernel partition.
fill_blocks "$NAND4" 0 $((2 * NAND_BLOCK))
cp fill.bin old.bin
rand_file a.bin 20480
run a "$UPDATE" flashcp a.bin "$NAND4"
expect_rc a 0
e='\rErasing block: 1/1 (100%%) \n'
e=$e'\rWriting kb: 0/20 (0%%) \rWriting kb: 8/20 (40%%) \rWriting kb: 16/20 (80%%) \n'
e=$e'\rVerifying kb: 0/20 (0%%) \rVerifying kb: 8/20 (40%%) \rVerifying kb: 16/20 (80%%) \n'
expect_exact a out "$e"
expect_exact a err ''
expect_bytes "$NAND4" 0 a.bin
expect_erased "$NAND4" 20480 $((NAND_BLOCK - 20480))
dd if=old.bin of=old1.bin bs=$NAND_BLOCK skip=1 count=1 2>/dev/null
expect_bytes "$NAND4" $NAND_BLOCK old1.bin

# Into the program partition at a block offset, 300 KiB from a file offset.
rand_file b.bin $((400 << 10))
run b "$UPDATE" flashcp -g 0x19000 -l 0x4b000 -o 0x40000 b.bin "$NAND5"
expect_rc b 0
expect_has b out "$(printf '\rErasing block: 1/3 (33%%) \rErasing block: 2/3 (66%%) \rErasing block: 3/3 (100%%) \n')"
dd if=b.bin of=b.region bs=4096 skip=25 count=75 2>/dev/null
expect_bytes "$NAND5" 0x40000 b.region

# The chip takes whole pages only: 20000 bytes end in a partial page, which
# the kernel refuses; the offset reported is the one inside the region.
rand_file c.bin 20000
run c "$UPDATE" flashcp c.bin "$NAND4"
expect_rc c 1
expect_exact c err 'update: write error at 0x4000 on %s, write returned -1 (error Invalid argument)\n' "$NAND4"

# Erase of a factory bad block (block 3) fails; flashcp does not skip.
run bad "$UPDATE" flashcp -o 0x60000 a.bin "$NAND0"
expect_rc bad 1
expect_exact bad err 'update: erase error at 0x60000 on %s (error Input/output error)\n' "$NAND0"

# A flash offset off the block grid reaches the MTD layer unchanged.
run odd "$UPDATE" flashcp -o 0x800 a.bin "$NAND4"
expect_rc odd 1
expect_exact odd err 'update: erase error at 0x800 on %s (error Invalid argument)\n' "$NAND4"

# A region past the end of the source file: short read, before any erase.
run short "$UPDATE" flashcp -g 0x1000 -l 20480 a.bin "$NAND4"
expect_rc short 1
expect_exact short err 'update: short read\n'

# Not an MTD device.
run file "$UPDATE" flashcp a.bin old.bin
expect_rc file 1
expect_exact file err 'update: old.bin is not a MTD flash device\n'
