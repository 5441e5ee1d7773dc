# The simulated chip comes up with the board-0 partition map, and the
# product binary starts in the guest: its flash applets refuse a device
# that is not an MTD device.
nandsim_load
cat /proc/mtd
check_part() {
    [ "$(mtd_sys "$1" size)" -eq $(($2)) ] || fail "$1: size $(mtd_sys "$1" size), expected $(($2))"
    [ "$(mtd_sys "$1" offset)" -eq $(($3)) ] || fail "$1: offset $(mtd_sys "$1" offset), expected $(($3))"
    [ "$(mtd_sys "$1" erasesize)" -eq $NAND_BLOCK ] || fail "$1: erase size $(mtd_sys "$1" erasesize)"
    [ "$(mtd_sys "$1" type)" = nand ] || fail "$1: type $(mtd_sys "$1" type)"
}
check_part "$NAND0" 0xc0000 0x0
check_part "$NAND1" 0x80000 0xc0000
check_part "$NAND3" 0x800000 0x200000
check_part "$NAND4" 0x800000 0xa00000
check_part "$NAND5" 0x6880000 0x1200000
check_part "$NAND7" 0x500000 0x7b00000
[ "$(mtd_sys "$NAND0" bad_blocks)" -eq 0 ] || fail "bad blocks without badblocks="

echo data >plain.bin
run cp "$UPDATE" flashcp plain.bin plain.bin
expect_rc cp 1
expect_exact cp err 'update: %s is not a MTD flash device\n' plain.bin
