/** @file
  The flash event-log service and its SMM twin: records in the board's
  flash event log (the area of PCD tokens 26 and 27), each a
  FLASH_EVENT_RECORD (type, length, six BCD RTC bytes, then the event
  bytes). Slot 0 is reserved; slots 1 to 4 are used.
**/
#ifndef FIRMWARE_PROTOCOL_FLASH_EVENT_LOG_H_
#define FIRMWARE_PROTOCOL_FLASH_EVENT_LOG_H_

#include <Uefi/UefiBaseType.h>

#define FLASH_EVENT_LOG_PROTOCOL_GUID \
  { 0x6A73DEEB, 0x63C0, 0x49C6, { 0xA5, 0xD4, 0x94, 0xCF, 0xE0, 0x10, 0x0F, 0xE3 } }
#define SMM_FLASH_EVENT_LOG_PROTOCOL_GUID \
  { 0x5BB70807, 0xA645, 0x4C43, { 0x86, 0xB5, 0x9D, 0x72, 0xE1, 0x45, 0x35, 0xEF } }

#define FLASH_EVENT_RECORD_HEADER_SIZE  8       ///< type, length, six time bytes
#define FLASH_EVENT_RECORD_MAX          255     ///< the length is one byte

typedef struct _FLASH_EVENT_LOG_PROTOCOL FLASH_EVENT_LOG_PROTOCOL;

typedef EFI_STATUS (EFIAPI *FLASH_EVENT_LOG_RESERVED)(IN FLASH_EVENT_LOG_PROTOCOL *This);
/// Appends a record of RecordType whose bytes from offset 8 are Data, with
/// the RTC time; EFI_OUT_OF_RESOURCES when the log has no room.
typedef EFI_STATUS (EFIAPI *FLASH_EVENT_LOG_WRITE)(IN FLASH_EVENT_LOG_PROTOCOL *This, IN UINT8 RecordType,
                                                   IN UINT32 Reserved1, IN UINT32 Reserved2, IN UINTN Size,
                                                   IN UINT8 *Data);
/// Erases the log.
typedef EFI_STATUS (EFIAPI *FLASH_EVENT_LOG_CLEAR)(IN FLASH_EVENT_LOG_PROTOCOL *This);
/// *Record NULL: the first record; otherwise the one after *Record. The
/// pointer stays valid until the log changes. EFI_NOT_FOUND past the last.
typedef EFI_STATUS (EFIAPI *FLASH_EVENT_LOG_READ_NEXT)(IN FLASH_EVENT_LOG_PROTOCOL *This, IN OUT UINT8 **Record);
/// Appends a complete record unchanged (its time stamp included).
typedef EFI_STATUS (EFIAPI *FLASH_EVENT_LOG_WRITE_RECORD)(IN FLASH_EVENT_LOG_PROTOCOL *This, IN UINT8 *Record);

struct _FLASH_EVENT_LOG_PROTOCOL {
  FLASH_EVENT_LOG_RESERVED      Reserved;      ///< slot 0
  FLASH_EVENT_LOG_WRITE         Write;         ///< slot 1
  FLASH_EVENT_LOG_CLEAR         Clear;         ///< slot 2
  FLASH_EVENT_LOG_READ_NEXT     ReadNext;      ///< slot 3
  FLASH_EVENT_LOG_WRITE_RECORD  WriteRecord;   ///< slot 4
};

typedef FLASH_EVENT_LOG_PROTOCOL  SMM_FLASH_EVENT_LOG_PROTOCOL;

extern EFI_GUID  gFlashEventLogProtocolGuid;
extern EFI_GUID  gSmmFlashEventLogProtocolGuid;

#endif // FIRMWARE_PROTOCOL_FLASH_EVENT_LOG_H_
