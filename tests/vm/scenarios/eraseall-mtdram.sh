# flash_eraseall on RAM-backed flash (8 MiB, 64 KiB blocks): its driver
# answers the bad-block query with 0, so no block is skipped and all 128
# blocks are erased.
nor_load
fill_blocks "$MTDRAM" 0 $((8 << 20))
run ram "$UPDATE" flash_eraseall "$MTDRAM"
expect_rc ram 0
expect_exact ram err ''
expect_tail ram.out '\rErasing 64 Kibyte @ 7f0000 - 99%% complete.\rErasing 64 Kibyte @ 800000 - 100%% complete.\n'
[ "$(tr -cd '\r' <ram.out | wc -c)" -eq 129 ] || fail "ram: not 129 progress lines"
grep -q Skipping ram.out && fail "ram: a block was skipped"
expect_erased "$MTDRAM" 0 $((8 << 20))
