// The board key of one executable. The flash library carries the configured
// BOARD_VARIANT; each per-board executable compiles this file once more with
// its own key, and that definition is the one it links.
#include <cstdint>

#include "flash/board_profile.h"

const std::uint32_t UPDATE_BoardKey = BOARD_VARIANT;
