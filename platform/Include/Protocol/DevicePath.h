/** @file
  Device path protocol and the standard device path nodes. Nodes are packed
  byte records: a 4-byte header (type, sub-type, 16-bit length) and a body.
**/
#ifndef PLATFORM_PROTOCOL_DEVICE_PATH_H_
#define PLATFORM_PROTOCOL_DEVICE_PATH_H_

#include <Uefi/UefiBaseType.h>

// Lays out the nodes that, placed end to end in memory, name a device or a boot target. A reader
// looks at Type and SubType to choose the structure, then adds Length to the node's address to
// reach the next one, until an end node stops the walk. Packing is switched on for all the nodes
// because they are byte streams with no padding, and the asserts after it check the resulting
// sizes.
#define EFI_DEVICE_PATH_PROTOCOL_GUID \
  { 0x09576e91, 0x6d3f, 0x11d2, { 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b } }

#pragma pack(1)

// Length counts the header as well as the body and is stored low byte first; a PCI node of 6 bytes
// holds {6, 0}. It is a byte array so that it can be read at any address. A value below 4 would
// keep a walk from advancing properly.
typedef struct {
  UINT8  Type;
  UINT8  SubType;
  UINT8  Length[2];
} EFI_DEVICE_PATH_PROTOCOL;
typedef EFI_DEVICE_PATH_PROTOCOL EFI_DEVICE_PATH;

//
// Hardware device paths.
//
#define HARDWARE_DEVICE_PATH  0x01

// Function comes before Device in the body, the reverse of the usual device.function notation.
#define HW_PCI_DP  0x01
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL  Header;
  UINT8                     Function;
  UINT8                     Device;
} PCI_DEVICE_PATH;

#define HW_PCCARD_DP  0x02
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL  Header;
  UINT8                     FunctionNumber;
} PCCARD_DEVICE_PATH;

// 4 + 4 + 8 + 8 gives 24 bytes, with both addresses naturally aligned only if the node itself is.
#define HW_MEMMAP_DP  0x03
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL  Header;
  UINT32                    MemoryType;
  EFI_PHYSICAL_ADDRESS      StartingAddress;
  EFI_PHYSICAL_ADDRESS      EndingAddress;
} MEMMAP_DEVICE_PATH;

// The structure is the fixed part only; data defined by the GUID's owner may follow it, and Length
// then exceeds 20.
#define HW_VENDOR_DP  0x04
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL  Header;
  EFI_GUID                  Guid;
} VENDOR_DEVICE_PATH;

#define HW_CONTROLLER_DP  0x05
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL  Header;
  UINT32                    ControllerNumber;
} CONTROLLER_DEVICE_PATH;

//
// ACPI device paths.
//
#define ACPI_DEVICE_PATH  0x02

#define ACPI_DP  0x01
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL  Header;
  UINT32                    HID;
  UINT32                    UID;
} ACPI_HID_DEVICE_PATH;

// Three null-terminated strings follow the 16 fixed bytes, so take the node's size from Length and
// not from sizeof.
#define ACPI_EXTENDED_DP  0x02
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL  Header;
  UINT32                    HID;
  UINT32                    UID;
  UINT32                    CID;
} ACPI_EXTENDED_HID_DEVICE_PATH;

// Holds one ADR value; further ones may follow, and Length tells how many: 12 means two.
#define ACPI_ADR_DP  0x03
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL  Header;
  UINT32                    ADR;
} ACPI_ADR_DEVICE_PATH;

#define PNP_EISA_ID_CONST       0x41d0
// Puts the number in the high half and the name in the low half: EISA_PNP_ID (0x0A03) gives
// 0x0A0341D0.
#define EISA_ID(_Name, _Num)    ((UINT32)((_Name) | (_Num) << 16))
#define EISA_PNP_ID(_PNPId)     (EISA_ID (PNP_EISA_ID_CONST, (_PNPId)))
#define EFI_PNP_ID(_PNPId)      (EISA_ID (PNP_EISA_ID_CONST, (_PNPId)))
// Reverses the packing: 0x0A0341D0 >> 16 gives 0x0A03. The name half is tested separately, with
// PNP_EISA_ID_MASK against PNP_EISA_ID_CONST.
#define EISA_ID_TO_NUM(_Id)     ((_Id) >> 16)
#define PNP_EISA_ID_MASK        0xffff

//
// Messaging device paths.
//
#define MESSAGING_DEVICE_PATH  0x03

#define MSG_ATAPI_DP  0x01
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL  Header;
  UINT8                     PrimarySecondary;
  UINT8                     SlaveMaster;
  UINT16                    Lun;
} ATAPI_DEVICE_PATH;

#define MSG_SCSI_DP  0x02
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL  Header;
  UINT16                    Pun;
  UINT16                    Lun;
} SCSI_DEVICE_PATH;

#define MSG_USB_DP  0x05
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL  Header;
  UINT8                     ParentPortNumber;
  UINT8                     InterfaceNumber;
} USB_DEVICE_PATH;

#define MSG_USB_CLASS_DP  0x0f
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL  Header;
  UINT16                    VendorId;
  UINT16                    ProductId;
  UINT8                     DeviceClass;
  UINT8                     DeviceSubClass;
  UINT8                     DeviceProtocol;
} USB_CLASS_DEVICE_PATH;

// The address field has a fixed size of 32 bytes whatever the real address length, so the node is
// 4 + 32 + 1 = 37 bytes; IfType tells how to read it.
#define MSG_MAC_ADDR_DP  0x0b
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL  Header;
  EFI_MAC_ADDRESS           MacAddress;
  UINT8                     IfType;
} MAC_ADDR_DEVICE_PATH;

#define MSG_IPv4_DP  0x0c
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL  Header;
  EFI_IPv4_ADDRESS          LocalIpAddress;
  EFI_IPv4_ADDRESS          RemoteIpAddress;
  UINT16                    LocalPort;
  UINT16                    RemotePort;
  UINT16                    Protocol;
  BOOLEAN                   StaticIpAddress;
  EFI_IPv4_ADDRESS          GatewayIpAddress;
  EFI_IPv4_ADDRESS          SubnetMask;
} IPv4_DEVICE_PATH;

#define MSG_UART_DP  0x0e
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL  Header;
  UINT32                    Reserved;
  UINT64                    BaudRate;
  UINT8                     DataBits;
  UINT8                     Parity;
  UINT8                     StopBits;
} UART_DEVICE_PATH;

#define MSG_VENDOR_DP  0x0a
// Same layout as the hardware vendor node; only Type and SubType in the header tell the two apart.
typedef VENDOR_DEVICE_PATH VENDOR_DEFINED_DEVICE_PATH;

#define MSG_SATA_DP  0x12
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL  Header;
  UINT16                    HBAPortNumber;
  UINT16                    PortMultiplierPortNumber;
  UINT16                    Lun;
} SATA_DEVICE_PATH;

#define MSG_NVME_NAMESPACE_DP  0x17
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL  Header;
  UINT32                    NamespaceId;
  UINT64                    NamespaceUuid;
} NVME_NAMESPACE_DEVICE_PATH;

//
// Media device paths.
//
#define MEDIA_DEVICE_PATH  0x04

// PartitionStart and PartitionSize count logical blocks, not bytes. SignatureType selects how
// Signature is read: an MBR signature fills only its first 4 bytes, a GUID all 16.
#define MEDIA_HARDDRIVE_DP  0x01
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL  Header;
  UINT32                    PartitionNumber;
  UINT64                    PartitionStart;
  UINT64                    PartitionSize;
  UINT8                     Signature[16];
  UINT8                     MBRType;
  UINT8                     SignatureType;
} HARDDRIVE_DEVICE_PATH;

#define MBR_TYPE_PCAT                        0x01
#define MBR_TYPE_EFI_PARTITION_TABLE_HEADER  0x02
#define NO_DISK_SIGNATURE                    0x00
#define SIGNATURE_TYPE_MBR                   0x01
#define SIGNATURE_TYPE_GUID                  0x02

#define MEDIA_CDROM_DP  0x02
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL  Header;
  UINT32                    BootEntry;
  UINT64                    PartitionStart;
  UINT64                    PartitionSize;
} CDROM_DEVICE_PATH;

// Has no structure of its own; the body is a GUID with optional data, as in VENDOR_DEVICE_PATH.
#define MEDIA_VENDOR_DP  0x03

#define MEDIA_FILEPATH_DP  0x04
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL  Header;
  // Start of a null-terminated string that runs past the structure, so sizeof does not give the
  // node's size.
  CHAR16                    PathName[1];
} FILEPATH_DEVICE_PATH;
// Bytes before the name, 4 here. A node's length is this plus the string with its terminator:
// "a.efi" takes 4 + 6 * 2 = 16.
#define SIZE_OF_FILEPATH_DEVICE_PATH  OFFSET_OF (FILEPATH_DEVICE_PATH, PathName)

#define MEDIA_PROTOCOL_DP  0x05
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL  Header;
  EFI_GUID                  Protocol;
} MEDIA_PROTOCOL_DEVICE_PATH;

#define MEDIA_PIWG_FW_FILE_DP  0x06
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL  Header;
  EFI_GUID                  FvFileName;
} MEDIA_FW_VOL_FILEPATH_DEVICE_PATH;

// Identical in layout to the firmware file node above, so SubType must be checked before the GUID
// is taken as a volume or a file name.
#define MEDIA_PIWG_FW_VOL_DP  0x07
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL  Header;
  EFI_GUID                  FvName;
} MEDIA_FW_VOL_DEVICE_PATH;

#define MEDIA_RELATIVE_OFFSET_RANGE_DP  0x08
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL  Header;
  UINT32                    Reserved;
  UINT64                    StartingOffset;
  UINT64                    EndingOffset;
} MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH;

//
// Legacy (BBS) boot device path.
//
#define BBS_DEVICE_PATH  0x05

#define BBS_BBS_DP  0x01
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL  Header;
  UINT16                    DeviceType;
  UINT16                    StatusFlag;
  // First byte of a null-terminated ASCII description that continues beyond the structure; the
  // fixed part before it is 8 bytes.
  CHAR8                     String[1];
} BBS_BBS_DEVICE_PATH;

#define BBS_TYPE_FLOPPY           0x01
#define BBS_TYPE_HARDDRIVE        0x02
#define BBS_TYPE_CDROM            0x03
#define BBS_TYPE_PCMCIA           0x04
#define BBS_TYPE_USB              0x05
#define BBS_TYPE_EMBEDDED_NETWORK 0x06
#define BBS_TYPE_BEV              0x80
#define BBS_TYPE_UNKNOWN          0xFF

//
// End nodes.
//
#define END_DEVICE_PATH_TYPE                  0x7f
#define END_ENTIRE_DEVICE_PATH_SUBTYPE        0xFF
// Ends one instance of a multi-instance path and another follows, so a walk over the whole path
// goes on here and stops only at END_ENTIRE_DEVICE_PATH_SUBTYPE.
#define END_INSTANCE_DEVICE_PATH_SUBTYPE      0x01
#define END_DEVICE_PATH_LENGTH                (sizeof (EFI_DEVICE_PATH_PROTOCOL))

#pragma pack()

// These sizes hold only with byte packing. The hard drive node is 4 + 4 + 8 + 8 + 16 + 1 + 1 = 42
// bytes; natural alignment would pad it to 48 and break every stored path.
static_assert (sizeof (EFI_DEVICE_PATH_PROTOCOL) == 4, "device path header");
static_assert (sizeof (PCI_DEVICE_PATH) == 6, "PCI node");
static_assert (sizeof (MEMMAP_DEVICE_PATH) == 24, "memory-mapped node");
static_assert (sizeof (VENDOR_DEVICE_PATH) == 20, "vendor node");
static_assert (sizeof (ACPI_HID_DEVICE_PATH) == 12, "ACPI node");
static_assert (sizeof (ACPI_EXTENDED_HID_DEVICE_PATH) == 16, "ACPI extended node");
static_assert (sizeof (USB_DEVICE_PATH) == 6, "USB node");
static_assert (sizeof (USB_CLASS_DEVICE_PATH) == 11, "USB class node");
static_assert (sizeof (MAC_ADDR_DEVICE_PATH) == 37, "MAC node");
static_assert (sizeof (UART_DEVICE_PATH) == 19, "UART node");
static_assert (sizeof (SATA_DEVICE_PATH) == 10, "SATA node");
static_assert (sizeof (HARDDRIVE_DEVICE_PATH) == 42, "hard drive node");
static_assert (sizeof (CDROM_DEVICE_PATH) == 24, "CD-ROM node");
static_assert (sizeof (MEDIA_FW_VOL_FILEPATH_DEVICE_PATH) == 20, "FV file node");
// Counts one byte of String: 4 + 2 + 2 + 1.
static_assert (sizeof (BBS_BBS_DEVICE_PATH) == 9, "BBS node");

extern EFI_GUID  gEfiDevicePathProtocolGuid;

#endif // PLATFORM_PROTOCOL_DEVICE_PATH_H_
