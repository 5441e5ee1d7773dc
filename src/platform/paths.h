// The one table of fixed paths on the recorder, and the device root.
//
// Every fixed absolute path the program touches is named here. Code never
// opens or passes a fixed path literally: it asks Dev() for the effective
// path. On the recorder UPDATE_DEVICE_ROOT is unset and Dev() returns the
// path unchanged. With UPDATE_DEVICE_ROOT=DIR every fixed path P becomes
// DIR/P, so the real binary runs against a simulated recorder and never
// touches the host.
#pragma once

#include <cstddef>

namespace path {

// Files of the running system.
inline constexpr char kVersionFile[] = "/.version";
inline constexpr char kProcBoardType[] = "/proc/board_type";
inline constexpr char kProcUbootRev[] = "/proc/uboot_rev";
inline constexpr char kProcCmdline[] = "/proc/cmdline";
inline constexpr char kProcMtd[] = "/proc/mtd";
inline constexpr char kProcNvram[] = "/proc/nvram";
inline constexpr char kResetHook[] = "/proc/rmc/test";
inline constexpr char kDevCap[] = "/var/devcap/devcap.xml";
inline constexpr char kInitPid[] = "/var/run/init.pid";  // device-root mode only
// The lock of the update runs: in a directory only root can write, so that
// nobody else can make or hold the file.
inline constexpr char kRunLock[] = "/var/run/update.lock";

// The kernel's own link to the running executable. Never mapped: it is the
// real process's link on a simulated recorder too.
inline constexpr char kSelfExe[] = "/proc/self/exe";

// Logs and records.
inline constexpr char kUpdateLog[] = "/var/log/update.log";
inline constexpr char kUpdateRecord[] = "/var/runtime/log/update_record.log";
inline constexpr char kRuntimeDir[] = "/var/runtime";

// Temporary files.
inline constexpr char kTmp[] = "/tmp";
inline constexpr char kTmpSlash[] = "/tmp/";
inline constexpr char kStagedPackage[] = "/tmp/Program.bin";
// A download in progress (renamed to kStagedPackage when complete), and the
// record of where the staged package came from.
inline constexpr char kStagedPartial[] = "/tmp/Program.bin.part";
inline constexpr char kStagedRecord[] = "/tmp/Program.bin.source";
inline constexpr char kSelfCopy[] = "/tmp/memupdate";
inline constexpr char kTmpBusybox[] = "/tmp/busybox";
inline constexpr char kTmpUpdate[] = "/tmp/update";
inline constexpr char kTmpReboot[] = "/tmp/reboot";
inline constexpr char kPsResult[] = "/tmp/psResult";
inline constexpr char kUpdateRate[] = "/tmp/update_rate.log";
inline constexpr char kDownloadStat[] = "/tmp/download_stat.log";
inline constexpr char kCustomZip[] = "/tmp/custom.zip";
inline constexpr char kOemDir[] = "/tmp/oem";
inline constexpr char kCfgInfo[] = "/tmp/cfginfo.txt";
// Images fetched by the single-image update.
inline constexpr char kSingleKernel[] = "/tmp/uImage";
inline constexpr char kSingleProgram[] = "/tmp/program.img";
inline constexpr char kSingleActivex[] = "/tmp/activex.img";
inline constexpr char kSingleUboot[] = "/tmp/u-boot.bin";
inline constexpr char kSingleSlaveUboot[] = "/tmp/u-boot_slave.bin";
inline constexpr char kSingleSlaveKernel[] = "/tmp/uImage_slave";
inline constexpr char kSingleSlaveProgram[] = "/tmp/program_slave.img";
inline constexpr char kOemManuInfo[] = "/tmp/oem/manuinfo.txt";
inline constexpr char kOemManuInfoTmp[] = "/tmp/oem/manuinfoTmp.txt";
inline constexpr char kOemCfgInfo[] = "/tmp/oem/cfginfo.txt";

// Tools with fixed locations.
inline constexpr char kSystemBusybox[] = "/bin/busybox";
inline constexpr char kNandWrite[] = "/usr/sbin/nandwrite";
inline constexpr char kNandWriteMboot[] = "/usr/sbin/nandwrite_mboot";
inline constexpr char kUbiUpdateVol[] = "/usr/sbin/ubiupdatevol";

// Devices.
inline constexpr char kNvramDev[] = "/dev/hal_nvram";
inline constexpr char kUbiVolume[] = "/dev/ubi0_0";
inline constexpr char kConfigBlock[] = "/dev/mtdblock3";
inline constexpr char kMtd0[] = "/dev/mtd0";
inline constexpr char kMtd1[] = "/dev/mtd1";
inline constexpr char kMtd2[] = "/dev/mtd2";
inline constexpr char kMtd3[] = "/dev/mtd3";
inline constexpr char kMtd4[] = "/dev/mtd4";
inline constexpr char kMtd5[] = "/dev/mtd5";
inline constexpr char kMtd6[] = "/dev/mtd6";
inline constexpr char kMtd7[] = "/dev/mtd7";
inline constexpr char kMtd8[] = "/dev/mtd8";
inline constexpr char kMtd9[] = "/dev/mtd9";
inline constexpr char kMtd10[] = "/dev/mtd10";
inline constexpr char kMtd11[] = "/dev/mtd11";
inline constexpr char kParttable[] = "/dev/parttable";
inline constexpr char kSda1[] = "/dev/sda1";
inline constexpr char kSda3[] = "/dev/sda3";
inline constexpr char kSda5[] = "/dev/sda5";
inline constexpr char kSda6[] = "/dev/sda6";
inline constexpr char kSda7[] = "/dev/sda7";
inline constexpr char kSda8[] = "/dev/sda8";
inline constexpr char kBootlogoZh[] = "/dev/bootlogo_zh";
inline constexpr char kBootlogoEn[] = "/dev/bootlogo_en";
inline constexpr char kBootlogoNon[] = "/dev/bootlogo_non";

}  // namespace path

namespace plat {

// Reads UPDATE_DEVICE_ROOT once. In device-root mode it also puts DIR/bin,
// DIR/sbin, DIR/usr/bin and DIR/usr/sbin first on PATH, so that every child
// finds the simulated recorder's tools. Idempotent; called by the entry point.
void InitDeviceRoot();

// The device root, or "" on a real recorder.
const char* DeviceRoot();
bool HasDeviceRoot();

// The effective path of an absolute path of the recorder: unchanged on the
// recorder, DIR + p with a device root. "/proc/self/exe" is never mapped.
// The returned text stays valid for the life of the process.
const char* Dev(const char* p);

// Reverse of Dev(): strips the device root from an effective path, for
// comparisons with fixed names. Returns p itself when it is not under it.
const char* Undev(const char* p);

}  // namespace plat
