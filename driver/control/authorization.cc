// The action class of every control code, and the rules every authority
// is wrapped in.
#include "driver/control/authorization.h"

#include "driver/control/command_record.h"

namespace sarvo {

static_assert(sizeof(kAuthActions) / sizeof(kAuthActions[0]) ==
              static_cast<size_t>(AuthAction::kGlobal) + 1);

const AuthActionInfo& ActionInfo(AuthAction action) {
  return kAuthActions[static_cast<size_t>(action)];
}

bool ActionOfCode(uint32_t code, AuthAction* action) {
  switch (code) {
    // Listings and infos: they change nothing. A listing of a disk's header
    // versions shows only what the caller's passwords open.
    case kCodeGetAllPartInfos:
    case kCodeQueryMountedPart:
    case kCodeQuerySVFInfo:
    case kCodeGetAllSvfInfos:
    case kCodeNoop:
    case kCodeQueryCanUnload:
    case kCodeListHeaderVersions:
    // Asks whether a volume's files are in use; changes nothing.
    case kCodeQueryVolumeBusy:
    // The partition table only, as the listing shows it to everyone.
    case kCodeReadPartitionTable:
    case kCodeQueryVolumeLabel:
    case kCodeGetPartKdfInfos:
    case kCodeQuerySvfSpace:
      *action = AuthAction::kRead;
      return true;
    // The volume's password is the credential, and image files are opened
    // with the caller's own rights.
    case kCodeMountPartition:
    case kCodeUnmountPartition:
    case kCodeCreateSVF:
    case kCodeMountSVF:
    case kCodeChangeSVFPass:
    case kCodeCompactSVF:
    case kCodeRemoveSvf:
    // A plain partition of a removable disk under a letter for oneself, as
    // the desktop mounts one; its check after an unclean removal; the
    // kernel's view of a table; taking the disk away once nothing of it is
    // mounted (every unmount before it was asked for by itself).
    case kCodeMapPlainVolume:
    case kCodeUnmapPlainVolume:
    case kCodeCheckVolume:
    case kCodeRereadPartitions:
    case kCodeEjectDisk:
      *action = AuthAction::kMount;
      return true;
    // Layout, disk-wide passwords and names, and the header itself: a
    // header image read out is the disk's keys sealed for offline guessing,
    // and one written back replaces every key of the disk.
    case kCodeAddPartition:
    case kCodeDeletePartition:
    case kCodeModifyPartPass:
    case kCodeModifyDiskPass:
    case kCodeModifyVolumeName:
    case kCodeInitDisk:
    case kCodeCheckInitDisk:
    case kCodeRestoreDisk:
    case kCodeRestoreHeaderVersion:
    case kCodeGetHeaderImage:
    case kCodePutHeaderImage:
    // Sector 0 rewritten from the saved copy and the header erased.
    case kCodeRestoreMbr:
    // A new file system over a volume's data (an image the caller mounted
    // is theirs alone: that one is kMount, see CDeviceControl::Admit).
    case kCodeFormatVolume:
      *action = AuthAction::kLayout;
      return true;
    // The trace file and mask are the daemon's, for every user.
    case kCodeSetTrace:
      *action = AuthAction::kGlobal;
      return true;
    default:
      return false;
  }
}

AuthDecision Authorize(IAuthority* authority, const RequestCaller* caller, AuthAction action) {
  if (caller == nullptr || caller->uid == 0) return AuthDecision::kAllowed;
  if (!ActionInfo(action).ask_polkit || authority == nullptr) return AuthDecision::kDenied;
  return authority->Check(*caller, action);
}

bool CallerInGroup(const RequestCaller& caller, long gid) {
  if (gid < 0) return false;
  if (caller.gid == static_cast<uint32_t>(gid)) return true;
  for (uint32_t g : caller.groups) {
    if (g == static_cast<uint32_t>(gid)) return true;
  }
  return false;
}

AuthDecision CGroupAuthority::Check(const RequestCaller& caller, AuthAction action) {
  return ActionInfo(action).without_polkit && CallerInGroup(caller, m_gid)
             ? AuthDecision::kAllowed
             : AuthDecision::kDenied;
}

}  // namespace sarvo
