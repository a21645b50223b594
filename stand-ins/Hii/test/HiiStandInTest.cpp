// The HII protocols on a booted board, as the BIOS modules call them:
// package lists registered, listed, exported, updated and removed; a
// malformed list refused with its reason and nothing registered; strings by
// language; the form browser answering SendForm from its script while the
// setup browser gate stands.
#include <gtest/gtest.h>

#include <Protocol/SetupBrowserGate.h>

#include <functional>

#include "HiiBoard.h"
#include "HiiStandIn.h"
#include "HiiTestLists.h"

namespace {

using namespace hiitest;

// Pointers that OnBoard fills in for one boot. db and str must be found or the body does not run,
// while browser and gate may be missing so that a test can check their absence.
struct Protocols {
  EFI_BOOT_SERVICES* bs = nullptr;
  EFI_HII_DATABASE_PROTOCOL* db = nullptr;
  EFI_HII_STRING_PROTOCOL* str = nullptr;
  EFI_FORM_BROWSER2_PROTOCOL* browser = nullptr;  // nullptr when not installed
  bool gate = false;
};

// Runs `body` with the protocols located after DXE dispatch.
void OnBoard(standin::HiiStandIn& hii, const std::function<void(Protocols&)>& body) {
  AfterDxe(hii, [&](cores::BootContext& ctx) {
    Protocols p;
    p.bs = ctx.dxe->BootServices();
    // LocateProtocol takes a pointer to a modifiable GUID, so the macro initialisers need named
    // locals to point at.
    EFI_GUID dbGuid = EFI_HII_DATABASE_PROTOCOL_GUID, strGuid = EFI_HII_STRING_PROTOCOL_GUID,
             browserGuid = EFI_FORM_BROWSER2_PROTOCOL_GUID, gateGuid = SETUP_BROWSER_GATE_PROTOCOL_GUID;
    // A failed ASSERT returns from this lambda only. The body is then skipped and the test is
    // marked failed, but OnBoard itself still returns to its caller.
    ASSERT_EQ(p.bs->LocateProtocol(&dbGuid, nullptr, reinterpret_cast<void**>(&p.db)), EFI_SUCCESS);
    ASSERT_EQ(p.bs->LocateProtocol(&strGuid, nullptr, reinterpret_cast<void**>(&p.str)), EFI_SUCCESS);
    // A missing browser is a valid configuration here, so it becomes nullptr instead of a test
    // failure.
    if (EFI_ERROR(p.bs->LocateProtocol(&browserGuid, nullptr, reinterpret_cast<void**>(&p.browser)))) p.browser = nullptr;
    void* gate = nullptr;
    // The gate counts by its presence alone, and its interface pointer is dropped.
    p.gate = !EFI_ERROR(p.bs->LocateProtocol(&gateGuid, nullptr, &gate));
    body(p);
  });
}

// Registers a list that is expected to be accepted. EXPECT is used because ASSERT cannot return
// from a function with a value, so after a failure the caller goes on with whatever handle was
// left, nullptr at first. Leaving out `driver` registers the list with no owner.
EFI_HII_HANDLE Register(Protocols& p, const Bytes& list, EFI_HANDLE driver = nullptr) {
  EFI_HII_HANDLE handle = nullptr;
  EXPECT_EQ(p.db->NewPackageList(p.db, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER*>(list.data()), driver, &handle),
            EFI_SUCCESS);
  return handle;
}

// Exports in two calls: the first, with size 0, must fail and report the bytes needed, and the
// second fills a buffer of exactly that size. A null handle asks for all lists one after the
// other.
Bytes Export(Protocols& p, EFI_HII_HANDLE handle) {
  UINTN size = 0;
  EXPECT_EQ(p.db->ExportPackageLists(p.db, handle, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  Bytes out(size);
  EXPECT_EQ(p.db->ExportPackageLists(p.db, handle, &size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(out.data())),
            EFI_SUCCESS);
  return out;
}

// Lists handles by the same two calls as Export. EFI_NOT_FOUND on the first call means that
// nothing matches and becomes an empty vector, so callers can compare results without looking at a
// status.
std::vector<EFI_HII_HANDLE> ListAll(Protocols& p, UINT8 type = EFI_HII_PACKAGE_TYPE_ALL, const EFI_GUID* guid = nullptr) {
  UINTN size = 0;
  const EFI_STATUS s = p.db->ListPackageLists(p.db, type, guid, &size, nullptr);
  if (s == EFI_NOT_FOUND) return {};
  EXPECT_EQ(s, EFI_BUFFER_TOO_SMALL);
  // The size is in bytes, so two handles of 8 bytes come back as 16 and give a vector of 2.
  std::vector<EFI_HII_HANDLE> handles(size / sizeof(EFI_HII_HANDLE));
  EXPECT_EQ(p.db->ListPackageLists(p.db, type, guid, &size, handles.data()), EFI_SUCCESS);
  return handles;
}

// Reads a string into a fixed buffer of 64 characters including the terminator, so test texts must
// stay below that. Any error gives an empty string, and callers that care which error it was pass
// `status`.
std::u16string Get(Protocols& p, EFI_HII_HANDLE handle, EFI_STRING_ID id, const char* language, EFI_STATUS* status = nullptr) {
  CHAR16 text[64] = {};
  UINTN size = sizeof(text);
  const EFI_STATUS s = p.str->GetString(p.str, language, handle, id, text, &size, nullptr);
  if (status != nullptr) *status = s;
  return EFI_ERROR(s) ? std::u16string() : std::u16string(text);
}

TEST(HiiDatabase, PackageListsRoundTripListAndGo) {
  standin::HiiStandIn hii;
  OnBoard(hii, [&](Protocols& p) {
    EXPECT_TRUE(ListAll(p).empty());
    const Bytes setup = SetupList();
    const Bytes other = List(kOtherListGuid, {Strings("en-US", Ucs2(u"Other"))});
    // A made-up handle value: the test needs it only to tell one owner from another and never
    // opens it.
    EFI_HANDLE driver = reinterpret_cast<EFI_HANDLE>(0x1000);
    EFI_HII_HANDLE a = Register(p, setup, driver);
    EFI_HII_HANDLE b = Register(p, other);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(a, b);
    EXPECT_EQ(Export(p, a), setup);
    // A null handle exports everything, and `+` here is the byte-vector concatenation from the
    // test lists header.
    EXPECT_EQ(Export(p, nullptr), setup + other) << "all lists, in registration order";
    EXPECT_EQ(ListAll(p), (std::vector<EFI_HII_HANDLE>{a, b}));
    // Only the setup list carries a forms package; the other list holds strings alone.
    EXPECT_EQ(ListAll(p, EFI_HII_PACKAGE_FORMS), std::vector<EFI_HII_HANDLE>{a});
    // The GUID filter looks at GUID packages inside a list, not at the list's own GUID. List a
    // holds a GUID package named kOtherListGuid and matches, while b has that value as its list
    // GUID and does not.
    EXPECT_EQ(ListAll(p, EFI_HII_PACKAGE_TYPE_GUID, &kOtherListGuid), std::vector<EFI_HII_HANDLE>{a});
    // kListGuid is a's own list GUID and names no GUID package, so nothing matches.
    EXPECT_TRUE(ListAll(p, EFI_HII_PACKAGE_TYPE_GUID, &kListGuid).empty());
    UINTN size = 0;
    // Filtering by GUID packages without giving a GUID is an invalid request, not an empty result.
    EXPECT_EQ(p.db->ListPackageLists(p.db, EFI_HII_PACKAGE_TYPE_GUID, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
    EFI_HANDLE owner = nullptr;
    EXPECT_EQ(p.db->GetPackageListHandle(p.db, a, &owner), EFI_SUCCESS);
    EXPECT_EQ(owner, driver);
    // The same list again for the same driver is refused; another driver may.
    EFI_HII_HANDLE again = nullptr;
    EXPECT_EQ(p.db->NewPackageList(p.db, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER*>(setup.data()), driver, &again),
              EFI_INVALID_PARAMETER);
    ASSERT_EQ(hii.refusals().size(), 1u);
    EXPECT_NE(hii.refusals()[0].find("already registered"), std::string::npos);
    // Registered without a driver, the same bytes count as another owner's list and get a handle
    // of their own.
    EXPECT_NE(Register(p, setup), nullptr);
    // Removed lists are gone for every call.
    EXPECT_EQ(p.db->RemovePackageList(p.db, a), EFI_SUCCESS);
    EXPECT_EQ(p.db->RemovePackageList(p.db, a), EFI_NOT_FOUND);
    EXPECT_EQ(p.db->ExportPackageLists(p.db, a, &size, nullptr), EFI_NOT_FOUND);
    // Three lists were accepted and one was removed, which leaves b and the ownerless copy of the
    // setup list.
    EXPECT_EQ(ListAll(p).size(), 2u);
  });
}

TEST(HiiDatabase, UpdateReplacesThePackagesOfEachTypeItCarries) {
  standin::HiiStandIn hii;
  OnBoard(hii, [&](Protocols& p) {
    EFI_HII_HANDLE h = Register(p, SetupList());
    const EFI_GUID patched = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
    // The update carries a different list GUID and only a forms package, so the checks below can
    // tell what is replaced from what is kept.
    const Bytes update = List(kOtherListGuid, {Forms(patched)});
    ASSERT_EQ(p.db->UpdatePackageList(p.db, h, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER*>(update.data())),
              EFI_SUCCESS);
    const hii::PackageList* list = hii.Find(h);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(std::memcmp(&list->guid, &kListGuid, 16), 0) << "the list keeps its GUID";
    // The setup list starts with four packages: GUID, forms, English and French. One forms package
    // goes and one comes, so the count stays at 4.
    ASSERT_EQ(list->packages.size(), 4u);
    // The replacement is appended at the end instead of taking the old package's place.
    EXPECT_EQ(list->packages.back().bytes, Forms(patched));
    EXPECT_EQ(Get(p, h, 2, "fr-FR"), u"Principal") << "strings untouched";
    EXPECT_EQ(p.db->UpdatePackageList(p.db, reinterpret_cast<EFI_HII_HANDLE>(0x42),
                                      reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER*>(update.data())),
              EFI_NOT_FOUND);
  });
}

TEST(HiiDatabase, MalformedListIsRefusedWithItsReasonAndNothingChanges) {
  standin::HiiStandIn hii;
  OnBoard(hii, [&](Protocols& p) {
    EFI_HII_HANDLE h = Register(p, SetupList());
    // The block asks for a copy of string 7 (low byte 7, high byte 0) in a package that defines no
    // string before it, so the reference cannot be resolved.
    Bytes bad = List(kOtherListGuid, {Strings("en-US", Bytes{EFI_HII_SIBT_DUPLICATE, 7, 0})});
    EFI_HII_HANDLE none = nullptr;
    EXPECT_EQ(p.db->NewPackageList(p.db, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER*>(bad.data()), nullptr, &none),
              EFI_INVALID_PARAMETER);
    // A refused registration leaves the caller's handle as it was.
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(p.db->UpdatePackageList(p.db, h, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER*>(bad.data())),
              EFI_INVALID_PARAMETER);
    // Both calls are recorded in call order, so index 0 is the registration and index 1 the
    // update.
    ASSERT_EQ(hii.refusals().size(), 2u);
    EXPECT_NE(hii.refusals()[0].find("NewPackageList: duplicate of string 7"), std::string::npos) << hii.refusals()[0];
    EXPECT_NE(hii.refusals()[1].find("UpdatePackageList"), std::string::npos);
    // Neither refusal may leave a trace: the one good list is still the only one, and it exports
    // byte for byte as registered.
    EXPECT_EQ(ListAll(p), std::vector<EFI_HII_HANDLE>{h});
    EXPECT_EQ(Export(p, h), SetupList());
    EXPECT_EQ(p.db->NewPackageList(p.db, nullptr, nullptr, &none), EFI_INVALID_PARAMETER);
  });
}

TEST(HiiString, StringsByLanguage) {
  standin::HiiStandIn hii;
  OnBoard(hii, [&](Protocols& p) {
    EFI_HII_HANDLE h = Register(p, SetupList());
    // String ids count from 1 in block order: 1 is the language's name, 2 the main page title and
    // 3 the memory text.
    EXPECT_EQ(Get(p, h, 3, "en-US"), u"Memory");
    EXPECT_EQ(Get(p, h, 3, "fr-FR"), u"Memoire");
    EXPECT_EQ(Get(p, h, 3, "EN-us"), u"Memory") << "language codes compare without case";
    EFI_STATUS s = EFI_SUCCESS;
    // The three failures differ: an unknown language gives EFI_INVALID_LANGUAGE, while an unknown
    // id or an unknown handle gives EFI_NOT_FOUND.
    Get(p, h, 3, "de-DE", &s);
    EXPECT_EQ(s, EFI_INVALID_LANGUAGE);
    Get(p, h, 9, "en-US", &s);
    EXPECT_EQ(s, EFI_NOT_FOUND);
    Get(p, reinterpret_cast<EFI_HII_HANDLE>(0x42), 1, "en-US", &s);
    EXPECT_EQ(s, EFI_NOT_FOUND);
    // A buffer too small gets the size needed.
    CHAR16 small[2];
    UINTN size = sizeof(small);
    EXPECT_EQ(p.str->GetString(p.str, "en-US", h, 3, small, &size, nullptr), EFI_BUFFER_TOO_SMALL);
    // "Memory" takes 6 characters and a terminator, so 7 units or 14 bytes are asked for.
    EXPECT_EQ(size, 7u * sizeof(CHAR16));
    // SetString changes one language only.
    EXPECT_EQ(p.str->SetString(p.str, h, 2, "en-US", const_cast<CHAR16*>(u"Main page"), nullptr), EFI_SUCCESS);
    EXPECT_EQ(Get(p, h, 2, "en-US"), u"Main page");
    EXPECT_EQ(Get(p, h, 2, "fr-FR"), u"Principal");
    // SetString only changes strings that exist: it creates neither a new id nor, on the next
    // line, a new language.
    EXPECT_EQ(p.str->SetString(p.str, h, 40, "en-US", const_cast<CHAR16*>(u"x"), nullptr), EFI_NOT_FOUND);
    EXPECT_EQ(p.str->SetString(p.str, h, 2, "de-DE", const_cast<CHAR16*>(u"x"), nullptr), EFI_INVALID_LANGUAGE);
    // NewString reserves its id in every language.
    EFI_STRING_ID id = 0;
    ASSERT_EQ(p.str->NewString(p.str, h, &id, "en-US", nullptr, const_cast<CHAR16*>(u"DIMM_1/1"), nullptr), EFI_SUCCESS);
    // The setup list uses ids 1 to 3, so the first new string gets 4.
    EXPECT_EQ(id, 4);
    EXPECT_EQ(Get(p, h, 4, "en-US"), u"DIMM_1/1");
    // The French package had no text for the new id, and reading it there gives the text passed
    // for English.
    EXPECT_EQ(Get(p, h, 4, "fr-FR"), u"DIMM_1/1");
    // A new language gets its own package, named by a string of its own.
    ASSERT_EQ(p.str->NewString(p.str, h, &id, "de-DE", u"Deutsch", const_cast<CHAR16*>(u"Speicher"), nullptr), EFI_SUCCESS);
    EXPECT_EQ(id, 5);
    EXPECT_EQ(Get(p, h, 5, "de-DE"), u"Speicher");
    // The text takes id 5 and the language's display name the id after it, so one NewString call
    // can use up two ids.
    EXPECT_EQ(Get(p, h, 6, "de-DE"), u"Deutsch");
    char languages[32];
    size = sizeof(languages);
    ASSERT_EQ(p.str->GetLanguages(p.str, h, languages, &size), EFI_SUCCESS);
    EXPECT_STREQ(languages, "en-US;fr-FR;de-DE");
    size = 4;
    EXPECT_EQ(p.str->GetLanguages(p.str, h, languages, &size), EFI_BUFFER_TOO_SMALL);
    // Three codes of 5 characters, two semicolons and a terminator make 18 bytes.
    EXPECT_EQ(size, 18u);
    // What the database exports reads back to the same strings.
    const auto read = hii::ParsePackageList(Export(p, h));
    ASSERT_TRUE(read.value) << read.reason;
    // The German package was added last, so it is at the back, and its header must point at string
    // 6 for the language name.
    EXPECT_EQ(read.value->packages.back().strings->strings.at(6).text, u"Deutsch");
    EXPECT_EQ(read.value->packages.back().strings->languageName, 6);
  });
}

TEST(HiiBrowser, SendFormRecordsTheHandlesAndAnswersFromItsScript) {
  // Each SendForm that gets past the argument checks takes the next scripted answer, a status and
  // an action.
  standin::HiiStandIn hii({.answers = {{EFI_SUCCESS, EFI_BROWSER_ACTION_REQUEST_RESET}, {EFI_NOT_FOUND, 0}}});
  int shown = 0;
  hii.options().whileShown = [&](const standin::SendFormCall& call) {
    ++shown;
    EXPECT_EQ(call.handles.size(), 2u);
  };
  OnBoard(hii, [&](Protocols& p) {
    ASSERT_NE(p.browser, nullptr);
    EXPECT_TRUE(p.gate);
    EFI_HII_HANDLE handles[2] = {Register(p, SetupList()), Register(p, List(kOtherListGuid, {Forms(kClassGuid)}))};
    // Starts at a value that is no expected action, so the check proves that SendForm wrote it.
    EFI_BROWSER_ACTION_REQUEST action = 99;
    EXPECT_EQ(p.browser->SendForm(p.browser, handles, 2, nullptr, 1, nullptr, &action), EFI_SUCCESS);
    EXPECT_EQ(action, EFI_BROWSER_ACTION_REQUEST_RESET);
    EXPECT_EQ(p.browser->SendForm(p.browser, handles, 2, nullptr, 1, nullptr, &action), EFI_NOT_FOUND);
    // The scripted 0 replaces the reset request left over from the call before.
    EXPECT_EQ(action, EFI_BROWSER_ACTION_REQUEST_NONE);
    EXPECT_EQ(p.browser->SendForm(p.browser, handles, 2, nullptr, 1, nullptr, &action), EFI_SUCCESS) << "script used up";
    EFI_HII_HANDLE unknown = reinterpret_cast<EFI_HII_HANDLE>(0x42);
    // An unknown handle and a count of zero are turned down before the form is shown, so neither
    // call is recorded nor runs whileShown.
    EXPECT_EQ(p.browser->SendForm(p.browser, &unknown, 1, nullptr, 1, nullptr, &action), EFI_NOT_FOUND);
    EXPECT_EQ(p.browser->SendForm(p.browser, handles, 0, nullptr, 1, nullptr, &action), EFI_INVALID_PARAMETER);
    ASSERT_EQ(hii.sendForms().size(), 3u);
    const auto& call = hii.sendForms()[0];
    EXPECT_EQ(call.handles, (std::vector<EFI_HII_HANDLE>{handles[0], handles[1]}));
    EXPECT_EQ(call.formId, 1);
    EXPECT_FALSE(call.formSetGuid);
    EXPECT_FALSE(call.screenGiven);
    // The setup list's form set reports its own GUID first and then its one class GUID, which
    // makes two entries. The second list uses kClassGuid as the form set GUID itself, so there it
    // stands at index 0.
    ASSERT_EQ(call.formSets[0].size(), 2u);
    EXPECT_EQ(std::memcmp(&call.formSets[0][1], &kClassGuid, 16), 0);
    EXPECT_EQ(std::memcmp(&call.formSets[1][0], &kClassGuid, 16), 0);
  });
  // Checked after the boot: three calls were shown, and the scripted EFI_NOT_FOUND counts among
  // them.
  EXPECT_EQ(shown, 3);
}

TEST(HiiBrowser, BrowserAndGateCanBeLeftOut) {
  standin::HiiStandIn hii({.browser = false, .browserGate = false});
  OnBoard(hii, [&](Protocols& p) {
    EXPECT_EQ(p.browser, nullptr);
    EXPECT_FALSE(p.gate);
  });
}

TEST(HiiDatabase, EveryBootStartsEmpty) {
  standin::HiiStandIn hii;
  OnBoard(hii, [&](Protocols& p) { Register(p, SetupList()); });
  OnBoard(hii, [&](Protocols& p) { EXPECT_TRUE(ListAll(p).empty()); });
}

}  // namespace
