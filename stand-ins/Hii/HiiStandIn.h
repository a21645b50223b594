// The HII database, HII string protocol and form browser of the simulated
// board: components outside the system that the BIOS modules register
// their packages with and hand their forms to.
//
//   - EFI_HII_DATABASE_PROTOCOL: package lists registered, updated, removed,
//     listed and exported; a malformed list is refused (EFI_INVALID_PARAMETER)
//     and the reason kept in refusals(). Package notifications and keyboard
//     layouts are not offered (nothing on the board uses them).
//   - EFI_HII_STRING_PROTOCOL: strings by language (NewString, GetString,
//     SetString, GetLanguages, GetSecondaryLanguages).
//   - EFI_FORM_BROWSER2_PROTOCOL: SendForm records what it is handed and
//     answers from a script (status and action request); nothing is drawn.
//   - the setup browser gate (a marker, switchable).
//
// The database lives for one boot: it starts empty at every DXE start.
//
//   standin::HiiStandIn hii;   // scenario layer, before the drivers run
//   runner.AddComponent(&hii);
#pragma once

#include <Uefi.h>
#include <Protocol/FormBrowser2.h>
#include <Protocol/HiiDatabase.h>
#include <Protocol/HiiString.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HiiPackages.h"
#include "cores/BootRunner.h"

namespace standin {

struct HiiThunks;

// One SendForm call as the browser saw it.
struct SendFormCall {
  std::vector<EFI_HII_HANDLE> handles;
  std::vector<std::vector<EFI_GUID>> formSets;  // per handle: its form-set and class GUIDs at the call
  std::optional<EFI_GUID> formSetGuid;
  EFI_FORM_ID formId = 0;
  bool screenGiven = false;
};

// What the browser answers to one SendForm.
struct BrowserAnswer {
  EFI_STATUS status = EFI_SUCCESS;
  EFI_BROWSER_ACTION_REQUEST action = EFI_BROWSER_ACTION_REQUEST_NONE;
};

struct HiiOptions {
  bool browser = true;      // install the form browser
  bool browserGate = true;  // install the setup browser gate
  // Answers to the SendForm calls in turn; once used up, BrowserAnswer{}.
  std::vector<BrowserAnswer> answers = {};
  // Runs inside SendForm, while the forms are "shown".
  std::function<void(const SendFormCall&)> whileShown = {};
};

class HiiStandIn : public cores::BootComponent {
 public:
  explicit HiiStandIn(HiiOptions options = {});
  ~HiiStandIn() override;

  void StartDxe(cores::BootContext& ctx) override;
  void EndBoot() override;

  HiiOptions& options() { return options_; }
  const std::vector<SendFormCall>& sendForms() const { return sendForms_; }
  const std::vector<std::string>& refusals() const { return refusals_; }

  // The database's own calls (what the protocol members do).
  EFI_STATUS NewPackageList(const EFI_HII_PACKAGE_LIST_HEADER* list, EFI_HANDLE driver, EFI_HII_HANDLE* handle);
  EFI_STATUS RemovePackageList(EFI_HII_HANDLE handle);
  EFI_STATUS UpdatePackageList(EFI_HII_HANDLE handle, const EFI_HII_PACKAGE_LIST_HEADER* list);
  EFI_STATUS ListPackageLists(UINT8 type, const EFI_GUID* guid, UINTN* bufferLength, EFI_HII_HANDLE* handles);
  EFI_STATUS ExportPackageLists(EFI_HII_HANDLE handle, UINTN* bufferSize, EFI_HII_PACKAGE_LIST_HEADER* buffer);
  EFI_STATUS GetPackageListHandle(EFI_HII_HANDLE handle, EFI_HANDLE* driver);

  EFI_STATUS NewString(EFI_HII_HANDLE handle, EFI_STRING_ID* id, const CHAR8* language, const CHAR16* languageName,
                       const CHAR16* text);
  EFI_STATUS GetString(const CHAR8* language, EFI_HII_HANDLE handle, EFI_STRING_ID id, EFI_STRING text,
                       UINTN* size, EFI_FONT_INFO** font);
  EFI_STATUS SetString(EFI_HII_HANDLE handle, EFI_STRING_ID id, const CHAR8* language, const CHAR16* text);
  EFI_STATUS GetLanguages(EFI_HII_HANDLE handle, CHAR8* languages, UINTN* size);
  EFI_STATUS GetSecondaryLanguages(EFI_HII_HANDLE handle, const CHAR8* primary, CHAR8* languages, UINTN* size);

  EFI_STATUS SendForm(EFI_HII_HANDLE* handles, UINTN count, const EFI_GUID* formSet, EFI_FORM_ID formId,
                      const EFI_SCREEN_DESCRIPTOR* screen, EFI_BROWSER_ACTION_REQUEST* action);

  // A registered list as the database holds it (nullptr for an unknown handle).
  const hii::PackageList* Find(EFI_HII_HANDLE handle) const;
  size_t Count() const { return records_.size(); }

 private:
  friend struct HiiThunks;
  struct Record;
  struct Tables;
  Record* Lookup(EFI_HII_HANDLE handle) const;
  EFI_STATUS Refuse(const std::string& call, const std::string& reason);

  HiiOptions options_;
  std::vector<std::unique_ptr<Record>> records_;
  std::vector<SendFormCall> sendForms_;
  std::vector<std::string> refusals_;
  size_t nextAnswer_ = 0;
  Tables* tables_ = nullptr;  // the protocol tables of the running boot (boot-services pool)
};

}  // namespace standin
