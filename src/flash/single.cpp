// Single-image mode: one bare image file, fetched or local, written into its
// partition with the system's own flash tools.
#include <cstdint>
#include <cstdio>
#include <string>

#include "fetch/fetch.h"
#include "fetch/status.h"
#include "flash/board_profile.h"
#include "flash/engine.h"
#include "flash/plan.h"
#include "flash/writer.h"
#include "package/package.h"
#include "package/signature.h"
#include "platform/command.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/runstop.h"
#include "platform/sealed.h"
#include "platform/sys.h"

namespace {
constexpr const char* kLogUnit = kUnitUpdate;

// The image kinds single-image mode writes.
using SingleImage = ImageKind;

// The first bit of the request found in single-image order decides.
const SingleImage* PickImage(std::uint32_t type) {
    for (const SingleImage* image : kSingleOrder) {
        if ((type & image->Bit) != 0) {
            return image;
        }
    }
    return nullptr;
}

int FetchImage(const UpdateRequest* request, const std::string& remoteName, const char* imageFile) {
    plat::ShellLine local;
    local.Value(imageFile);
    plat::ShellLine cmd = UPDATE_ClientCommand(request->TransType, request->remote, request->user,
                                               request->password, remoteName.c_str(), local);
    LOG_FILE("loadinging....");
    LOG_FILE("loading cmd: %s", cmd.Shown().c_str());
    // The fetched file is a fixed name in /tmp: made afresh by this process,
    // so the client writes into a file of ours, never through a link or into
    // a file another user left there.
    int fresh = plat::CreateFreshFile(imageFile, 0644);
    if (fresh < 0) {
        LOG_PRINT("can not create %s (%s), flash not touched.", imageFile, plat::ErrorText());
        LOG_PRINT("load image file failed! please try again!");
        return -1;
    }
    plat::Close(fresh);
    std::printf("\n");
    std::fflush(stdout);
    if (UPDATE_RunClient(cmd, nullptr) == 0) {
        LOG_FILE("loading done!");
        return 0;
    }
    LOG_PRINT("load image file failed! please try again!");
    return -1;
}

bool UsableSize(long long size) {
    return size > 0 && size <= static_cast<long long>(UINT32_MAX);
}

// Checks the image (its size, its fit in the partition, the flash writer, and
// with keys the signature of the sealed copy `copy`) and, unless the run
// only checks, writes it: from the copy when there is one.
int CheckAndWrite(const SingleImage* image, const char* device, const std::string& imageFile,
                  long long size, int copy, const std::string& sigFile, bool checkOnly) {
    if (!UsableSize(size)) {
        if (size < 0) {
            LOG_PRINT("can not read size of image file %s, error %s, flash not touched.",
                      imageFile.c_str(), plat::ErrorText());
        } else {
            LOG_PRINT("image file %s has unusable size %lld, flash not touched.", imageFile.c_str(),
                      size);
        }
        LOG_PRINT("update uImage failed.");
        return -1;
    }
    PlanRefusal refusal;
    if (PLAN_CheckImage(CurrentBoard, image->Slot, size, UPDATE_DeviceSize(device), &refusal) !=
        0) {
        LOG_PRINT("image file %s refused: %s; flash not touched.", imageFile.c_str(),
                  refusal.Reason);
        LOG_PRINT("update uImage failed.");
        return kPlanRefused;
    }
    if (UPDATE_SignatureRequired() &&
        (copy < 0 || UPDATE_CheckImageSignature(copy, image->RemoteName, sigFile.c_str()) != 0)) {
        LOG_PRINT("image file %s: signature check failed, flash not touched.", imageFile.c_str());
        LOG_PRINT("update uImage failed.");
        return -4;
    }
    if (checkOnly) {
        LOG_PRINT("check only: image file %s checked, not written.", imageFile.c_str());
        return 0;
    }
    FlashWrite write{};
    write.Writer = UPDATE_ChooseImageWriter(CurrentBoard->FlashKind, image->Slot);
    const char* tool = UPDATE_WriterTool(write.Writer);
    if (tool != nullptr && !plat::IsReadableExecutable(tool)) {
        LOG_PRINT("flash writer %s can not run: flash not touched.", tool);
        LOG_PRINT("update uImage failed.");
        return kPlanRefused;
    }
    const std::string source = copy >= 0 ? plat::CopyPath(copy) : imageFile;
    // A bare image goes to offset 0 of its own device, through the system's
    // flash applets.
    write.Device = device;
    write.Chip = device;
    write.Applets = plat::Dev(path::kSystemBusybox);
    write.Source = source.c_str();
    write.Length = static_cast<std::uint32_t>(size);
    // From here the image is written whole: a stop signal waits for its end.
    plat::DeferStopSignals();
    int r = UPDATE_RunFlashWrite(write);
    if (r != 0) {
        LOG_PRINT("update uImage failed.");
    }
    return r;
}
}  // namespace

long long UPDATE_GetFileSize(const char* path) {
    return plat::FileSize(path);
}

int UPDATE_LoadSingleImage(UpdateRequest* request) {
    const SingleImage* image = PickImage(request->UpdateType);
    const char* device = image != nullptr ? UPDATE_SlotDevice(image->Slot) : nullptr;
    if (device == nullptr) {
        LOG_PRINT("not support this type, please check you param!");
        return -1;
    }

    std::string remoteName = image->RemoteName;
    if (request->PathFlag == 1) {
        remoteName = std::string(request->path) + "/" + image->RemoteName;
        if (remoteName.size() >= kPathBufSize) {
            // A cut name could fetch or read some other file into the partition.
            LOG_PRINT("image path %s too long", remoteName.c_str());
            return -1;
        }
    }
    bool fetch = UPDATE_FetchedByClient(request->TransType);
    std::string imageFile =
        (fetch || request->PathFlag == 0) ? plat::Dev(image->TmpFile) : remoteName;

    // With keys built in, only a signed image is written, and only the bytes
    // that were checked: IMAGE.sig is fetched or read beside it, the image
    // is read once into a sealed copy, the signature checked on the copy, and
    // the flash tools read the copy.
    const bool keyed = UPDATE_SignatureRequired();
    const std::string sigRemote = remoteName + sig::kImageSignatureSuffix;
    const std::string sigFile = imageFile + sig::kImageSignatureSuffix;
    // A check-only run writes nothing, so it stops no daemon.
    const bool checkOnly = request->CheckFlag == 1;

    UPDATE_SetProgress(5);
    if (!checkOnly && DaemonsKilled == 0) {
        FUNC_KillDaemons();
    }
    UPDATE_SetProgress(10);

    if (fetch && (FetchImage(request, remoteName, imageFile.c_str()) != 0 ||
                  (keyed && FetchImage(request, sigRemote, sigFile.c_str()) != 0))) {
        return -1;
    }
    UPDATE_SetProgress(40);

    // The writer erases the partition before it writes: check the image
    // before anything is erased.
    long long size = -1;
    int copy = -1;
    if (keyed) {
        int fd = plat::OpenRegular(imageFile.c_str(), &size);
        if (fd < 0) {
            size = -1;
        } else if (UsableSize(size) && (copy = plat::SealedCopy(fd, size)) < 0) {
            LOG_PRINT("can not copy image file %s (%s), flash not touched.", imageFile.c_str(),
                      plat::ErrorText());
            LOG_PRINT("update uImage failed.");
            plat::Close(fd);
            return -1;
        }
        if (fd >= 0) {
            plat::Close(fd);
        }
    } else {
        size = UPDATE_GetFileSize(imageFile.c_str());
    }
    const int result = CheckAndWrite(image, device, imageFile, size, copy, sigFile, checkOnly);
    if (copy >= 0) {
        plat::Close(copy);
    }
    return result;
}
