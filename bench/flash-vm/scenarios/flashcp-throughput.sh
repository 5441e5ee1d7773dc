# flashcp of 64 MiB onto the simulated NAND program partition, against a
# plain erase, write and read-back of the same bytes with dd, three rounds.
# Prints "BENCH <what> <round> <seconds>" lines.
nandsim_load
SIZE=$((64 << 20))
rand_file img.bin "$SIZE"
now() { cut -d' ' -f1 /proc/uptime; }
lap() { awk "BEGIN { printf \"%.2f\", $(now) - $1 }"; }
for round in 1 2 3; do
    t=$(now)
    "$UPDATE" flashcp img.bin "$NAND5" >fc.out 2>fc.err || fail "flashcp: $(cat fc.err)"
    echo "BENCH flashcp $round $(lap "$t")"

    t=$(now)
    "$UPDATE" flash_eraseall "$NAND5" >/dev/null 2>era.err || fail "flash_eraseall: $(cat era.err)"
    echo "BENCH erase-partition $round $(lap "$t")"
    t=$(now)
    dd if=img.bin of="$NAND5" bs=8192 2>/dev/null || fail "dd write failed"
    echo "BENCH dd-write $round $(lap "$t")"
    t=$(now)
    dd if="$NAND5" of=back.bin bs=8192 count=$((SIZE / 8192)) 2>/dev/null || fail "dd read failed"
    echo "BENCH dd-read $round $(lap "$t")"
    t=$(now)
    same img.bin back.bin >/dev/null || fail "read-back differs"
    echo "BENCH compare $round $(lap "$t")"
    rm -f back.bin
done
