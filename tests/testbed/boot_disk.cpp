/*
 * Reaches the files of the volume this application came from. OwnDevice gets that device from the
 * loaded image protocol; from there a file is either opened through the device's file system and
 * read, or named by a device path that LoadImage can follow. A failed lookup shows up as null,
 * false or EFI_NOT_FOUND.
 */
#include "boot_disk.h"

#include "../../firmware/simple_file_system_protocol.h"
#include "testbed.h"

namespace {

EFI_HANDLE OwnDevice() {
  EFI_LOADED_IMAGE_PROTOCOL* Own = nullptr;
  if (Bs->HandleProtocol(Self, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void**>(&Own)) != EFI_SUCCESS)
    return nullptr;
  return Own->DeviceHandle;
}

// A file of the boot disk, open for reading; null if it is not there.
EFI_FILE_PROTOCOL* OpenOwnFile(const CHAR16* Name) {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* Fs = nullptr;
  EFI_FILE_PROTOCOL* Root = nullptr;
  EFI_FILE_PROTOCOL* File = nullptr;
  if (Bs->HandleProtocol(OwnDevice(), &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, reinterpret_cast<void**>(&Fs)) !=
          EFI_SUCCESS ||
      Fs->OpenVolume(Fs, &Root) != EFI_SUCCESS)
    return nullptr;
  const EFI_STATUS Opened = Root->Open(Root, &File, Name, EFI_FILE_MODE_READ, 0);
  // Root is closed whether or not the open worked. The returned file stays open, and closing it is
  // the caller's job.
  Root->Close(Root);
  return Opened == EFI_SUCCESS ? File : nullptr;
}

// Static storage, so the path outlives the function that builds it, but the next call of
// FileOnOwnDevice overwrites it.
alignas(8) UINT8 PathBuffer[512];

// The path of a file on the device this application was loaded from: that device's path, a
// file-path node, an end node.
EFI_DEVICE_PATH_PROTOCOL* FileOnOwnDevice(const CHAR16* Name) {
  EFI_DEVICE_PATH_PROTOCOL* Device = nullptr;
  if (Bs->HandleProtocol(OwnDevice(), &EFI_DEVICE_PATH_PROTOCOL_GUID, reinterpret_cast<void**>(&Device)) !=
      EFI_SUCCESS)
    return nullptr;
  // Starts at 2 to count the terminating null character, which belongs to the file-path node.
  UINT32 NameBytes = 2;
  for (const CHAR16* C = Name; *C != 0; ++C) NameBytes += 2;
  UINT32 Used = 0;
  const auto* Node = reinterpret_cast<const UINT8*>(Device);
  for (;;) {
    const auto* Header = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Node);
    const UINT16 Length = DevicePathNodeLength(Header);
    if (Header->Type == END_DEVICE_PATH_TYPE) break;
    // A node is at least its 4-byte header; a length of 0 would keep this loop on the same node
    // forever. The sum keeps room for the file node and the 4-byte end node after the node being
    // copied.
    if (Length < 4 || Used + Length + 4 + NameBytes + 4 > sizeof PathBuffer) return nullptr;
    for (UINT16 I = 0; I < Length; ++I) PathBuffer[Used++] = Node[I];
    Node += Length;
  }
  // The length covers the node's header too and is stored low byte first. For \testbed-run, 13
  // characters with the null take 26 bytes, so the node is 30 bytes long: 0x1E, 0x00.
  const UINT32 FileNodeLength = 4 + NameBytes;
  PathBuffer[Used++] = MEDIA_DEVICE_PATH;
  PathBuffer[Used++] = MEDIA_FILEPATH_DP;
  PathBuffer[Used++] = static_cast<UINT8>(FileNodeLength);
  PathBuffer[Used++] = static_cast<UINT8>(FileNodeLength >> 8);
  for (const CHAR16* C = Name;; ++C) {
    PathBuffer[Used++] = static_cast<UINT8>(*C);
    PathBuffer[Used++] = static_cast<UINT8>(*C >> 8);
    if (*C == 0) break;
  }
  PathBuffer[Used++] = END_DEVICE_PATH_TYPE;
  PathBuffer[Used++] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  PathBuffer[Used++] = 4;
  PathBuffer[Used++] = 0;
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(PathBuffer);
}

}  // namespace

EFI_STATUS LoadFromOwnDisk(EFI_HANDLE* Image, const CHAR16* FileName) {
  EFI_DEVICE_PATH_PROTOCOL* Path = FileOnOwnDevice(FileName);
  if (Path == nullptr) return EFI_NOT_FOUND;
  *Image = nullptr;
  // With no source buffer, the firmware reads the file that Path names.
  return Bs->LoadImage(FALSE, Self, Path, nullptr, 0, Image);
}

UINT8* ReadOwnFile(const CHAR16* Name, UINTN* Size) {
  EFI_FILE_PROTOCOL* File = OpenOwnFile(Name);
  if (File == nullptr) return nullptr;
  UINT64 End = 0;
  EFI_PHYSICAL_ADDRESS Pages = 0;
  UINT8* Data = nullptr;
  // Position ~0 means the end of the file, so the position read back is its size. The limit on End
  // keeps the rounding up to whole pages from wrapping: 5000 bytes give (5000 + 4095) >> 12 = 2
  // pages.
  if (File->SetPosition(File, ~0ULL) == EFI_SUCCESS && File->GetPosition(File, &End) == EFI_SUCCESS &&
      File->SetPosition(File, 0) == EFI_SUCCESS && End <= ~UINTN{0} - 0xFFF &&
      Bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, static_cast<UINTN>((End + 0xFFF) >> 12), &Pages) ==
          EFI_SUCCESS) {
    *Size = static_cast<UINTN>(End);
    // A short read counts as failure. Size is written before the outcome is known, so it has
    // meaning only with a non-null result.
    if (File->Read(File, Size, reinterpret_cast<void*>(static_cast<UINTN>(Pages))) == EFI_SUCCESS && *Size == End)
      Data = reinterpret_cast<UINT8*>(static_cast<UINTN>(Pages));
  }
  File->Close(File);
  return Data;
}

bool ReadOwnTextFile(const CHAR16* Name, char* Text, UINTN Capacity) {
  EFI_FILE_PROTOCOL* File = OpenOwnFile(Name);
  if (File == nullptr || Capacity == 0) return false;
  // Leaves one byte for the null. A longer first line is cut to Capacity - 1 characters.
  UINTN Size = Capacity - 1;
  const bool Read = File->Read(File, &Size, Text) == EFI_SUCCESS;
  File->Close(File);
  if (!Read) return false;
  // Read has set Size to the bytes it delivered, so the scan stays within them. The text "shadow
  // 2" followed by a line end stops at index 8.
  UINTN End = 0;
  while (End < Size && Text[End] != '\n' && Text[End] != '\r') ++End;
  Text[End] = 0;
  return true;
}
