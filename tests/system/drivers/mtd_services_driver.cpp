// Runs the board's MTD services inside a simulated recorder:
//   mtd_services_driver count|stopgc|unlock [BOARD_KEY]
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "flash/board_profile.h"
#include "platform/paths.h"

// The board is selected before the command is looked at, and a key that selects no board exits
// with 2, as an unknown command does. Just count prints a result; stopgc and unlock show nothing
// but exit status 0.
int main(int argc, char** argv) {
    plat::InitDeviceRoot();
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s count|stopgc|unlock [BOARD_KEY]\n", argv[0]);
        return 2;
    }
    // A missing key counts as 0, and so does text without a leading number.
    unsigned key = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 0;
    if (UPDATE_SelectBoardKey(key, &CurrentBoard) != 0) {
        return 2;
    }
    if (std::strcmp(argv[1], "count") == 0) {
        std::printf("count=%d\n", UPDATE_CountMtd());
    } else if (std::strcmp(argv[1], "stopgc") == 0) {
        UPDATE_StopJffs2Gc();
    } else if (std::strcmp(argv[1], "unlock") == 0) {
        UPDATE_UnlockFlash();
    } else {
        return 2;
    }
    return 0;
}
