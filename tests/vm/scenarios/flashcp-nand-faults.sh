# Faults of the simulated chip under flashcp. The third 8 KiB chunk of the
# kernel partition (block 80) starts at page 80 * 64 + 8 = 5128.

# A page that fails to program: write error with the offset in the region.
nandsim_load weakpages=5128:0
rand_file a.bin 40960
run weak "$UPDATE" flashcp a.bin "$NAND4"
expect_rc weak 1
expect_exact weak err 'update: write error at 0x4000 on %s, write returned -1 (error Input/output error)\n' "$NAND4"
expect_has weak out "$(printf '\rWriting kb: 16/40 (40%%) ')"
grep -q Verifying weak.out && fail "weak: verification ran after a failed write"
vm_unload_all

# A page that reads back wrong data although the read succeeds: only the
# verification pass finds it.
nandsim_load gravepages=5128:0
run grave "$UPDATE" flashcp a.bin "$NAND4"
expect_rc grave 1
expect_exact grave err 'update: verification mismatch at 0x4000\n'
expect_has grave out "$(printf '\rWriting kb: 32/40 (80%%) \n')"
vm_unload_all

# A block that stops erasing after one good erase.
nandsim_load weakblocks=80:1
run erase1 "$UPDATE" flashcp a.bin "$NAND4"
expect_rc erase1 0
run erase2 "$UPDATE" flashcp a.bin "$NAND4"
expect_rc erase2 1
expect_exact erase2 err 'update: erase error at 0x0 on %s (error Input/output error)\n' "$NAND4"
