// Shared by the apply engine and the slave board step.
#pragma once

#include "package/dispatch.h"

// Writes the member of the board's `slot` from the job's package with
// UPDATE_WriteFlash, after the "read FileName..." line (file and console when
// `logReadOnConsole`, else file only). A member outside the table, a slot
// without a device, or (when `needData`) a member without data is not
// written: the partition is left untouched and 0 is returned.
int UPDATE_WriteSlot(const UpdateJob* job, int slot, bool logReadOnConsole, bool needData);
