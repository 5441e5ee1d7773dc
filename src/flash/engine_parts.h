// Shared by the apply engine and the slave board step.
#pragma once

#include "flash/dispatch.h"
#include "flash/plan.h"

// Writes the image the job's plan has for `slot` with UPDATE_WriteFlash,
// after the "read FileName..." line (file and console when
// `logReadOnConsole`, else file only). A slot the plan leaves alone (member
// absent or outside the table, no device) is not written: the partition is
// left untouched and 0 is returned.
int UPDATE_WriteSlot(const UpdateJob* job, const WritePlan* plan, int slot, bool logReadOnConsole);

// The slave board step of a job whose plan is checked already.
int UPDATE_LoadSlavePlanned(UpdateJob* job, const WritePlan* plan);
