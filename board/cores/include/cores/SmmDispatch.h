// SMM child dispatch protocols beyond the software SMI one: sleep states,
// power button, periodic timer, I/O trap and GPI, plus the board's buffer
// check protocol. Layouts are the published ones where one exists.
#pragma once

#include <PiSmm.h>

#define EFI_SMM_SX_DISPATCH2_PROTOCOL_GUID \
  { 0x456d2859, 0xa84b, 0x4e47, { 0xa2, 0xee, 0x32, 0x76, 0xd8, 0x86, 0x99, 0x7d } }
#define EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL_GUID \
  { 0x1b1183fa, 0x1823, 0x46a7, { 0x88, 0x72, 0x9c, 0x57, 0x87, 0x55, 0x40, 0x9d } }
#define EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL_GUID \
  { 0x4cec368e, 0x8e8e, 0x4d71, { 0x8b, 0xe1, 0x95, 0x8c, 0x45, 0xfc, 0x8a, 0x53 } }
#define EFI_SMM_IO_TRAP_DISPATCH2_PROTOCOL_GUID \
  { 0x58dc368d, 0x7bfa, 0x4e77, { 0xab, 0xbc, 0x0e, 0x29, 0x41, 0x8d, 0xf9, 0x30 } }
#define EFI_SMM_GPI_DISPATCH2_PROTOCOL_GUID \
  { 0x25566b03, 0xb577, 0x4cbf, { 0x95, 0x8c, 0xed, 0x66, 0x3e, 0xa2, 0x43, 0x80 } }
// The board's check that a buffer handed to an SMI handler lies outside SMRAM.
#define SMM_BUFFER_CHECK_PROTOCOL_GUID \
  { 0x7c1f5e3a, 0x2b64, 0x4d0e, { 0x9a, 0x41, 0x3e, 0x77, 0x0c, 0x5b, 0xd2, 0x18 } }

typedef enum { SxS0, SxS1, SxS2, SxS3, SxS4, SxS5, EfiMaximumSleepType } EFI_SLEEP_TYPE;
typedef enum { SxEntry, SxExit, EfiMaximumPhase } EFI_SLEEP_PHASE;
typedef struct {
  EFI_SLEEP_TYPE   Type;
  EFI_SLEEP_PHASE  Phase;
} EFI_SMM_SX_REGISTER_CONTEXT;
typedef struct _EFI_SMM_SX_DISPATCH2_PROTOCOL EFI_SMM_SX_DISPATCH2_PROTOCOL;
struct _EFI_SMM_SX_DISPATCH2_PROTOCOL {
  EFI_STATUS (EFIAPI *Register) (IN CONST EFI_SMM_SX_DISPATCH2_PROTOCOL *This, IN EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                                 IN CONST EFI_SMM_SX_REGISTER_CONTEXT *RegisterContext, OUT EFI_HANDLE *DispatchHandle);
  EFI_STATUS (EFIAPI *UnRegister) (IN CONST EFI_SMM_SX_DISPATCH2_PROTOCOL *This, IN EFI_HANDLE DispatchHandle);
};

typedef enum { EfiPowerButtonEntry, EfiPowerButtonExit, EfiPowerButtonMax } EFI_POWER_BUTTON_PHASE;
typedef struct {
  EFI_POWER_BUTTON_PHASE  Phase;
} EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT;
typedef struct _EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL;
struct _EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL {
  EFI_STATUS (EFIAPI *Register) (IN CONST EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL *This, IN EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                                 IN EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT *RegisterContext, OUT EFI_HANDLE *DispatchHandle);
  EFI_STATUS (EFIAPI *UnRegister) (IN CONST EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL *This, IN EFI_HANDLE DispatchHandle);
};

typedef struct {
  UINT64  Period;           // 100 ns units
  UINT64  SmiTickInterval;  // 100 ns units
} EFI_SMM_PERIODIC_TIMER_REGISTER_CONTEXT;
typedef struct {
  UINT64  ElapsedTime;
} EFI_SMM_PERIODIC_TIMER_CONTEXT;
typedef struct _EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL;
struct _EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL {
  EFI_STATUS (EFIAPI *Register) (IN CONST EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL *This, IN EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                                 IN CONST EFI_SMM_PERIODIC_TIMER_REGISTER_CONTEXT *RegisterContext, OUT EFI_HANDLE *DispatchHandle);
  EFI_STATUS (EFIAPI *UnRegister) (IN CONST EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL *This, IN EFI_HANDLE DispatchHandle);
  EFI_STATUS (EFIAPI *GetNextShorterInterval) (IN CONST EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL *This, IN OUT UINT64 **SmiTickInterval);
};

typedef enum { WriteTrap, ReadTrap, ReadWriteTrap, IoTrapTypeMaximum } EFI_SMM_IO_TRAP_DISPATCH_TYPE;
typedef struct {
  UINT16                         Address;
  UINT16                         Length;
  EFI_SMM_IO_TRAP_DISPATCH_TYPE  Type;
} EFI_SMM_IO_TRAP_REGISTER_CONTEXT;
typedef struct {
  UINT32  WriteData;
} EFI_SMM_IO_TRAP_CONTEXT;
typedef struct _EFI_SMM_IO_TRAP_DISPATCH2_PROTOCOL EFI_SMM_IO_TRAP_DISPATCH2_PROTOCOL;
struct _EFI_SMM_IO_TRAP_DISPATCH2_PROTOCOL {
  EFI_STATUS (EFIAPI *Register) (IN CONST EFI_SMM_IO_TRAP_DISPATCH2_PROTOCOL *This, IN EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                                 IN OUT EFI_SMM_IO_TRAP_REGISTER_CONTEXT *RegisterContext, OUT EFI_HANDLE *DispatchHandle);
  EFI_STATUS (EFIAPI *UnRegister) (IN CONST EFI_SMM_IO_TRAP_DISPATCH2_PROTOCOL *This, IN EFI_HANDLE DispatchHandle);
};

typedef struct {
  UINTN  GpiNum;
} EFI_SMM_GPI_REGISTER_CONTEXT;
typedef struct _EFI_SMM_GPI_DISPATCH2_PROTOCOL EFI_SMM_GPI_DISPATCH2_PROTOCOL;
struct _EFI_SMM_GPI_DISPATCH2_PROTOCOL {
  EFI_STATUS (EFIAPI *Register) (IN CONST EFI_SMM_GPI_DISPATCH2_PROTOCOL *This, IN EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                                 IN CONST EFI_SMM_GPI_REGISTER_CONTEXT *RegisterContext, OUT EFI_HANDLE *DispatchHandle);
  EFI_STATUS (EFIAPI *UnRegister) (IN CONST EFI_SMM_GPI_DISPATCH2_PROTOCOL *This, IN EFI_HANDLE DispatchHandle);
  UINTN       NumSupportedGpis;
};

typedef struct {
  // TRUE when [Buffer, Buffer + Length) is valid memory that does not touch
  // SMRAM (and does not wrap around the address space).
  BOOLEAN (EFIAPI *IsBufferOutsideSmmValid) (IN EFI_PHYSICAL_ADDRESS Buffer, IN UINT64 Length);
} SMM_BUFFER_CHECK_PROTOCOL;

namespace cores {
inline EFI_GUID kSmmSxDispatch2Guid = EFI_SMM_SX_DISPATCH2_PROTOCOL_GUID;
inline EFI_GUID kSmmPowerButtonDispatch2Guid = EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL_GUID;
inline EFI_GUID kSmmPeriodicTimerDispatch2Guid = EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL_GUID;
inline EFI_GUID kSmmIoTrapDispatch2Guid = EFI_SMM_IO_TRAP_DISPATCH2_PROTOCOL_GUID;
inline EFI_GUID kSmmGpiDispatch2Guid = EFI_SMM_GPI_DISPATCH2_PROTOCOL_GUID;
inline EFI_GUID kSmmBufferCheckGuid = SMM_BUFFER_CHECK_PROTOCOL_GUID;
}  // namespace cores
