/** @file
  Image relocation: a boot-service copy of an image reloads itself from the
  firmware volume as a runtime driver and ends; the runtime copy carries on.
**/
#include <Pi/PiFirmwareFile.h>
#include <Protocol/DevicePath.h>
#include <Protocol/FirmwareVolume2.h>
#include <Protocol/LoadedImage.h>
#include <Library/BaseMemoryLib.h>
#include <Library/ImageRelocationLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>

namespace {

// Signatures are written as the little-endian numbers Read16 and Read32 return: the bytes 0x56,
// 0x5A ("VZ") read as 0x5A56.
constexpr UINT16  kTeSignature = 0x5A56;          // "VZ"
constexpr UINT16  kDosSignature = 0x5A4D;         // "MZ"
constexpr UINT32  kPeSignature = 0x00004550;      // "PE\0\0"
constexpr UINT16  kMagicPe32 = 0x10B;
constexpr UINT16  kMagicPe32Plus = 0x20B;
constexpr UINT16  kMachineIa64 = 0x200;
constexpr UINTN   kFileHeaderSize = 20;
// PE32+ drops the 4-byte BaseOfData but widens ImageBase by 4 bytes, so the subsystem field sits
// at 68 in both forms.
constexpr UINTN   kSubsystemOffset = 68;          // in the optional header, both forms

UINT16
Read16 (CONST UINT8 *Bytes)
{
  // Built byte by byte, so the source needs no alignment; Read32 works the same way.
  return (UINT16)(Bytes[0] | (Bytes[1] << 8));
}

UINT32
Read32 (CONST UINT8 *Bytes)
{
  return (UINT32)Bytes[0] | ((UINT32)Bytes[1] << 8) | ((UINT32)Bytes[2] << 16) | ((UINT32)Bytes[3] << 24);
}

BOOLEAN
IsEndNode (CONST EFI_DEVICE_PATH_PROTOCOL *Node)
{
  // Matches only the node that ends the entire path; an end-of-instance node has another subtype
  // and is walked over like any other.
  return (BOOLEAN)((Node->Type == 0x7F) && (Node->SubType == 0xFF));
}

UINTN
NodeLength (CONST EFI_DEVICE_PATH_PROTOCOL *Node)
{
  return (UINTN)(Node->Length[0] | (Node->Length[1] << 8));
}

/// Bytes of a path up to (not including) its end node; 0 for a malformed path.
UINTN
PathSizeWithoutEnd (CONST EFI_DEVICE_PATH_PROTOCOL *Path)
{
  UINTN  Size = 0;
  for (UINTN Nodes = 0; (Path != NULL) && !IsEndNode (Path); Nodes++) {
    UINTN  Length = NodeLength (Path);
    // A length below the 4-byte header is malformed, and a zero length would never advance the
    // walk. The node cap stops a path that has no end node: 513 nodes pass, the 514th gives 0.
    if ((Length < sizeof (EFI_DEVICE_PATH_PROTOCOL)) || (Nodes > 512)) {
      return 0;
    }
    Size += Length;
    Path = (CONST EFI_DEVICE_PATH_PROTOCOL *)((CONST UINT8 *)Path + Length);
  }
  return Size;
}

}  // namespace

// Patches the subsystem field in place for a TE image, a PE image behind a DOS header or a bare PE
// image. Every EFI_UNSUPPORTED return comes before the first write, so a rejected image is
// unchanged.
EFI_STATUS
EFIAPI
MarkImageAsRuntimeDriver (
  IN OUT UINT8  *Image,
  IN     UINTN  Size
  )
{
  if ((Image == NULL) || (Size < 8)) {
    return EFI_UNSUPPORTED;
  }
  if (Read16 (Image) == kTeSignature) {
    // The TE header keeps the subsystem in a single byte at offset 5, which the 8-byte minimum
    // above covers.
    Image[5] = IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER;
    return EFI_SUCCESS;
  }
  UINTN  PeOffset = 0;
  if (Read16 (Image) == kDosSignature) {
    if (Size < 0x40) {
      return EFI_UNSUPPORTED;
    }
    // The DOS header stores the PE header's offset in the four bytes at 0x3C, hence the 0x40
    // minimum. Without a DOS header the PE signature is expected at offset 0.
    PeOffset = Read32 (Image + 0x3C);
  }
  // The offset comes from the image, so it is compared with Size first; otherwise the subtraction
  // could wrap. The remainder must hold 4 + 20 + 68 + 2 = 94 bytes, up to the end of the subsystem
  // field.
  if ((PeOffset > Size) || (Size - PeOffset < 4 + kFileHeaderSize + kSubsystemOffset + 2) ||
      (Read32 (Image + PeOffset) != kPeSignature)) {
    return EFI_UNSUPPORTED;
  }
  UINT16  Machine = Read16 (Image + PeOffset + 4);
  UINT8   *Optional = Image + PeOffset + 4 + kFileHeaderSize;
  UINT16  Magic = Read16 (Optional);
  if ((Machine == kMachineIa64) && (Magic == kMagicPe32)) {
    Magic = kMagicPe32Plus;
  }
  if ((Magic != kMagicPe32) && (Magic != kMagicPe32Plus)) {
    return EFI_UNSUPPORTED;
  }
  Optional[kSubsystemOffset]     = IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER;
  // The PE subsystem field is 16 bits wide, so the high byte is cleared as well.
  Optional[kSubsystemOffset + 1] = 0;
  return EFI_SUCCESS;
}

// Returns only after the runtime copy's entry point has returned, with that copy's status. It does
// not check whether the calling image is already a runtime one, so the caller must decide that
// first or each copy would load another.
EFI_STATUS
EFIAPI
RelocateImageToRuntime (
  IN EFI_HANDLE  ImageHandle
  )
{
  EFI_LOADED_IMAGE_PROTOCOL  *Loaded = NULL;
  EFI_STATUS                 Status  = gBS->HandleProtocol (ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&Loaded);
  if (EFI_ERROR (Status) || (Loaded == NULL) || (Loaded->FilePath == NULL)) {
    return EFI_ERROR (Status) ? Status : EFI_NOT_FOUND;
  }
  CONST EFI_DEVICE_PATH_PROTOCOL  *FileNode = Loaded->FilePath;
  // Only an image loaded from a firmware volume has this node type; the length check ensures the
  // whole GUID is there before it is copied.
  if ((FileNode->Type != MEDIA_DEVICE_PATH) || (FileNode->SubType != MEDIA_PIWG_FW_FILE_DP) ||
      (NodeLength (FileNode) < sizeof (MEDIA_FW_VOL_FILEPATH_DEVICE_PATH))) {
    return EFI_NOT_FOUND;
  }
  EFI_GUID  FileName;
  CopyMem (&FileName, &((CONST MEDIA_FW_VOL_FILEPATH_DEVICE_PATH *)FileNode)->FvFileName, sizeof (FileName));

  //
  // The PE32 section of that file from any firmware volume.
  //
  UINTN       HandleCount = 0;
  EFI_HANDLE  *Handles    = NULL;
  Status = gBS->LocateHandleBuffer (ByProtocol, &gEfiFirmwareVolume2ProtocolGuid, NULL, &HandleCount, &Handles);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  VOID   *Buffer     = NULL;
  UINTN  BufferSize  = 0;
  // Stays the answer when there are no handles or none yields a protocol.
  Status = EFI_NOT_FOUND;
  for (UINTN Index = 0; Index < HandleCount; Index++) {
    EFI_FIRMWARE_VOLUME2_PROTOCOL  *Fv = NULL;
    if (EFI_ERROR (gBS->HandleProtocol (Handles[Index], &gEfiFirmwareVolume2ProtocolGuid, (VOID **)&Fv)) || (Fv == NULL)) {
      continue;
    }
    UINT32  Authentication = 0;
    // A NULL buffer asks ReadSection to allocate one from pool, which this function must then
    // free; it is reset for each volume.
    Buffer     = NULL;
    BufferSize = 0;
    Status     = Fv->ReadSection (Fv, &FileName, EFI_SECTION_PE32, 0, &Buffer, &BufferSize, &Authentication);
    if (!EFI_ERROR (Status)) {
      break;
    }
  }
  gBS->FreePool (Handles);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // Must come before LoadImage, which chooses the memory type of the new image from its subsystem.
  Status = MarkImageAsRuntimeDriver ((UINT8 *)Buffer, BufferSize);
  if (EFI_ERROR (Status)) {
    gBS->FreePool (Buffer);
    return Status;
  }

  //
  // Full path: the device's path followed by the file node (with its end).
  //
  EFI_DEVICE_PATH_PROTOCOL  *DevicePath = NULL;
  // The status is not needed: without a device path the pointer stays NULL, DeviceSize is 0 and
  // the full path is just the file node.
  gBS->HandleProtocol (Loaded->DeviceHandle, &gEfiDevicePathProtocolGuid, (VOID **)&DevicePath);
  UINTN  DeviceSize = PathSizeWithoutEnd (DevicePath);
  // A lone 20-byte file node plus the 4-byte end node gives 24 bytes, copied in one go below.
  UINTN  FileSize   = PathSizeWithoutEnd (Loaded->FilePath) + sizeof (EFI_DEVICE_PATH_PROTOCOL);
  UINT8  *FullPath  = (UINT8 *)AllocatePool (DeviceSize + FileSize);
  if (FullPath == NULL) {
    gBS->FreePool (Buffer);
    return EFI_OUT_OF_RESOURCES;
  }
  if (DeviceSize != 0) {
    CopyMem (FullPath, DevicePath, DeviceSize);
  }
  CopyMem (FullPath + DeviceSize, Loaded->FilePath, FileSize);

  EFI_HANDLE  NewImage = NULL;
  Status = gBS->LoadImage (FALSE, ImageHandle, (EFI_DEVICE_PATH_PROTOCOL *)FullPath, Buffer, BufferSize, &NewImage);
  if (!EFI_ERROR (Status)) {
    Status = gBS->StartImage (NewImage, NULL, NULL);
  }
  // Both buffers are released whether or not the load succeeded, each through the service that
  // matches its allocation.
  gBS->FreePool (Buffer);
  FreePool (FullPath);
  return Status;
}
