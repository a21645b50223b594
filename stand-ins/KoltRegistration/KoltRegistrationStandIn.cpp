/*
 * Keeps functions under a table GUID and number, a list of pointer locations and one shared
 * buffer, and offers them through a protocol made of static functions. Those functions get no
 * instance argument, so they reach the object through current_; the address-change callback gets
 * its object as event context instead. Start stores the runtime services that callback converts
 * with, so it must run before the event can fire.
 */
#include "KoltRegistrationStandIn.h"

#include <algorithm>
#include <cstring>

namespace standin {

KoltRegistration* KoltRegistration::current_ = nullptr;

bool KoltRegistration::Key::operator<(const Key& other) const {
  // Raw GUID bytes give the map a consistent order, not a numeric one; number breaks ties within a
  // table.
  int c = std::memcmp(&table, &other.table, sizeof(EFI_GUID));
  return c != 0 ? c < 0 : number < other.number;
}

KoltRegistration::KoltRegistration(void* shared_buffer, UINTN shared_size) : shared_(shared_buffer), shared_size_(shared_size) {
  current_ = this;
  protocol_.RegisterFunction = RegisterFunction;
  protocol_.ExecuteFunction = ExecuteFunction;
  protocol_.AddRuntimePointer = AddRuntimePointer;
  protocol_.RemoveRuntimePointer = RemoveRuntimePointer;
  protocol_.GetSharedBuffer = GetSharedBuffer;
}

KoltRegistration::~KoltRegistration() {
  // A newer instance may have taken current_ over, and clearing it then would cut that one off.
  if (current_ == this) current_ = nullptr;
}

EFI_STATUS KoltRegistration::Start(EFI_BOOT_SERVICES* bs, EFI_RUNTIME_SERVICES* rt) {
  rt_ = rt;
  return bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, VirtualAddressChange, this, &gEfiEventVirtualAddressChangeGuid, &event_);
}

EFI_STATUS EFIAPI KoltRegistration::RegisterFunction(EFI_GUID* table, UINT32 number, KOLT_FUNCTION function) {
  if (!current_ || !table || !function) return EFI_INVALID_PARAMETER;
  // Registering the same table and number again replaces the earlier function.
  current_->functions_[Key{*table, number}] = function;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI KoltRegistration::ExecuteFunction(EFI_GUID* table, UINT32 number, VOID* buffer, UINT32 size) {
  if (!current_ || !table) return EFI_INVALID_PARAMETER;
  if (!buffer || size < sizeof(KOLT_HEADER)) return EFI_INVALID_PARAMETER;
  auto it = current_->functions_.find(Key{*table, number});
  if (it == current_->functions_.end()) return kUnknownFunction;
  return it->second(buffer);
}

EFI_STATUS EFIAPI KoltRegistration::AddRuntimePointer(VOID** pointer) {
  if (!current_ || !pointer) return EFI_INVALID_PARAMETER;
  auto& p = current_->pointers_;
  // A location listed twice would be converted twice, the second time from an already virtual
  // address.
  if (std::find(p.begin(), p.end(), pointer) == p.end()) p.push_back(pointer);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI KoltRegistration::RemoveRuntimePointer(VOID** pointer) {
  if (!current_ || !pointer) return EFI_INVALID_PARAMETER;
  auto& p = current_->pointers_;
  auto it = std::find(p.begin(), p.end(), pointer);
  if (it == p.end()) return EFI_NOT_FOUND;
  p.erase(it);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI KoltRegistration::GetSharedBuffer(VOID** buffer, UINTN* size) {
  if (!current_ || !buffer || !size) return EFI_INVALID_PARAMETER;
  *buffer = current_->shared_;
  *size = current_->shared_size_;
  return EFI_SUCCESS;
}

VOID EFIAPI KoltRegistration::VirtualAddressChange(EFI_EVENT, VOID* context) {
  auto* self = static_cast<KoltRegistration*>(context);
  // ConvertPointer rewrites the pointer held at the listed location, so the location itself must
  // still exist when the event fires.
  for (VOID** pointer : self->pointers_) self->rt_->ConvertPointer(0, pointer);
  self->rt_->ConvertPointer(0, &self->shared_);
}

}  // namespace standin
