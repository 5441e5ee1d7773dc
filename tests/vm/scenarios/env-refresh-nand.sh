# The boot environment refresh on the kernel's MTD layer (nandsim). The
# recorder's /dev/mtd2 and /dev/mtd7 are links to two NAND partitions under
# a device root. Both CRC words are rewritten over the environment size and
# every other byte stays as it was, which on NAND holds only when each copy
# is erased before it is written again.
DRIVER=/opt/build/tests/system/env_refresh_driver
[ -x "$DRIVER" ] || vm_skip "no env_refresh_driver in the build"

# crc_le FILE: zlib-convention CRC-32 of FILE, least significant byte
# first (the first four bytes of gzip's trailer).
crc_le() { gzip -c <"$1" | tail -c 8 | head -c 4; }

# recorder N MAIN BACKUP: a device root whose /dev/mtd2 and /dev/mtd7 are
# MAIN and BACKUP; sets R.
recorder() {
    R=/tmp/sc/rec$1
    mkdir -p "$R/dev" "$R/var/log"
    ln -s "$2" "$R/dev/mtd2"
    ln -s "$3" "$R/dev/mtd7"
}

# refresh TAG PUB: the refresh for an image PubVersion on the recorder R.
refresh() {
    export UPDATE_DEVICE_ROOT="$R"
    run "$1" "$DRIVER" refresh "$2"
    unset UPDATE_DEVICE_ROOT
}

# expect_copy DEV OLD SIZE: DEV holds the bytes of OLD with the CRC word of
# its bytes 4 to SIZE - 1 in front.
expect_copy() {
    tail -c +5 "$2" | head -c $(($3 - 4)) >copy.data
    crc_le copy.data >copy.crc
    expect_bytes "$1" 0 copy.crc
    tail -c +5 "$2" >copy.rest
    expect_bytes "$1" 4 copy.rest
}

SMALL=$((0x20000))
LARGE=$((0x80000))
BACKUP=$((0xc0000))

# 128 KiB environment: main copy on the 512 KiB environment partition,
# backup on the 768 KiB partition after it; both hold old data.
nandsim_load
fill_blocks "$NAND1" 0 $LARGE
cp fill.bin env.old
fill_blocks "$NAND2" 0 $BACKUP
cp fill.bin bak.old
recorder 1 "$NAND1" "$NAND2"
refresh small B1222P15
expect_rc small 0
expect_exact small out 'result=0\n'
expect_copy "$NAND1" env.old $SMALL
expect_copy "$NAND2" bak.old $SMALL
vm_unload_all

# 512 KiB environment over the whole environment partition.
nandsim_load
fill_blocks "$NAND1" 0 $LARGE
cp fill.bin env.old
fill_blocks "$NAND2" 0 $BACKUP
cp fill.bin bak.old
recorder 2 "$NAND1" "$NAND2"
refresh large B1221P20
expect_rc large 0
expect_copy "$NAND1" env.old $LARGE
expect_copy "$NAND2" bak.old $LARGE
vm_unload_all

# A factory bad block at the start of the backup (chip block 10): its erase
# fails with the erase record in the message.
nandsim_load badblocks=10
fill_blocks "$NAND1" 0 $LARGE
recorder 3 "$NAND1" "$NAND2"
refresh bad B1222P15
expect_rc bad 1
expect_has bad out 'BakEnv Failed to erase flash stFhEraseInfo (0x0, 0x20000), lRet=-1'
expect_has bad out 'result=-1'
