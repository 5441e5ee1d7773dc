# flashcp onto RAM-backed flash with 64 KiB blocks: the blocks under the
# region are erased (bytes after the region in its last block read 0xFF),
# the region is written and verified, the blocks beyond stay untouched.
nor_load
BLK=65536

# 20000 bytes: one block, writes of 8192, 8192 and 3616 bytes.
fill_blocks "$MTDRAM" 0 $((2 * BLK))
cp fill.bin old.bin
rand_file a.bin 20000
run a "$UPDATE" flashcp a.bin "$MTDRAM"
expect_rc a 0
e='\rErasing block: 1/1 (100%%) \n'
e=$e'\rWriting kb: 0/19 (0%%) \rWriting kb: 8/19 (42%%) \rWriting kb: 16/19 (84%%) \n'
e=$e'\rVerifying kb: 0/19 (0%%) \rVerifying kb: 8/19 (42%%) \rVerifying kb: 16/19 (84%%) \n'
expect_exact a out "$e"
expect_exact a err ''
expect_bytes "$MTDRAM" 0 a.bin
expect_erased "$MTDRAM" 20000 $((BLK - 20000))
dd if=old.bin of=old1.bin bs=$BLK skip=1 count=1 2>/dev/null
expect_bytes "$MTDRAM" $BLK old1.bin

# File offset in hex, flash offset in octal, a length one byte over a block:
# two blocks from 0x10000 erased, file bytes 4096.. land at 0x10000.
fill_blocks "$MTDRAM" 0 $((4 * BLK))
cp fill.bin old.bin
rand_file b.bin 70000
run b "$UPDATE" flashcp -g 0x1000 -l 65537 -o 0200000 b.bin "$MTDRAM"
expect_rc b 0
expect_has b out "$(printf '\rErasing block: 1/2 (50%%) \rErasing block: 2/2 (100%%) \n')"
expect_has b out "$(printf '\rVerifying kb: 56/64 (87%%) \rVerifying kb: 64/64 (100%%) ')"
dd if=b.bin of=b.want bs=4096 skip=1 2>/dev/null
head -c 65537 b.want >b.region
expect_bytes "$MTDRAM" $BLK b.region
expect_erased "$MTDRAM" $((BLK + 65537)) $((BLK - 1))
for blk in 0 3; do
    dd if=old.bin of=old$blk.bin bs=$BLK skip=$blk count=1 2>/dev/null
    expect_bytes "$MTDRAM" $((blk * BLK)) old$blk.bin
done

# An empty file: nothing erased or written, only the two line ends.
: >empty.bin
run e "$UPDATE" flashcp -l 0 empty.bin "$MTDRAM"
expect_rc e 0
expect_exact e out '\n\n\n'
