// The write plan of a package job: every flash write, erase and unpack the
// job will carry out, computed from the member table and the board's compiled
// tables and checked as a whole before anything is erased.
#pragma once

#include <cstdint>
#include <string>

#include "flash/board_profile.h"
#include "flash/writer.h"
#include "package/package.h"

struct UpdateJob;

enum class PlanAction : std::uint8_t {
    kWrite,   // member data into the slot's partition
    kErase,   // configuration partition: erased (or emptied), no package data
    kUnpack,  // member data into a file (updater, customization archive)
    kAbsent,  // asked for, but the package or the board has none: nothing written
    kPass,    // not asked for: only the image's progress figure is reported
};

struct PlannedStep {
    PlanAction Action;
    // The image kind; nullptr for the customization archive.
    const ImageKind* Kind;
    int Slot;       // FlashLayout slot; -1 for an unpack
    int Partition;  // role in the board's partition map; -1 for an unpack
    std::uint32_t MemberIndex;
    std::uint32_t FileOffset;  // source range in the package
    std::uint32_t FileLength;
    std::uint32_t FlashOffset;  // NOR: chip position of the data
    // Flash range the step erases or writes: chip positions on NOR, offsets
    // inside the partition on NAND. Empty for an unpack.
    std::uint64_t FlashBegin;
    std::uint64_t FlashEnd;
    const char* Device;  // the slot's device as the board names it; nullptr: none
    FlashWriter Writer;  // how the flash is written; kNone for no flash
};

// Whether the step erases or writes flash.
constexpr bool PLAN_TouchesFlash(const PlannedStep& step) {
    return step.Action == PlanAction::kWrite || step.Action == PlanAction::kErase;
}

inline constexpr int kPlanCapacity = 16;

struct WritePlan {
    std::uint32_t Type;  // the job's type bits
    bool FirstStage;     // the package's updater carries out the writes
    int UpdaterStep;     // index of the updater unpack, or -1
    int CustomStep;      // index of the customization unpack, or -1
    // Steps [FirstImageStep, Count) are the image steps, one per image kind
    // in write order that the job writes, asks for or reports progress of:
    // the engine runs them in this order.
    int FirstImageStep;
    // The package file the steps' source ranges are in: the run's verified
    // copy when there is one (set by UPDATE_PlanJob; nullptr from PLAN_Build).
    const char* Source;
    int Count;
    PlannedStep Steps[kPlanCapacity];
};

// The jobs a request is split into, in the order they run.
struct JobList {
    int Count;
    // The job's type as its plan gets it: the All set narrowed to what the
    // board has, the Update bit of the request added.
    std::uint32_t Types[kImageTypeCount + 1];
    const char* Names[kImageTypeCount + 1];  // "All.bin", else the member name
};

// The jobs of a request for the image bits `requestType` (the Update bit
// included when the request has it) on `board`. Pure.
JobList PLAN_SplitJobs(const BoardProfile* board, std::uint32_t requestType);

// What the plan checks against besides the compiled tables.
struct PlanLimits {
    long long FileSize;  // of the package
    // Real geometry where the devices report it (MEMGETINFO); 0: unknown.
    std::uint64_t ChipSize;       // NOR: the whole-chip device
    std::uint32_t ChipEraseSize;  // NOR: its erase block size
    std::uint64_t SlotDeviceSize[kSlotCount];
    // NAND: the bytes of the bad erase blocks (MEMGETBADBLOCK) of each
    // device the job writes with a writer that skips them; 0: none or unknown.
    std::uint64_t SlotBadBytes[kSlotCount];
    std::uint32_t SlotBadBlocks[kSlotCount];
    // The root file system kinds the recorder booted from (they choose the
    // NAND writers).
    NandRoots Roots;
};

struct PlanRefusal {
    bool HasMember;  // the refusal concerns member MemberIndex
    std::uint32_t MemberIndex;
    char MemberName[128];
    char Reason[192];
};

// The result of a refused plan.
inline constexpr int kPlanRefused = -1;

// Partition-map role of a slot, or -1 when the slot has none.
int PLAN_SlotPartition(int slot);

// The member at the web content slot's member index plus `delta` (the
// package's updater, the customization archive); nullptr when the table has
// no such entry. `index` receives the entry's index when not nullptr.
const PackageMember* PLAN_MemberNextToWeb(const BoardProfile* board, const MemberTable* table,
                                          std::uint32_t delta, std::uint32_t* index);

// First byte of the member data: 4096, or the end of the member table when
// the table reaches past it.
std::uint64_t PLAN_DataStart(std::uint32_t count);

// Builds the plan of a job of `type` (the All set already resolved, the
// Update bit added) on `board`. Pure: reads nothing but its arguments.
// 0 when every step is valid; kPlanRefused with `refusal` filled for the
// first step that is not.
int PLAN_Build(const BoardProfile* board, const MemberTable* table, std::uint32_t type,
               const PlanLimits& limits, WritePlan* plan, PlanRefusal* refusal);

// The plan as text, one line per step: what the step does, to which image,
// from which bytes of the package, into which flash, with which writer.
std::string PLAN_Describe(const BoardProfile* board, const MemberTable* table,
                          const WritePlan& plan);

// The source check every planned step's member passes (its data lies in
// the member data region and inside a package of `fileSize` bytes): 0, or
// kPlanRefused with the reason in `refusal`.
int PLAN_CheckMember(const BoardProfile* board, const MemberTable* table, std::uint32_t index,
                     long long fileSize, PlanRefusal* refusal);
// Checks that `size` bytes of a bare image fit the partition of `slot`
// (single-image mode, written from offset 0 of its own device). `deviceSize`
// is the device's real size, 0 when unknown. 0 or kPlanRefused.
int PLAN_CheckImage(const BoardProfile* board, int slot, long long size, std::uint64_t deviceSize,
                    PlanRefusal* refusal);

// The plan of one job on the selected board, with the package size and the
// devices' real geometry read from the system and every tool the steps run
// checked. On refusal logs one message (file and console) naming the member
// and why, and returns kPlanRefused; nothing has been erased or unpacked.
int UPDATE_PlanJob(const UpdateJob* job, std::uint32_t type, WritePlan* plan);

// The real size of a device that answers MEMGETINFO, else 0.
std::uint64_t UPDATE_DeviceSize(const char* device);
// The bad erase blocks of a NAND device that answers MEMGETINFO and
// MEMGETBADBLOCK: their count in `blocks` and their bytes as the result
// (0 when it has none or cannot tell).
std::uint64_t UPDATE_DeviceBadBytes(const char* device, std::uint32_t* blocks);
