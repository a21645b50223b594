/*
 * Exposes a PcdDatabase through two C function tables, one with and without GUID arguments and one
 * with GUIDs throughout. The table entries carry no context, so they reach the database through
 * one shared pointer, which a fill function must set before an entry is called. Calls without a
 * GUID go to the dynamic token space, and the database does the lookup by type. Callback
 * registrations are also recorded here, because the database cancels by number while callers
 * cancel by function pointer.
 */
#include "cores/PcdPpi.h"

#include <map>
#include <tuple>

#include "cores/PcdDatabase.h"

namespace cores {

namespace {

// Shared by both tables: filling either one for another database also redirects entries that were
// handed out earlier.
PcdDatabase* gDb = nullptr;

// A null GUID selects the dynamic token space, so the GUID-taking entries accept null too. The
// result refers to the caller's GUID and is not a copy.
const EFI_GUID& Space(const EFI_GUID* g) { return g == nullptr ? kDynamicTokenSpace : *g; }

template <PcdType T>
UINT64 Get(const EFI_GUID* g, UINTN token) { return gDb->Get(Space(g), token, T); }

// Accepts the SKU number and keeps nothing, so a call has no effect on later gets and sets.
VOID EFIAPI SetSku(UINTN) {}
UINT8 EFIAPI Get8(UINTN t) { return static_cast<UINT8>(Get<PcdType::Uint8>(nullptr, t)); }
UINT16 EFIAPI Get16(UINTN t) { return static_cast<UINT16>(Get<PcdType::Uint16>(nullptr, t)); }
UINT32 EFIAPI Get32(UINTN t) { return static_cast<UINT32>(Get<PcdType::Uint32>(nullptr, t)); }
UINT64 EFIAPI Get64(UINTN t) { return Get<PcdType::Uint64>(nullptr, t); }
VOID* EFIAPI GetPtr(UINTN t) { return gDb->GetPtr(kDynamicTokenSpace, t); }
BOOLEAN EFIAPI GetBool(UINTN t) { return static_cast<BOOLEAN>(Get<PcdType::Bool>(nullptr, t)); }
UINTN EFIAPI GetSize(UINTN t) { return gDb->GetSize(kDynamicTokenSpace, t); }
UINT8 EFIAPI Get8Ex(const EFI_GUID* g, UINTN t) { return static_cast<UINT8>(Get<PcdType::Uint8>(g, t)); }
UINT16 EFIAPI Get16Ex(const EFI_GUID* g, UINTN t) { return static_cast<UINT16>(Get<PcdType::Uint16>(g, t)); }
UINT32 EFIAPI Get32Ex(const EFI_GUID* g, UINTN t) { return static_cast<UINT32>(Get<PcdType::Uint32>(g, t)); }
UINT64 EFIAPI Get64Ex(const EFI_GUID* g, UINTN t) { return Get<PcdType::Uint64>(g, t); }
VOID* EFIAPI GetPtrEx(const EFI_GUID* g, UINTN t) { return gDb->GetPtr(Space(g), t); }
BOOLEAN EFIAPI GetBoolEx(const EFI_GUID* g, UINTN t) { return static_cast<BOOLEAN>(Get<PcdType::Bool>(g, t)); }
UINTN EFIAPI GetSizeEx(const EFI_GUID* g, UINTN t) { return gDb->GetSize(Space(g), t); }
EFI_STATUS EFIAPI Set8(UINTN t, UINT8 v) { return gDb->Set(kDynamicTokenSpace, t, PcdType::Uint8, v); }
EFI_STATUS EFIAPI Set16(UINTN t, UINT16 v) { return gDb->Set(kDynamicTokenSpace, t, PcdType::Uint16, v); }
EFI_STATUS EFIAPI Set32(UINTN t, UINT32 v) { return gDb->Set(kDynamicTokenSpace, t, PcdType::Uint32, v); }
EFI_STATUS EFIAPI Set64(UINTN t, UINT64 v) { return gDb->Set(kDynamicTokenSpace, t, PcdType::Uint64, v); }
EFI_STATUS EFIAPI SetPtr(UINTN t, UINTN* size, VOID* b) { return gDb->SetPtr(kDynamicTokenSpace, t, size, b); }
EFI_STATUS EFIAPI SetBool(UINTN t, BOOLEAN v) { return gDb->Set(kDynamicTokenSpace, t, PcdType::Bool, v); }
EFI_STATUS EFIAPI Set8Ex(const EFI_GUID* g, UINTN t, UINT8 v) { return gDb->Set(Space(g), t, PcdType::Uint8, v); }
EFI_STATUS EFIAPI Set16Ex(const EFI_GUID* g, UINTN t, UINT16 v) { return gDb->Set(Space(g), t, PcdType::Uint16, v); }
EFI_STATUS EFIAPI Set32Ex(const EFI_GUID* g, UINTN t, UINT32 v) { return gDb->Set(Space(g), t, PcdType::Uint32, v); }
EFI_STATUS EFIAPI Set64Ex(const EFI_GUID* g, UINTN t, UINT64 v) { return gDb->Set(Space(g), t, PcdType::Uint64, v); }
EFI_STATUS EFIAPI SetPtrEx(const EFI_GUID* g, UINTN t, UINTN* size, VOID* b) { return gDb->SetPtr(Space(g), t, size, b); }
EFI_STATUS EFIAPI SetBoolEx(const EFI_GUID* g, UINTN t, BOOLEAN v) { return gDb->Set(Space(g), t, PcdType::Bool, v); }

using Key = std::tuple<std::string, UINTN, PCD_CALLBACK>;
// Maps token space, token and function to the number AddCallback returned, which is what the
// database needs to cancel.
std::map<Key, int>& Callbacks() {
  static std::map<Key, int> callbacks;
  return callbacks;
}
// The key holds the GUID's raw bytes, not its address, so equal GUIDs stored in different places
// match. The explicit length keeps zero bytes from ending the string early.
std::string SpaceKey(const EFI_GUID* g) {
  const EFI_GUID& s = Space(g);
  return std::string(reinterpret_cast<const char*>(&s), sizeof s);
}

EFI_STATUS EFIAPI CallbackOnSet(const EFI_GUID* g, UINTN t, PCD_CALLBACK fn) {
  if (fn == nullptr) return EFI_INVALID_PARAMETER;
  if (!gDb->Exists(Space(g), t)) return EFI_NOT_FOUND;
  Key key{SpaceKey(g), t, fn};
  // Registering the same triple again succeeds without a second entry, so one cancel is enough.
  if (Callbacks().count(key) != 0) return EFI_SUCCESS;
  // The lambda holds fn by value and does not depend on this call's frame. The database gets g as
  // passed, null included, while the key uses the resolved space.
  Callbacks()[key] = gDb->AddCallback(g, t, [fn](const EFI_GUID* space, UINTN token, void* data, UINTN size) {
    fn(space, token, data, size);
  });
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI CancelCallback(const EFI_GUID* g, UINTN t, PCD_CALLBACK fn) {
  if (fn == nullptr) return EFI_INVALID_PARAMETER;
  auto it = Callbacks().find(Key{SpaceKey(g), t, fn});
  if (it == Callbacks().end()) return EFI_INVALID_PARAMETER;
  // The stored number is used before the erase, which invalidates the iterator.
  gDb->CancelCallback(it->second);
  Callbacks().erase(it);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI GetNextToken(const EFI_GUID* g, UINTN* t) { return gDb->GetNextToken(Space(g), t); }
EFI_STATUS EFIAPI GetNextTokenSpace(const EFI_GUID** g) {
  if (g == nullptr) return EFI_INVALID_PARAMETER;
  // The caller's pointer is both cursor and result: the current space goes in and the next one
  // replaces it.
  const EFI_GUID* next = gDb->GetNextTokenSpace(*g);
  *g = next;
  return EFI_SUCCESS;
}

VOID* EFIAPI GetPtrPi(const EFI_GUID* g, UINTN t) { return gDb->GetPtr(Space(g), t); }
UINTN EFIAPI GetSizePi(const EFI_GUID* g, UINTN t) { return gDb->GetSize(Space(g), t); }

}  // namespace

void FillPiPcdInterface(EFI_PEI_PCD_PPI* t, PcdDatabase* db) {
  // Callback numbers belong to the database that issued them, so a change of database drops them
  // all. Filling the second table from the same database keeps them.
  if (gDb != db) Callbacks().clear();
  gDb = db;
  t->SetSku = SetSku;
  // This table has GUID-taking entries under the plain names, hence the Ex functions; in PCD_PPI,
  // Get8 is the form without a GUID.
  t->Get8 = Get8Ex;
  t->Get16 = Get16Ex;
  t->Get32 = Get32Ex;
  t->Get64 = Get64Ex;
  t->GetPtr = GetPtrPi;
  t->GetBool = GetBoolEx;
  t->GetSize = GetSizePi;
  t->Set8 = Set8Ex;
  t->Set16 = Set16Ex;
  t->Set32 = Set32Ex;
  t->Set64 = Set64Ex;
  t->SetPtr = SetPtrEx;
  t->SetBool = SetBoolEx;
  t->CallbackOnSet = CallbackOnSet;
  t->CancelCallback = CancelCallback;
  t->GetNextToken = GetNextToken;
  t->GetNextTokenSpace = GetNextTokenSpace;
}

void FillPcdInterface(PCD_PPI* t, PcdDatabase* db) {
  if (gDb != db) Callbacks().clear();
  gDb = db;
  t->SetSku = SetSku;
  t->Get8 = Get8;
  t->Get16 = Get16;
  t->Get32 = Get32;
  t->Get64 = Get64;
  t->GetPtr = GetPtr;
  t->GetBool = GetBool;
  t->GetSize = GetSize;
  t->Get8Ex = Get8Ex;
  t->Get16Ex = Get16Ex;
  t->Get32Ex = Get32Ex;
  t->Get64Ex = Get64Ex;
  t->GetPtrEx = GetPtrEx;
  t->GetBoolEx = GetBoolEx;
  t->GetSizeEx = GetSizeEx;
  t->Set8 = Set8;
  t->Set16 = Set16;
  t->Set32 = Set32;
  t->Set64 = Set64;
  t->SetPtr = SetPtr;
  t->SetBool = SetBool;
  t->Set8Ex = Set8Ex;
  t->Set16Ex = Set16Ex;
  t->Set32Ex = Set32Ex;
  t->Set64Ex = Set64Ex;
  t->SetPtrEx = SetPtrEx;
  t->SetBoolEx = SetBoolEx;
  t->CallbackOnSet = CallbackOnSet;
  t->CancelCallback = CancelCallback;
  t->GetNextToken = GetNextToken;
  t->GetNextTokenSpace = GetNextTokenSpace;
}

}  // namespace cores
