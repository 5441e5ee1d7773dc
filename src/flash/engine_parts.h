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

// A stop signal held back since the writes began (plat::DeferStopSignals):
// the job stops here, before the erase of `slot` (-1: before the job's first
// write). 0 when none came; else the message naming the signal and the images
// of the job from `slot` on, left old, and 128 + the signal.
int UPDATE_StopBeforeErase(const WritePlan* plan, int slot);
