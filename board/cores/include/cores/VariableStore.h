// The board's UEFI variable store: name + vendor GUID keyed records with
// attributes and the standard errors of GetVariable, GetNextVariableName,
// SetVariable and QueryVariableInfo. Non-volatile records survive a board
// reset (the boot runner keeps the store); volatile ones are dropped by
// ResetVolatile(). After exit-boot-services only runtime records are seen.
#pragma once

#include <Base.h>

#include <cstdint>
#include <string>
#include <vector>

namespace cores {

inline constexpr UINT32 kVarNonVolatile = 0x1;
inline constexpr UINT32 kVarBootService = 0x2;
inline constexpr UINT32 kVarRuntime = 0x4;
inline constexpr UINT32 kVarHwErrorRecord = 0x8;
inline constexpr UINT32 kVarAuthWrite = 0x10;
inline constexpr UINT32 kVarTimeAuthWrite = 0x20;
inline constexpr UINT32 kVarAppendWrite = 0x40;

// The UEFI variable services as the cores serve them to firmware (the PEI
// read-only variable PPI, the runtime services) and as the runner drives
// them across boots. The board's built-in store is VariableStore; the
// platform's variable driver (kept in flash) is another implementation,
// handed to the runner by the layer that composes a board run.
class VariableServices {
 public:
  virtual ~VariableServices() = default;
  virtual EFI_STATUS GetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* size,
                                 void* data) const = 0;
  virtual EFI_STATUS GetNextVariableName(UINTN* nameSize, CHAR16* name, EFI_GUID* guid) const = 0;
  virtual EFI_STATUS SetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN size,
                                 const void* data) = 0;
  virtual EFI_STATUS QueryVariableInfo(UINT32 attributes, UINT64* maxStorage, UINT64* remaining,
                                       UINT64* maxVariable) const = 0;
  // After exit-boot-services: only runtime records are seen and written.
  virtual void SetAtRuntime(bool atRuntime) = 0;
  // A write-protected view (e.g. the read-only view of PEI).
  virtual void SetReadOnly(bool readOnly) = 0;
  // A board reset: volatile records go, the runtime view ends.
  virtual void ResetVolatile() = 0;
};

class VariableStore : public VariableServices {
 public:
  struct Limits {
    UINT64 nvStorage = 0x30000 - 0x48;  // usable bytes of the NV store
    UINT64 volatileStorage = 0x10000;
    UINT64 maxVariableSize = 0x4000;    // name + data + header of one record
  };
  struct Record {
    std::u16string name;
    EFI_GUID guid;
    UINT32 attributes;
    std::vector<uint8_t> data;
  };

  VariableStore() = default;
  explicit VariableStore(Limits limits) : limits_(limits) {}

  EFI_STATUS GetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* size,
                         void* data) const override;
  EFI_STATUS GetNextVariableName(UINTN* nameSize, CHAR16* name, EFI_GUID* guid) const override;
  EFI_STATUS SetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN size,
                         const void* data) override;
  EFI_STATUS QueryVariableInfo(UINT32 attributes, UINT64* maxStorage, UINT64* remaining,
                               UINT64* maxVariable) const override;

  // Runtime view: after exit-boot-services boot-service-only records vanish
  // and only non-volatile runtime records may be written.
  void SetAtRuntime(bool atRuntime) override { atRuntime_ = atRuntime; }
  bool AtRuntime() const { return atRuntime_; }
  // A board reset: volatile records go, the runtime view ends.
  void ResetVolatile() override;
  // A write-protected store (e.g. the read-only view of PEI).
  void SetReadOnly(bool readOnly) override { readOnly_ = readOnly; }

  // Test and tool access without attribute rules (e.g. seeding key databases).
  void Preload(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes, std::vector<uint8_t> data);
  const Record* Find(const std::u16string& name, const EFI_GUID& guid) const;
  // Drops one record, or every non-volatile one (a store that reloads them).
  void Remove(const std::u16string& name, const EFI_GUID& guid);
  void ClearNonVolatile();
  const std::vector<Record>& Records() const { return records_; }
  size_t WriteCount() const { return writes_; }

 private:
  static UINT64 Footprint(const Record& r);
  UINT64 Used(bool nonVolatile) const;
  bool Visible(const Record& r) const;
  std::vector<Record> records_;
  Limits limits_;
  bool atRuntime_ = false;
  bool readOnly_ = false;
  size_t writes_ = 0;
};

// Length of a NUL-terminated CHAR16 string, bounded by max characters
// (returns max when no terminator was found).
size_t Str16Len(const CHAR16* s, size_t max = 0x10000);

}  // namespace cores
