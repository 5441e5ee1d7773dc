// boardinfo: what a board is, from the updater's own compiled tables.
//
//   boardinfo KEY      the board as JSON (the simulated recorder lays itself
//                      out from it): flash kind, accepted types, the slots and
//                      the devices of the board with their partitions
//   boardinfo --table  the nine boards as a Markdown table
//
// Device numbering. The tables give each image slot a device text and each
// partition role an entry of the map; the kernel numbers a board's MTD
// partitions in the order of its partition list, and the maps are kept in
// that order. So, on an MTD board:
//   - /dev/mtd0 is the whole chip (map role 0);
//   - a slot that an operation writes (boot loader, configuration, kernel,
//     application, web content, slave images, TV configuration) fixes its
//     /dev/mtdN to the partition of its role: board 6 lists its TV
//     configuration as mtd9, ahead of its second environment;
//   - every other partition of the map with Flag 1 takes the lowest number
//     still free, in role order. Flag 0 marks areas inside other partitions
//     (the boot logos of most maps: 20 KiB at 0x41000 inside a 64 KiB env
//     block on map 4), which are no devices of their own.
// A slot whose role has no partition in the map gets no device: board 4's
// web content (/dev/mtd7) and the unread slot 7 there (/dev/mtd8).
//
// A board whose chip entry has size 0 (board 5, "ssd_or_emmc") keeps its
// images on a disk. Its partitions are block devices /dev/sda1, /dev/sda2,
// ... in disk order (ascending offset) of the Flag-1 entries; the Flag-0
// areas are the block devices the profile names after them
// (/dev/bootlogo_zh for "bootlogo_zh.gz"), and /dev/parttable is the disk's
// head before its first partition. The package update of a NOR profile
// copies every member into /dev/mtd0 at its FlashOffset, so /dev/mtd0 is the
// whole disk seen as an MTD device; its size is where the last partition
// ends.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "flash/board_profile.h"

namespace {

struct Device {
    std::string Path;
    int Role;  // partition-map role, -1 for the disk head
    std::string Name;
    std::uint64_t Offset;
    std::uint64_t Size;
    std::uint32_t EraseSize;
    bool Block;   // a block device (no erase), else an MTD device
    bool Window;  // its bytes are the chip's (mtd0) from Offset on
};

struct Board {
    std::uint32_t Key;
    const BoardProfile* Profile;
    bool Disk;
    std::vector<Device> Devices;
    std::vector<int> MissingSlots;  // slots whose device has no partition
};

bool IsMtdText(const char* device, int* number) {
    if (device == nullptr || std::strncmp(device, "/dev/mtd", 8) != 0) {
        return false;
    }
    char* end = nullptr;
    long n = std::strtol(device + 8, &end, 10);
    if (end == device + 8 || *end != '\0' || n < 0) {
        return false;
    }
    *number = static_cast<int>(n);
    return true;
}

const PartitionEntry& Entry(const BoardProfile* p, int role) {
    return p->Partitions->Entries[role];
}

std::string Name(const PartitionEntry& e) {
    return std::string(e.Name, strnlen(e.Name, sizeof e.Name));
}

Device FromEntry(const BoardProfile* p, int role, std::string path, bool block, bool window) {
    const PartitionEntry& e = Entry(p, role);
    return {std::move(path), role, Name(e), e.Offset, e.Size, e.EraseSize, block, window};
}

void LayOutMtd(Board* b) {
    const BoardProfile* p = b->Profile;
    const bool nor = p->FlashKind == FLASH_KIND_NOR;
    std::vector<int> roleOf;  // by mtd number; -1 free
    auto claim = [&](int number, int role) {
        if (static_cast<int>(roleOf.size()) <= number) {
            roleOf.resize(static_cast<std::size_t>(number) + 1, -1);
        }
        roleOf[static_cast<std::size_t>(number)] = role;
    };
    claim(0, PART_CHIP);
    std::vector<bool> placed(kPartitionCount, false);
    placed[PART_CHIP] = true;
    for (int slot = 0; slot < kSlotCount; ++slot) {
        int role = UPDATE_SlotPartition(slot);
        int number = 0;
        if (role < 0 || !IsMtdText(p->FlashLayout[slot].Device, &number)) {
            continue;
        }
        if (Entry(p, role).Size == 0) {
            b->MissingSlots.push_back(slot);
            continue;
        }
        claim(number, role);
        placed[static_cast<std::size_t>(role)] = true;
    }
    for (int role = 1; role < kPartitionCount; ++role) {
        const PartitionEntry& e = Entry(p, role);
        if (placed[static_cast<std::size_t>(role)] || e.Size == 0 || e.Flag != 1) {
            continue;
        }
        std::size_t number = 1;
        while (number < roleOf.size() && roleOf[number] != -1) {
            ++number;
        }
        claim(static_cast<int>(number), role);
    }
    for (std::size_t n = 0; n < roleOf.size(); ++n) {
        if (roleOf[n] >= 0) {
            b->Devices.push_back(
                FromEntry(p, roleOf[n], "/dev/mtd" + std::to_string(n), false, nor && n != 0));
        }
    }
}

void LayOutDisk(Board* b) {
    const BoardProfile* p = b->Profile;
    std::vector<int> parts;
    std::uint64_t end = 0;
    std::uint64_t first = UINT64_MAX;
    for (int role = 1; role < kPartitionCount; ++role) {
        const PartitionEntry& e = Entry(p, role);
        if (e.Size == 0) {
            continue;
        }
        end = std::max<std::uint64_t>(end, std::uint64_t{e.Offset} + e.Size);
        first = std::min<std::uint64_t>(first, e.Offset);
        if (e.Flag == 1) {
            parts.push_back(role);
        }
    }
    const PartitionEntry& chip = Entry(p, PART_CHIP);
    b->Devices.push_back(
        {"/dev/mtd0", PART_CHIP, Name(chip), 0, end, chip.EraseSize, false, false});
    for (std::size_t i = 0; i < parts.size(); ++i) {
        for (std::size_t j = i + 1; j < parts.size(); ++j) {
            if (Entry(p, parts[j]).Offset < Entry(p, parts[i]).Offset) {
                std::swap(parts[i], parts[j]);
            }
        }
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        b->Devices.push_back(
            FromEntry(p, parts[i], "/dev/sda" + std::to_string(i + 1), true, true));
    }
    if (first != UINT64_MAX && first > 0) {
        b->Devices.push_back(
            {"/dev/parttable", -1, "parttable", 0, first, chip.EraseSize, true, true});
    }
    // The areas the profile names after their map entries.
    for (int role = 1; role < kPartitionCount; ++role) {
        const PartitionEntry& e = Entry(p, role);
        if (e.Size == 0 || e.Flag != 0) {
            continue;
        }
        std::string name = Name(e);
        std::string stem = name.substr(0, name.find('.'));
        std::string path = "/dev/" + stem;
        for (const ImageSlot& s : p->FlashLayout) {
            if (s.Device != nullptr && path == s.Device) {
                b->Devices.push_back(FromEntry(p, role, path, true, true));
                break;
            }
        }
    }
}

int Load(std::uint32_t key, Board* b) {
    const BoardProfile* p = nullptr;
    if (UPDATE_SelectBoardKey(key, &p) != 0) {
        return -1;
    }
    b->Key = key;
    b->Profile = p;
    b->Disk = Entry(p, PART_CHIP).Size == 0;
    if (b->Disk) {
        LayOutDisk(b);
    } else {
        LayOutMtd(b);
    }
    return 0;
}

const char* KindText(const Board& b) {
    if (b.Disk) {
        return "disk";
    }
    return b.Profile->FlashKind == FLASH_KIND_NOR ? "nor" : "nand";
}

void PrintJson(const Board& b) {
    const BoardProfile* p = b.Profile;
    std::printf("{\"key\": %u, \"kind\": \"%s\", \"flash_kind\": %u, \"supported\": %u,\n", b.Key,
                KindText(b), p->FlashKind, p->SupportedTypes);
    std::printf(" \"slots\": [");
    bool firstSlot = true;
    for (int slot = 0; slot < kSlotCount; ++slot) {
        const ImageSlot& s = p->FlashLayout[slot];
        if (s.Device == nullptr) {
            continue;
        }
        std::printf("%s\n  {\"slot\": %d, \"member\": %u, \"device\": \"%s\", \"partition\": %d}",
                    firstSlot ? "" : ",", slot, s.MemberIndex, s.Device,
                    UPDATE_SlotPartition(slot));
        firstSlot = false;
    }
    std::printf("],\n \"missing_slots\": [");
    for (std::size_t i = 0; i < b.MissingSlots.size(); ++i) {
        std::printf("%s%d", i == 0 ? "" : ", ", b.MissingSlots[i]);
    }
    std::printf("],\n \"partitions\": [");
    for (int role = 0; role < kPartitionCount; ++role) {
        const PartitionEntry& e = Entry(p, role);
        std::printf(
            "%s\n  {\"role\": %d, \"name\": \"%s\", \"offset\": %u, \"size\": %u, "
            "\"erasesize\": %u, \"flag\": %u}",
            role == 0 ? "" : ",", role, Name(e).c_str(), e.Offset, e.Size, e.EraseSize, e.Flag);
    }
    std::printf("],\n \"devices\": [");
    for (std::size_t i = 0; i < b.Devices.size(); ++i) {
        const Device& d = b.Devices[i];
        std::printf(
            "%s\n  {\"path\": \"%s\", \"role\": %d, \"name\": \"%s\", \"offset\": %llu, "
            "\"size\": %llu, \"erasesize\": %u, \"type\": \"%s\", \"window\": %s}",
            i == 0 ? "" : ",", d.Path.c_str(), d.Role, d.Name.c_str(),
            static_cast<unsigned long long>(d.Offset), static_cast<unsigned long long>(d.Size),
            d.EraseSize, d.Block ? "block" : "mtd", d.Window ? "true" : "false");
    }
    std::printf("]}\n");
}

std::string Mib(std::uint64_t bytes) {
    char text[32];
    if (bytes % (1024 * 1024) == 0) {
        std::snprintf(text, sizeof text, "%llu MiB",
                      static_cast<unsigned long long>(bytes / (1024 * 1024)));
    } else {
        std::snprintf(text, sizeof text, "%llu KiB", static_cast<unsigned long long>(bytes / 1024));
    }
    return text;
}

void PrintTable() {
    static const struct {
        int Slot;
        const char* Word;
    } kWrites[] = {
        {SLOT_UBOOT, "u-boot"},
        {SLOT_CONFIG, "config (erased)"},
        {SLOT_KERNEL, "uImage"},
        {SLOT_PROGRAM, "program"},
        {SLOT_ACTIVEX, "activex"},
        {SLOT_TVCONFIG, "tvconfig"},
        {SLOT_SLAVE_UBOOT, "slave u-boot"},
        {SLOT_SLAVE_KERNEL, "slave kernel"},
        {SLOT_SLAVE_PROGRAM, "slave program"},
    };
    static const std::uint32_t kBits[kSlotCount] = {0, 0x004, 0, 0x008, 0x001, 0x002, 0x020,
                                                    0, 0,     0, 0x100, 0x200, 0x400, 0x800};
    std::printf("| Board | Flash | Size | Erase block | Accepts | Writes (type word: device) |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (std::uint32_t key = 0; key < 9; ++key) {
        Board b;
        if (Load(key, &b) != 0) {
            continue;
        }
        const BoardProfile* p = b.Profile;
        const PartitionEntry& chip = Entry(p, PART_CHIP);
        std::string writes;
        for (const auto& w : kWrites) {
            const char* dev = p->FlashLayout[w.Slot].Device;
            if (dev == nullptr) {
                continue;
            }
            bool missing = false;
            for (int s : b.MissingSlots) {
                missing = missing || s == w.Slot;
            }
            int role = UPDATE_SlotPartition(w.Slot);
            bool slave = w.Slot >= SLOT_SLAVE_UBOOT && w.Slot <= SLOT_SLAVE_PROGRAM;
            if (slave && Entry(p, role).Size == 0) {
                continue;  // the slave step writes only where the map has the partition
            }
            if (!slave && w.Slot != SLOT_CONFIG && (p->SupportedTypes & kBits[w.Slot]) == 0) {
                continue;
            }
            if (!writes.empty()) {
                writes += ", ";
            }
            writes += std::string(w.Word) + ": " + dev;
            bool mtd = std::strncmp(dev, "/dev/mtd", 8) == 0;
            if (missing) {
                writes += " (no partition: refused)";
            } else if (w.Slot == SLOT_CONFIG && !mtd) {
                writes += " (a disk partition: not erased)";
            }
        }
        std::uint64_t size = chip.Size;
        if (b.Disk) {
            size = b.Devices.front().Size;
        }
        std::printf("| %u | %s | %s%s | %s | 0x%x | %s |\n", key,
                    b.Disk ? "disk (NOR profile)" : KindText(b), Mib(size).c_str(),
                    b.Disk ? " (last partition's end)" : "", Mib(chip.EraseSize).c_str(),
                    p->SupportedTypes, writes.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--table") == 0) {
        PrintTable();
        return 0;
    }
    char* end = nullptr;
    unsigned long key = argc == 2 ? std::strtoul(argv[1], &end, 10) : 0;
    Board b;
    if (argc != 2 || end == argv[1] || *end != '\0' || Load(static_cast<std::uint32_t>(key), &b)) {
        std::fprintf(stderr, "usage: boardinfo KEY | boardinfo --table\n");
        return 2;
    }
    PrintJson(b);
    return 0;
}
