/** @file
  The older (Framework) SMM dispatch and control protocols that the
  platform's SMM dispatcher offers, and the PI USB dispatch 2 protocol that
  the bridge produces over them.
**/
#ifndef FIRMWARE_PROTOCOL_FRAMEWORK_SMM_DISPATCH_H_
#define FIRMWARE_PROTOCOL_FRAMEWORK_SMM_DISPATCH_H_

#include <PiSmm.h>
#include <Protocol/DevicePath.h>

//
// Framework software-SMI dispatch.
//
#define EFI_SMM_SW_DISPATCH_PROTOCOL_GUID \
  { 0xE541B773, 0xDD11, 0x420C, { 0xB0, 0x26, 0xDF, 0x99, 0x36, 0x53, 0xF8, 0xBF } }

// Declared ahead of its body because the function types below take a pointer to the table, and the
// table in turn holds those function types.
typedef struct _EFI_SMM_SW_DISPATCH_PROTOCOL EFI_SMM_SW_DISPATCH_PROTOCOL;
typedef struct {
  // Must not exceed the producer's MaximumSwiValue. The field is pointer-wide, so an out-of-range
  // number is not cut off by the type and has to be checked.
  UINTN  SwSmiInputValue;
} EFI_SMM_SW_DISPATCH_CONTEXT;
// Returns nothing, so a Framework handler cannot tell the dispatcher whether it handled the SMI.
typedef VOID (EFIAPI *EFI_SMM_SW_DISPATCH) (IN EFI_HANDLE DispatchHandle, IN EFI_SMM_SW_DISPATCH_CONTEXT *DispatchContext);
// The handle stored in DispatchHandle is the only key UnRegister takes, so a caller that may
// withdraw its handler has to keep it.
typedef EFI_STATUS (EFIAPI *EFI_SMM_SW_REGISTER) (IN EFI_SMM_SW_DISPATCH_PROTOCOL *This, IN EFI_SMM_SW_DISPATCH DispatchFunction,
                                                  IN EFI_SMM_SW_DISPATCH_CONTEXT *DispatchContext, OUT EFI_HANDLE *DispatchHandle);
typedef EFI_STATUS (EFIAPI *EFI_SMM_SW_UNREGISTER) (IN EFI_SMM_SW_DISPATCH_PROTOCOL *This, IN EFI_HANDLE DispatchHandle);
struct _EFI_SMM_SW_DISPATCH_PROTOCOL {
  EFI_SMM_SW_REGISTER    Register;
  EFI_SMM_SW_UNREGISTER  UnRegister;
  UINTN                  MaximumSwiValue;
};

//
// USB SMI types (both generations).
//
typedef enum {
  // The numeric values are fixed because both generations' contexts carry this type; a bridge can
  // pass the field on without translating it.
  UsbLegacy = 0,
  UsbWake   = 1
} EFI_USB_SMI_TYPE;

//
// Framework USB-SMI dispatch.
//
#define EFI_SMM_USB_DISPATCH_PROTOCOL_GUID \
  { 0xA05B6FFD, 0x87AF, 0x4E42, { 0x95, 0xC9, 0x62, 0x28, 0xB6, 0x3C, 0xF3, 0xF3 } }

typedef struct _EFI_SMM_USB_DISPATCH_PROTOCOL EFI_SMM_USB_DISPATCH_PROTOCOL;
typedef struct {
  EFI_USB_SMI_TYPE          Type;
  // Selects the USB controller by device path. In a 64-bit build it sits at byte 8, since the
  // four-byte enumeration before it is followed by padding.
  EFI_DEVICE_PATH_PROTOCOL  *Device;
} EFI_SMM_USB_DISPATCH_CONTEXT;
// Differs from the PI handler type in both parameters and result: two arguments and no status
// here. A PI handler therefore needs an adapter function and cannot simply be cast to this type.
typedef VOID (EFIAPI *EFI_SMM_USB_DISPATCH) (IN EFI_HANDLE DispatchHandle, IN EFI_SMM_USB_DISPATCH_CONTEXT *DispatchContext);
typedef EFI_STATUS (EFIAPI *EFI_SMM_USB_REGISTER) (IN EFI_SMM_USB_DISPATCH_PROTOCOL *This, IN EFI_SMM_USB_DISPATCH DispatchFunction,
                                                   IN EFI_SMM_USB_DISPATCH_CONTEXT *DispatchContext, OUT EFI_HANDLE *DispatchHandle);
typedef EFI_STATUS (EFIAPI *EFI_SMM_USB_UNREGISTER) (IN EFI_SMM_USB_DISPATCH_PROTOCOL *This, IN EFI_HANDLE DispatchHandle);
struct _EFI_SMM_USB_DISPATCH_PROTOCOL {
  EFI_SMM_USB_REGISTER    Register;
  EFI_SMM_USB_UNREGISTER  UnRegister;
};

//
// PI USB-SMI dispatch 2.
//
#define EFI_SMM_USB_DISPATCH2_PROTOCOL_GUID \
  { 0xEE9B8D90, 0xC5A6, 0x40A2, { 0xBD, 0xE2, 0x52, 0x55, 0x8D, 0x33, 0xCC, 0xA1 } }

typedef struct _EFI_SMM_USB_DISPATCH2_PROTOCOL EFI_SMM_USB_DISPATCH2_PROTOCOL;
// Same two fields in the same order as EFI_SMM_USB_DISPATCH_CONTEXT, so translating a registration
// is a field-by-field copy. The PI side passes it as CONST, whereas the Framework Register takes a
// writable pointer.
typedef struct {
  EFI_USB_SMI_TYPE          Type;
  EFI_DEVICE_PATH_PROTOCOL  *Device;
} EFI_SMM_USB_REGISTER_CONTEXT;
// DispatchFunction is the PI SMM handler type, which also receives a communication buffer and its
// size and returns a status. Code forwarding from a Framework callback has to supply those
// arguments itself.
typedef EFI_STATUS (EFIAPI *EFI_SMM_USB_REGISTER2) (IN CONST EFI_SMM_USB_DISPATCH2_PROTOCOL *This, IN EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                                                    IN CONST EFI_SMM_USB_REGISTER_CONTEXT *RegisterContext, OUT EFI_HANDLE *DispatchHandle);
typedef EFI_STATUS (EFIAPI *EFI_SMM_USB_UNREGISTER2) (IN CONST EFI_SMM_USB_DISPATCH2_PROTOCOL *This, IN EFI_HANDLE DispatchHandle);
struct _EFI_SMM_USB_DISPATCH2_PROTOCOL {
  EFI_SMM_USB_REGISTER2    Register;
  EFI_SMM_USB_UNREGISTER2  UnRegister;
};

//
// Framework SMM control: where software SMIs are raised.
//
#define EFI_SMM_CONTROL_PROTOCOL_GUID \
  { 0x8D12E231, 0xC667, 0x4FD1, { 0x98, 0xF2, 0x24, 0x49, 0xA7, 0xE7, 0xB2, 0xE5 } }

typedef struct _EFI_SMM_CONTROL_PROTOCOL EFI_SMM_CONTROL_PROTOCOL;
typedef struct {
  // One byte wide, so only I/O ports 0 to 255 can be reported here and in the data register below.
  UINT8  SmiTriggerRegister;
  UINT8  SmiDataRegister;
} EFI_SMM_CONTROL_REGISTER;
// OPTIONAL is only an annotation that expands to nothing; C callers still pass all five arguments.
typedef EFI_STATUS (EFIAPI *EFI_SMM_TRIGGER) (IN EFI_SMM_CONTROL_PROTOCOL *This, IN OUT INT8 *ArgumentBuffer OPTIONAL,
                                              IN OUT UINTN *ArgumentBufferSize OPTIONAL, IN BOOLEAN Periodic OPTIONAL,
                                              IN UINTN ActivationInterval OPTIONAL);
typedef EFI_STATUS (EFIAPI *EFI_SMM_CLEAR) (IN EFI_SMM_CONTROL_PROTOCOL *This, IN BOOLEAN Periodic OPTIONAL);
// Fills a structure the caller provides; nothing is allocated, so there is nothing to free.
typedef EFI_STATUS (EFIAPI *EFI_SMM_GET_REGISTER_INFO) (IN EFI_SMM_CONTROL_PROTOCOL *This, IN OUT EFI_SMM_CONTROL_REGISTER *SmiRegister);
struct _EFI_SMM_CONTROL_PROTOCOL {
  EFI_SMM_TRIGGER            Trigger;
  EFI_SMM_CLEAR              Clear;
  EFI_SMM_GET_REGISTER_INFO  GetRegisterInfo;
  UINTN                      MinimumTriggerPeriod;
};

// Protocol lookup hands back an untyped pointer, so each GUID has to be paired with its own
// structure; the two USB tables are not interchangeable.
extern EFI_GUID  gEfiSmmSwDispatchProtocolGuid;
extern EFI_GUID  gEfiSmmUsbDispatchProtocolGuid;
extern EFI_GUID  gEfiSmmUsbDispatch2ProtocolGuid;
extern EFI_GUID  gEfiSmmControlProtocolGuid;

#endif // FIRMWARE_PROTOCOL_FRAMEWORK_SMM_DISPATCH_H_
