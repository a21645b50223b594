// Stand-in producer of KOLT_REGISTRATION_PROTOCOL (outside the system): a
// function registry by service table and number, the runtime pointer list
// converted through the runtime services' ConvertPointer when the
// virtual-address change is signalled, and a shared work buffer.
#pragma once

#include <Uefi.h>
#include <Protocol/KoltRegistration.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace standin {

class KoltRegistration {
 public:
  // Status ExecuteFunction answers for an unknown table or number.
  static constexpr EFI_STATUS kUnknownFunction = EFI_UNSUPPORTED;
  static constexpr UINTN kSharedBufferSize = 0x10000;

  // SharedBuffer must stay valid for the producer's life (runtime memory).
  explicit KoltRegistration(void* shared_buffer, UINTN shared_size = kSharedBufferSize);
  ~KoltRegistration();

  KOLT_REGISTRATION_PROTOCOL* protocol() { return &protocol_; }
  // Creates the virtual-address-change event through Bs (call once).
  EFI_STATUS Start(EFI_BOOT_SERVICES* bs, EFI_RUNTIME_SERVICES* rt);
  const std::vector<VOID**>& runtime_pointers() const { return pointers_; }
  size_t function_count() const { return functions_.size(); }

 private:
  struct Key {
    EFI_GUID table;
    UINT32 number;
    bool operator<(const Key& other) const;
  };
  static KoltRegistration* current_;
  static EFI_STATUS EFIAPI RegisterFunction(EFI_GUID*, UINT32, KOLT_FUNCTION);
  static EFI_STATUS EFIAPI ExecuteFunction(EFI_GUID*, UINT32, VOID*, UINT32);
  static EFI_STATUS EFIAPI AddRuntimePointer(VOID**);
  static EFI_STATUS EFIAPI RemoveRuntimePointer(VOID**);
  static EFI_STATUS EFIAPI GetSharedBuffer(VOID**, UINTN*);
  static VOID EFIAPI VirtualAddressChange(EFI_EVENT, VOID*);

  KOLT_REGISTRATION_PROTOCOL protocol_{};
  std::map<Key, KOLT_FUNCTION> functions_;
  std::vector<VOID**> pointers_;
  void* shared_;
  UINTN shared_size_;
  EFI_RUNTIME_SERVICES* rt_ = nullptr;
  EFI_EVENT event_ = nullptr;
};

}  // namespace standin
