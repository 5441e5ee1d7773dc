// The built-in flash applets.
#pragma once

#include <cstdint>

int flashcp_main(int argc, char** argv);

// flashcp's command line: -g file offset, -l length, -o flash offset (each an
// unsigned number of automatic base, text after it ignored), then the source
// file and the device.
struct FlashcpArgs {
    std::uint32_t FileOffset;
    std::uint32_t Length;
    std::uint32_t FlashOffset;
    const char* Source;
    const char* Device;
};
// 0, or -1 when the usage text is due (-h, an unknown option, a missing
// value, fewer than two operands). The scanner may reorder argv.
int FlashcpParseArgs(int argc, char** argv, FlashcpArgs* out);

int flash_eraseall_main(int argc, char** argv);
