// The drivers' HII helper library against the board's HII database: package
// arrays become one registered list, strings are set in every language or
// in the named ones (a new string when the id is 0), read in the platform
// language ("PlatformLang") when the caller names none, and lists are found
// by their GUID.
#include <gtest/gtest.h>

#include <Guid/GlobalVariable.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include <functional>

#include "HiiBoard.h"
#include "HiiTestLists.h"

namespace {

using namespace hiitest;

// A package as the build emits it: its length (UINT32, itself included), then the package.
Bytes Array(const Bytes& package) {
  Bytes a;
  Put32(a, static_cast<uint32_t>(package.size() + 4));
  return a + package;
}

// Runs `body` after DXE dispatch with the library's tables set.
void WithLibrary(const std::function<void(cores::BootContext&)>& body) {
  standin::HiiStandIn hii;
  AfterDxe(hii, [&](cores::BootContext& ctx) {
    EFI_SYSTEM_TABLE* st = ctx.dxe->SystemTable();
    UefiBootServicesTableLibConstructor(nullptr, st);
    UefiRuntimeServicesTableLibConstructor(nullptr, st);
    body(ctx);
  });
}

std::u16string Take(EFI_STRING s) {
  if (s == nullptr) return u"<none>";
  std::u16string text(s);
  FreePool(s);
  return text;
}

TEST(HiiLib, PackagesStringsAndHandles) {
  WithLibrary([](cores::BootContext& ctx) {
    const Bytes en = Array(Strings("en-US", Ucs2(u"English") + Ucs2(u"Version")));
    const Bytes fr = Array(Strings("fr-FR", Ucs2(u"Francais") + Ucs2(u"Version FR")));
    const Bytes forms = Array(Forms(kFormSetGuid));
    EFI_HII_HANDLE a = HiiAddPackages(&kListGuid, nullptr, en.data(), fr.data(), forms.data(), nullptr);
    ASSERT_NE(a, nullptr);
    EFI_HII_HANDLE b = HiiAddPackages(&kOtherListGuid, nullptr, en.data(), nullptr);
    ASSERT_NE(b, nullptr);
    // A list the database refuses gives no handle.
    const Bytes broken = Array(Bytes{2, 0, 0, EFI_HII_PACKAGE_FORMS});
    EXPECT_EQ(HiiAddPackages(&kListGuid, nullptr, broken.data(), nullptr), nullptr);

    EXPECT_EQ(Take(HiiGetString(a, 2, "fr-FR")), u"Version FR");
    EXPECT_EQ(Take(HiiGetString(a, 2, nullptr)), u"Version") << "no platform language: the first";
    EFI_GUID global = EFI_GLOBAL_VARIABLE;
    char lang[] = "fr-FR";
    ASSERT_EQ(ctx.dxe->SystemTable()->RuntimeServices->SetVariable(const_cast<CHAR16*>(u"PlatformLang"), &global, 7,
                                                                     sizeof(lang), lang),
              EFI_SUCCESS);
    EXPECT_EQ(Take(HiiGetString(a, 2, nullptr)), u"Version FR") << "the platform language";
    EXPECT_EQ(Take(HiiGetString(b, 2, nullptr)), u"Version") << "a list without it: its first";
    EXPECT_EQ(Take(HiiGetString(a, 9, nullptr)), u"<none>");

    // Set in every language, in one, and a new string.
    EXPECT_EQ(HiiSetString(a, 2, const_cast<CHAR16*>(u"1.00.0"), nullptr), 2);
    EXPECT_EQ(Take(HiiGetString(a, 2, "en-US")), u"1.00.0");
    EXPECT_EQ(Take(HiiGetString(a, 2, "fr-FR")), u"1.00.0");
    EXPECT_EQ(HiiSetString(a, 1, const_cast<CHAR16*>(u"Anglais"), "fr-FR"), 1);
    EXPECT_EQ(Take(HiiGetString(a, 1, "en-US")), u"English");
    const EFI_STRING_ID fresh = HiiSetString(a, 0, const_cast<CHAR16*>(u"DIMM_1/1"), nullptr);
    EXPECT_EQ(fresh, 3);
    EXPECT_EQ(Take(HiiGetString(a, fresh, "fr-FR")), u"DIMM_1/1");
    EXPECT_EQ(HiiSetString(a, 40, const_cast<CHAR16*>(u"x"), nullptr), 0) << "no such string";

    EFI_HII_HANDLE* all = HiiGetHiiHandles(nullptr);
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(all[0], a);
    EXPECT_EQ(all[1], b);
    EXPECT_EQ(all[2], nullptr);
    FreePool(all);
    EFI_HII_HANDLE* other = HiiGetHiiHandles(&kOtherListGuid);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other[0], b);
    EXPECT_EQ(other[1], nullptr);
    FreePool(other);
    HiiRemovePackages(b);
    EXPECT_EQ(HiiGetHiiHandles(&kOtherListGuid), nullptr);
  });
}

}  // namespace
