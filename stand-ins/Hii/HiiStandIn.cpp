/*
 * Serves the HII database, string and form-browser protocols from parsed package lists held in
 * memory. StartDxe clears what an earlier boot left, places the three tables in boot memory and
 * installs them. A call then enters through HiiThunks, which finds the object again from the
 * table's address and passes the arguments on. A handle is the address of a Record and is looked
 * up before use. SendForm shows nothing itself: it records what was asked for and gives back
 * prepared answers, while refused lists leave their reason in refusals_.
 */
#include "HiiStandIn.h"

#include <Protocol/SetupBrowserGate.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

#include "cores/DxeCore.h"

namespace standin {

// The address of a Record is the HII handle given out, so it must stay in place while registered.
// records_ holds pointers, which leaves the addresses alone when the vector grows or shrinks.
struct HiiStandIn::Record {
  EFI_HANDLE driver = nullptr;
  hii::PackageList list;
};

// The three protocol tables, with the way back to the stand-in.
struct HiiStandIn::Tables {
  EFI_HII_DATABASE_PROTOCOL database;
  EFI_HII_STRING_PROTOCOL string;
  EFI_FORM_BROWSER2_PROTOCOL browser;
  HiiStandIn* self;
};

namespace {

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0; }

// Ignores the case of ASCII letters but needs the full code to agree: en-us matches en-US, en does
// not. b must not be null.
bool SameLanguage(const std::string& a, const CHAR8* b) {
  const size_t n = std::strlen(b);
  if (n != a.size()) return false;
  for (size_t i = 0; i < n; ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::u16string Text(const CHAR16* s) { return s == nullptr ? std::u16string() : std::u16string(s); }

// The first package with the language wins. The pointer leads into list.packages and can go stale
// as soon as a package is added or removed.
hii::StringPackage* FindLanguage(hii::PackageList& list, const CHAR8* language) {
  for (auto& p : list.packages) {
    if (p.strings && SameLanguage(p.strings->language, language)) return &*p.strings;
  }
  return nullptr;
}

// Copies `text` (with its NUL) to a caller's buffer of `*size` bytes.
EFI_STATUS CopyOut(const std::string& text, CHAR8* out, UINTN* size) {
  // The NUL makes need at least 1, so a null out with a size of 0 gets the needed size back and
  // the copy is not reached.
  const UINTN need = text.size() + 1;
  if (*size < need) {
    *size = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(out, text.c_str(), need);
  *size = need;
  return EFI_SUCCESS;
}

// Whether a changed list still fits the package and list length fields.
bool Fits(const hii::PackageList& list) {
  // The list header and the end package, 24 bytes, are there even in a list without packages.
  size_t total = sizeof(EFI_HII_PACKAGE_LIST_HEADER) + sizeof(EFI_HII_PACKAGE_HEADER);
  for (const auto& p : list.packages) {
    const size_t size = p.strings ? hii::StringPackageSize(*p.strings) : p.bytes.size();
    if (size > hii::kMaxPackageSize) return false;
    total += size;
  }
  return total <= hii::kMaxPackageListSize;
}

}  // namespace

// Protocol members: each turns `This` back into the stand-in.
struct HiiThunks {
  // The protocol functions are plain C pointers and get just the table's address. Subtracting the
  // table's offset inside Tables gives the start of the block, where self is found. This needs the
  // installed table; a copy made by a caller would lead to the wrong memory.
  template <typename T>
  static HiiStandIn& Self(const T* member, size_t offset) {
    const auto* tables = reinterpret_cast<const HiiStandIn::Tables*>(reinterpret_cast<const std::byte*>(member) - offset);
    return *tables->self;
  }
  static HiiStandIn& Db(const EFI_HII_DATABASE_PROTOCOL* p) { return Self(p, offsetof(HiiStandIn::Tables, database)); }
  static HiiStandIn& Str(const EFI_HII_STRING_PROTOCOL* p) { return Self(p, offsetof(HiiStandIn::Tables, string)); }
  static HiiStandIn& Browser(const EFI_FORM_BROWSER2_PROTOCOL* p) { return Self(p, offsetof(HiiStandIn::Tables, browser)); }

  static EFI_STATUS EFIAPI NewPack(const EFI_HII_DATABASE_PROTOCOL* This, const EFI_HII_PACKAGE_LIST_HEADER* list,
                                   EFI_HANDLE driver, EFI_HII_HANDLE* handle) {
    return Db(This).NewPackageList(list, driver, handle);
  }
  static EFI_STATUS EFIAPI RemovePack(const EFI_HII_DATABASE_PROTOCOL* This, EFI_HII_HANDLE handle) {
    return Db(This).RemovePackageList(handle);
  }
  static EFI_STATUS EFIAPI UpdatePack(const EFI_HII_DATABASE_PROTOCOL* This, EFI_HII_HANDLE handle,
                                      const EFI_HII_PACKAGE_LIST_HEADER* list) {
    return Db(This).UpdatePackageList(handle, list);
  }
  static EFI_STATUS EFIAPI ListPacks(const EFI_HII_DATABASE_PROTOCOL* This, UINT8 type, const EFI_GUID* guid,
                                     UINTN* length, EFI_HII_HANDLE* handles) {
    return Db(This).ListPackageLists(type, guid, length, handles);
  }
  static EFI_STATUS EFIAPI ExportPacks(const EFI_HII_DATABASE_PROTOCOL* This, EFI_HII_HANDLE handle, UINTN* size,
                                       EFI_HII_PACKAGE_LIST_HEADER* buffer) {
    return Db(This).ExportPackageLists(handle, size, buffer);
  }
  // No change notices are sent, so registering is turned down and UnregisterNotify has nothing it
  // could find.
  static EFI_STATUS EFIAPI RegisterNotify(const EFI_HII_DATABASE_PROTOCOL*, UINT8, const EFI_GUID*,
                                          EFI_HII_DATABASE_NOTIFY, EFI_HII_DATABASE_NOTIFY_TYPE, EFI_HANDLE*) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI UnregisterNotify(const EFI_HII_DATABASE_PROTOCOL*, EFI_HANDLE) { return EFI_NOT_FOUND; }
  // No keyboard layouts are held: the length comes back as 0, and the calls to get and set a
  // layout find nothing.
  static EFI_STATUS EFIAPI FindLayouts(const EFI_HII_DATABASE_PROTOCOL*, UINT16* length, EFI_GUID*) {
    if (length == nullptr) return EFI_INVALID_PARAMETER;
    *length = 0;
    return EFI_NOT_FOUND;
  }
  static EFI_STATUS EFIAPI GetLayout(const EFI_HII_DATABASE_PROTOCOL*, const EFI_GUID*, UINT16*,
                                     EFI_HII_KEYBOARD_LAYOUT*) {
    return EFI_NOT_FOUND;
  }
  static EFI_STATUS EFIAPI SetLayout(const EFI_HII_DATABASE_PROTOCOL*, const EFI_GUID*) { return EFI_NOT_FOUND; }
  static EFI_STATUS EFIAPI PackHandle(const EFI_HII_DATABASE_PROTOCOL* This, EFI_HII_HANDLE handle, EFI_HANDLE* driver) {
    return Db(This).GetPackageListHandle(handle, driver);
  }

  // The font information is dropped here, so strings added by this route have no font.
  static EFI_STATUS EFIAPI NewString(const EFI_HII_STRING_PROTOCOL* This, EFI_HII_HANDLE handle, EFI_STRING_ID* id,
                                     const CHAR8* language, const CHAR16* languageName, const EFI_STRING text,
                                     const EFI_FONT_INFO*) {
    return Str(This).NewString(handle, id, language, languageName, text);
  }
  static EFI_STATUS EFIAPI GetString(const EFI_HII_STRING_PROTOCOL* This, const CHAR8* language, EFI_HII_HANDLE handle,
                                     EFI_STRING_ID id, EFI_STRING text, UINTN* size, EFI_FONT_INFO** font) {
    return Str(This).GetString(language, handle, id, text, size, font);
  }
  static EFI_STATUS EFIAPI SetString(const EFI_HII_STRING_PROTOCOL* This, EFI_HII_HANDLE handle, EFI_STRING_ID id,
                                     const CHAR8* language, const EFI_STRING text, const EFI_FONT_INFO*) {
    return Str(This).SetString(handle, id, language, text);
  }
  static EFI_STATUS EFIAPI GetLanguages(const EFI_HII_STRING_PROTOCOL* This, EFI_HII_HANDLE handle, CHAR8* languages,
                                        UINTN* size) {
    return Str(This).GetLanguages(handle, languages, size);
  }
  static EFI_STATUS EFIAPI GetSecondary(const EFI_HII_STRING_PROTOCOL* This, EFI_HII_HANDLE handle,
                                        const CHAR8* primary, CHAR8* languages, UINTN* size) {
    return Str(This).GetSecondaryLanguages(handle, primary, languages, size);
  }

  static EFI_STATUS EFIAPI SendForm(const EFI_FORM_BROWSER2_PROTOCOL* This, EFI_HII_HANDLE* handles, UINTN count,
                                    EFI_GUID* formSet, EFI_FORM_ID formId, const EFI_SCREEN_DESCRIPTOR* screen,
                                    EFI_BROWSER_ACTION_REQUEST* action) {
    return Browser(This).SendForm(handles, count, formSet, formId, screen, action);
  }
  // The browser keeps no question values of its own to hand out.
  static EFI_STATUS EFIAPI BrowserCallback(const EFI_FORM_BROWSER2_PROTOCOL*, UINTN*, EFI_STRING, BOOLEAN,
                                           const EFI_GUID*, const CHAR16*) {
    return EFI_UNSUPPORTED;
  }
};

HiiStandIn::HiiStandIn(HiiOptions options) : options_(std::move(options)) {}
HiiStandIn::~HiiStandIn() = default;

void HiiStandIn::StartDxe(cores::BootContext& ctx) {
  // Clearing records_ frees the Records, so handles from an earlier boot are no longer valid. The
  // prepared answers start again from the first one.
  records_.clear();
  sendForms_.clear();
  refusals_.clear();
  nextAnswer_ = 0;
  EFI_BOOT_SERVICES* bs = ctx.dxe->BootServices();
  void* pool = nullptr;
  // Without memory for the tables this returns with no protocol installed, and the entry in
  // refusals_ tells why.
  if (EFI_ERROR(bs->AllocatePool(EfiBootServicesData, sizeof(Tables), &pool))) {
    refusals_.push_back("no memory for the HII protocol tables");
    return;
  }
  // This is raw pool memory and no constructor runs, so each member is assigned below. That
  // happens before the first install, so a driver can call a protocol as soon as it finds it.
  tables_ = static_cast<Tables*>(pool);
  // The entries go by position and have to follow the order of the members in the protocol
  // structure.
  tables_->database = {HiiThunks::NewPack,        HiiThunks::RemovePack,       HiiThunks::UpdatePack,
                       HiiThunks::ListPacks,      HiiThunks::ExportPacks,      HiiThunks::RegisterNotify,
                       HiiThunks::UnregisterNotify, HiiThunks::FindLayouts,    HiiThunks::GetLayout,
                       HiiThunks::SetLayout,      HiiThunks::PackHandle};
  tables_->string = {HiiThunks::NewString, HiiThunks::GetString, HiiThunks::SetString, HiiThunks::GetLanguages,
                     HiiThunks::GetSecondary};
  tables_->browser = {HiiThunks::SendForm, HiiThunks::BrowserCallback};
  tables_->self = this;
  EFI_GUID databaseGuid = EFI_HII_DATABASE_PROTOCOL_GUID;
  EFI_GUID stringGuid = EFI_HII_STRING_PROTOCOL_GUID;
  EFI_GUID browserGuid = EFI_FORM_BROWSER2_PROTOCOL_GUID;
  EFI_GUID gateGuid = SETUP_BROWSER_GATE_PROTOCOL_GUID;
  // The database and string protocols share this handle variable, while the browser and the gate
  // each start from a null handle of their own.
  EFI_HANDLE handle = nullptr;
  ctx.dxe->InstallProtocol(&handle, &databaseGuid, &tables_->database);
  ctx.dxe->InstallProtocol(&handle, &stringGuid, &tables_->string);
  if (options_.browser) {
    EFI_HANDLE browser = nullptr;
    ctx.dxe->InstallProtocol(&browser, &browserGuid, &tables_->browser);
  }
  if (options_.browserGate) {
    EFI_HANDLE gate = nullptr;
    // The gate is installed with a null interface: there is nothing to call, and its presence is
    // all a driver can learn from it.
    ctx.dxe->InstallProtocol(&gate, &gateGuid, nullptr);
  }
}

// refusals_ and sendForms_ also stay, until the next StartDxe clears them.
void HiiStandIn::EndBoot() {
  // The tables went with the boot's memory; the records stay readable.
  tables_ = nullptr;
}

// Compares addresses without following the handle, so a null or unknown one from a caller ends as
// not found instead of being read.
HiiStandIn::Record* HiiStandIn::Lookup(EFI_HII_HANDLE handle) const {
  for (const auto& r : records_) {
    if (r.get() == handle) return r.get();
  }
  return nullptr;
}

// The pointer shows later changes to the list and holds until the list is removed or StartDxe runs
// again.
const hii::PackageList* HiiStandIn::Find(EFI_HII_HANDLE handle) const {
  const Record* r = Lookup(handle);
  return r != nullptr ? &r->list : nullptr;
}

// Notes the reason and gives the status back, so a method can refuse in one return statement. Null
// arguments are turned down without a note.
EFI_STATUS HiiStandIn::Refuse(const std::string& call, const std::string& reason) {
  refusals_.push_back(call + ": " + reason);
  return EFI_INVALID_PARAMETER;
}

namespace {

// The bytes of a caller's package list, as far as its header says (bounded).
hii::Read<hii::PackageList> ReadCallerList(const EFI_HII_PACKAGE_LIST_HEADER* list) {
  UINT32 length = 0;
  std::memcpy(&length, &list->PackageLength, sizeof(length));
  // Tested before the span is built, because the span takes its size from this number.
  if (length > hii::kMaxPackageListSize) return {std::nullopt, "package list length above the database's limit"};
  // The header is taken as readable whatever the length says. A length of 10 gives a span of 20
  // bytes, and the parser then refuses the 10 with its own reason.
  const UINT32 readable = std::max<UINT32>(length, sizeof(EFI_HII_PACKAGE_LIST_HEADER));
  return hii::ParsePackageList({reinterpret_cast<const uint8_t*>(list), readable});
}

}  // namespace

EFI_STATUS HiiStandIn::NewPackageList(const EFI_HII_PACKAGE_LIST_HEADER* list, EFI_HANDLE driver,
                                      EFI_HII_HANDLE* handle) {
  if (list == nullptr || handle == nullptr) return EFI_INVALID_PARAMETER;
  auto read = ReadCallerList(list);
  if (!read.value) return Refuse("NewPackageList", read.reason);
  // A GUID can be registered once for each driver; the same GUID under another driver is a
  // separate list.
  for (const auto& r : records_) {
    if (r->driver == driver && SameGuid(r->list.guid, read.value->guid)) {
      return Refuse("NewPackageList", "a list with this GUID is already registered for the driver");
    }
  }
  // The checks are done by now, so handle is written only on success. Moving the pointer into
  // records_ does not move the Record, which keeps the handle valid.
  auto record = std::make_unique<Record>();
  record->driver = driver;
  record->list = std::move(*read.value);
  *handle = record.get();
  records_.push_back(std::move(record));
  return EFI_SUCCESS;
}

EFI_STATUS HiiStandIn::RemovePackageList(EFI_HII_HANDLE handle) {
  const auto it = std::find_if(records_.begin(), records_.end(), [&](const auto& r) { return r.get() == handle; });
  if (it == records_.end()) return EFI_NOT_FOUND;
  // Frees the Record, and with it the list that Find may have handed out for this handle. Other
  // handles are not affected.
  records_.erase(it);
  return EFI_SUCCESS;
}

EFI_STATUS HiiStandIn::UpdatePackageList(EFI_HII_HANDLE handle, const EFI_HII_PACKAGE_LIST_HEADER* list) {
  if (list == nullptr) return EFI_INVALID_PARAMETER;
  Record* record = Lookup(handle);
  if (record == nullptr) return EFI_NOT_FOUND;
  // The whole update is parsed before the record is touched, so a refused one leaves the old list
  // as it was.
  auto read = ReadCallerList(list);
  if (!read.value) return Refuse("UpdatePackageList", read.reason);
  // Every package of a type the update carries is replaced.
  auto& packages = record->list.packages;
  // All removals come before the first addition. In a single loop, an update with an English and a
  // French string package would delete the English one again when the French one came. The type
  // alone decides, so one GUID package replaces all the old GUID packages.
  for (const auto& incoming : read.value->packages) {
    std::erase_if(packages, [&](const hii::Package& p) { return p.type == incoming.type; });
  }
  // The list keeps the GUID it was registered with; the one in the update's header is not used.
  for (auto& incoming : read.value->packages) packages.push_back(std::move(incoming));
  return EFI_SUCCESS;
}

EFI_STATUS HiiStandIn::ListPackageLists(UINT8 type, const EFI_GUID* guid, UINTN* bufferLength,
                                        EFI_HII_HANDLE* handles) {
  // A null buffer is accepted with a length of 0, which lets a caller ask for the size first.
  if (bufferLength == nullptr || (handles == nullptr && *bufferLength > 0)) return EFI_INVALID_PARAMETER;
  // A GUID must be given for the GUID type and left out for the others; the test is true when just
  // one of the two holds.
  if ((type == EFI_HII_PACKAGE_TYPE_GUID) != (guid != nullptr)) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HII_HANDLE> found;
  for (const auto& r : records_) {
    // Asking for all types also matches a list that has no packages.
    const bool match = type == EFI_HII_PACKAGE_TYPE_ALL ||
                       std::any_of(r->list.packages.begin(), r->list.packages.end(), [&](const hii::Package& p) {
                         if (p.type != type) return false;
                         if (guid == nullptr) return true;
                         EFI_GUID own;
                         // The parser has refused GUID packages too short for this read, and
                         // string packages, whose bytes are empty, do not get here because guid is
                         // null for them.
                         std::memcpy(&own, p.bytes.data() + sizeof(EFI_HII_PACKAGE_HEADER), sizeof(own));
                         return SameGuid(*guid, own);
                       });
    if (match) found.push_back(r.get());
  }
  if (found.empty()) return EFI_NOT_FOUND;
  // Counted in bytes, not in handles: three matches need 24 bytes where a pointer has 8.
  const UINTN need = found.size() * sizeof(EFI_HII_HANDLE);
  if (*bufferLength < need) {
    *bufferLength = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(handles, found.data(), need);
  *bufferLength = need;
  return EFI_SUCCESS;
}

EFI_STATUS HiiStandIn::ExportPackageLists(EFI_HII_HANDLE handle, UINTN* bufferSize,
                                          EFI_HII_PACKAGE_LIST_HEADER* buffer) {
  if (bufferSize == nullptr || (buffer == nullptr && *bufferSize > 0)) return EFI_INVALID_PARAMETER;
  std::vector<uint8_t> out;
  // A null handle exports all lists, one behind the other in the order of registration. Each
  // carries its own length, so a reader can step from one to the next.
  if (handle != nullptr) {
    const Record* record = Lookup(handle);
    if (record == nullptr) return EFI_NOT_FOUND;
    // Written anew from the parsed form, so the size can differ from that of the list once
    // registered.
    out = hii::WritePackageList(record->list);
  } else {
    for (const auto& r : records_) {
      const auto bytes = hii::WritePackageList(r->list);
      out.insert(out.end(), bytes.begin(), bytes.end());
    }
  }
  if (*bufferSize < out.size()) {
    *bufferSize = out.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  // With no lists registered, a null handle succeeds with a size of 0, and buffer may then be
  // null.
  if (!out.empty()) std::memcpy(buffer, out.data(), out.size());
  *bufferSize = out.size();
  return EFI_SUCCESS;
}

EFI_STATUS HiiStandIn::GetPackageListHandle(EFI_HII_HANDLE handle, EFI_HANDLE* driver) {
  if (driver == nullptr) return EFI_INVALID_PARAMETER;
  const Record* record = Lookup(handle);
  // An unknown handle counts as an invalid parameter here, while removing, updating and exporting
  // answer not found.
  if (record == nullptr) return EFI_INVALID_PARAMETER;
  *driver = record->driver;
  return EFI_SUCCESS;
}

EFI_STATUS HiiStandIn::NewString(EFI_HII_HANDLE handle, EFI_STRING_ID* id, const CHAR8* language,
                                 const CHAR16* languageName, const CHAR16* text) {
  if (id == nullptr || language == nullptr || text == nullptr || *language == 0) return EFI_INVALID_PARAMETER;
  Record* record = Lookup(handle);
  if (record == nullptr) return EFI_NOT_FOUND;
  // The change is made on a copy, which replaces the record's list only after Fits agrees. A
  // failure on the way leaves the registered strings as they were.
  hii::PackageList list = record->list;
  // A new id is reserved in every language of the list.
  uint32_t last = 0;
  // With 7 as the highest id in one language and 9 in another, the new string gets 10.
  for (const auto& p : list.packages) {
    if (p.strings) last = std::max<uint32_t>(last, p.strings->LastId());
  }
  hii::StringPackage* own = FindLanguage(list, language);
  const bool newLanguage = own == nullptr;
  // A new language can bring its own name as a second string, under the id after the new one. For
  // a language already in the list, languageName is ignored.
  const uint32_t needed = newLanguage && languageName != nullptr ? 2 : 1;
  // With last at 0xFFFE one more id fits, but two would need 0x10000.
  if (last + needed > 0xFFFF) return EFI_OUT_OF_RESOURCES;
  const auto newId = static_cast<EFI_STRING_ID>(last + 1);
  if (newLanguage) {
    hii::StringPackage package;
    package.language = language;
    list.packages.push_back({EFI_HII_PACKAGE_STRINGS, {}, std::move(package)});
  }
  for (auto& p : list.packages) {
    if (!p.strings) continue;
    // The other languages get the same text under the new id, so a lookup works in each of them
    // until SetString puts a translation in.
    p.strings->strings[newId] = {Text(text), std::nullopt};
    if (newLanguage && languageName != nullptr) p.strings->strings[static_cast<EFI_STRING_ID>(newId + 1)] = {Text(languageName), std::nullopt};
  }
  if (newLanguage && languageName != nullptr) {
    // Searched for again, since own was taken before the package was added.
    FindLanguage(list, language)->languageName = static_cast<EFI_STRING_ID>(newId + 1);
  }
  if (!Fits(list)) return EFI_OUT_OF_RESOURCES;
  record->list = std::move(list);
  *id = newId;
  return EFI_SUCCESS;
}

EFI_STATUS HiiStandIn::GetString(const CHAR8* language, EFI_HII_HANDLE handle, EFI_STRING_ID id, EFI_STRING text,
                                 UINTN* size, EFI_FONT_INFO** font) {
  if (language == nullptr || size == nullptr || id == 0 || (text == nullptr && *size > 0)) return EFI_INVALID_PARAMETER;
  Record* record = Lookup(handle);
  if (record == nullptr) return EFI_NOT_FOUND;
  const hii::StringPackage* package = FindLanguage(record->list, language);
  // A language the list lacks and an id the language lacks are reported with different statuses.
  if (package == nullptr) return EFI_INVALID_LANGUAGE;
  const auto it = package->strings.find(id);
  if (it == package->strings.end()) return EFI_NOT_FOUND;
  // Counted in bytes with the NUL, so "OK" needs 6. As need is at least 2, a null text with a size
  // of 0 ends at the next check and is not copied to.
  const UINTN need = (it->second.text.size() + 1) * sizeof(CHAR16);
  if (*size < need) {
    *size = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(text, it->second.text.c_str(), need);
  *size = need;
  if (font != nullptr) *font = nullptr;  // strings carry no font information of their own
  return EFI_SUCCESS;
}

EFI_STATUS HiiStandIn::SetString(EFI_HII_HANDLE handle, EFI_STRING_ID id, const CHAR8* language,
                                 const CHAR16* text) {
  if (language == nullptr || text == nullptr || id == 0) return EFI_INVALID_PARAMETER;
  Record* record = Lookup(handle);
  if (record == nullptr) return EFI_NOT_FOUND;
  hii::StringPackage* package = FindLanguage(record->list, language);
  if (package == nullptr) return EFI_INVALID_LANGUAGE;
  // The id must already exist in this language; new ids come from NewString. Other languages keep
  // their text.
  const auto it = package->strings.find(id);
  if (it == package->strings.end()) return EFI_NOT_FOUND;
  // Changed in place, with the old text kept so it can be put back if the new one does not fit.
  // The entry's font stays.
  const std::u16string before = std::exchange(it->second.text, text);
  if (!Fits(record->list)) {
    it->second.text = before;
    return EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}

EFI_STATUS HiiStandIn::GetLanguages(EFI_HII_HANDLE handle, CHAR8* languages, UINTN* size) {
  if (size == nullptr || (languages == nullptr && *size > 0)) return EFI_INVALID_PARAMETER;
  const Record* record = Lookup(handle);
  if (record == nullptr) return EFI_NOT_FOUND;
  std::string all;
  // The codes are joined in package order, such as en-US;fr-FR, which needs 12 bytes with the NUL.
  // A list without string packages gives an empty string.
  for (const auto& p : record->list.packages) {
    if (!p.strings) continue;
    if (!all.empty()) all += ';';
    all += p.strings->language;
  }
  return CopyOut(all, languages, size);
}

EFI_STATUS HiiStandIn::GetSecondaryLanguages(EFI_HII_HANDLE handle, const CHAR8* primary, CHAR8* languages,
                                             UINTN* size) {
  if (primary == nullptr || size == nullptr || (languages == nullptr && *size > 0)) return EFI_INVALID_PARAMETER;
  Record* record = Lookup(handle);
  if (record == nullptr) return EFI_NOT_FOUND;
  // The primary language has to be in the list. After that the answer is an empty string, which
  // still needs a buffer of 1 byte.
  if (FindLanguage(record->list, primary) == nullptr) return EFI_INVALID_LANGUAGE;
  // String packages here name one language each: no secondary languages.
  return CopyOut({}, languages, size);
}

EFI_STATUS HiiStandIn::SendForm(EFI_HII_HANDLE* handles, UINTN count, const EFI_GUID* formSet, EFI_FORM_ID formId,
                                const EFI_SCREEN_DESCRIPTOR* screen, EFI_BROWSER_ACTION_REQUEST* action) {
  if (handles == nullptr || count == 0) return EFI_INVALID_PARAMETER;
  SendFormCall call;
  // The handles are all resolved before the call is recorded, so one unknown handle leaves a
  // refusal and no entry in sendForms_.
  for (UINTN i = 0; i < count; ++i) {
    const Record* record = Lookup(handles[i]);
    if (record == nullptr) {
      refusals_.push_back("SendForm: handle " + std::to_string(i) + " is not a registered package list");
      return EFI_NOT_FOUND;
    }
    call.handles.push_back(handles[i]);
    // The GUIDs of one handle are kept together, at the same index in formSets as the handle has
    // in handles.
    std::vector<EFI_GUID> guids;
    for (const auto& p : record->list.packages) {
      if (p.type != EFI_HII_PACKAGE_FORMS) continue;
      const auto found = hii::FormSetGuids(p.bytes);
      guids.insert(guids.end(), found.begin(), found.end());
    }
    call.formSets.push_back(std::move(guids));
  }
  if (formSet != nullptr) call.formSetGuid = *formSet;
  call.formId = formId;
  call.screenGiven = screen != nullptr;
  // Recorded before whileShown runs, so the callback finds this call in the list. The callback
  // gets the local object, which a nested SendForm does not move when sendForms_ grows.
  sendForms_.push_back(call);
  if (options_.whileShown) options_.whileShown(call);
  // Picked after the callback, so a SendForm made inside it takes its answer first. With two
  // answers prepared, the third call gets a default BrowserAnswer.
  const BrowserAnswer answer = nextAnswer_ < options_.answers.size() ? options_.answers[nextAnswer_++] : BrowserAnswer{};
  // The action is handed out whatever status the answer carries.
  if (action != nullptr) *action = answer.action;
  return answer.status;
}

}  // namespace standin
