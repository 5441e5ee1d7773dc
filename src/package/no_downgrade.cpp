// The downgrade rule of one executable. The package library carries the
// configured UPDATE_NO_DOWNGRADE; an executable that needs the other setting
// compiles this file once more with its own, and that definition is the one
// it links.
#include "package/decision.h"

const bool UPDATE_NoDowngrade = UPDATE_NO_DOWNGRADE != 0;
