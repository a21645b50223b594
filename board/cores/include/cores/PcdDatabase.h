// Dynamic and dynamic-ex settings of the board: values by token space and
// token number, of sizes 1, 2, 4 and 8 and pointer buffers (a fixed maximum
// size, returned live so a caller sees later sets), set callbacks and token
// enumeration. A variant's defaults are loaded as a table.
#pragma once

#include <Base.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cores {

// The space of plain dynamic tokens (addressed without a GUID).
inline constexpr EFI_GUID kDynamicTokenSpace = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

enum class PcdType : uint8_t { Uint8 = 1, Uint16 = 2, Uint32 = 4, Uint64 = 8, Bool = 0x11, Pointer = 0x80 };

struct PcdDefault {
  EFI_GUID space;        // kDynamicTokenSpace for dynamic tokens
  UINTN token;
  PcdType type;
  uint64_t value = 0;    // scalars
  std::vector<uint8_t> bytes = {};  // pointer: initial contents
  size_t maxSize = 0;    // pointer: capacity (at least bytes.size())
};

struct GuidLess {
  bool operator()(const EFI_GUID& a, const EFI_GUID& b) const;
};

class PcdDatabase {
 public:
  using Callback = std::function<void(const EFI_GUID* space, UINTN token, void* data, UINTN size)>;

  void Define(const PcdDefault& d);
  void Load(const std::vector<PcdDefault>& defaults) { for (const auto& d : defaults) Define(d); }
  bool Exists(const EFI_GUID& space, UINTN token) const;

  // Scalar read; a missing token or wrong width reads as 0 and is recorded.
  uint64_t Get(const EFI_GUID& space, UINTN token, PcdType type);
  EFI_STATUS Set(const EFI_GUID& space, UINTN token, PcdType type, uint64_t value);
  // Live buffer of a pointer token (nullptr if missing).
  void* GetPtr(const EFI_GUID& space, UINTN token);
  UINTN GetSize(const EFI_GUID& space, UINTN token) const;
  // *size is in: bytes to set, out: capacity when too large.
  EFI_STATUS SetPtr(const EFI_GUID& space, UINTN token, UINTN* size, const void* data);

  int AddCallback(const EFI_GUID* space, UINTN token, Callback cb);
  bool CancelCallback(int id);

  // Tokens of one space in ascending order: *token 0 starts, 0 ends.
  EFI_STATUS GetNextToken(const EFI_GUID& space, UINTN* token) const;
  // Spaces with dynamic-ex tokens: nullptr starts; returns nullptr after the last.
  const EFI_GUID* GetNextTokenSpace(const EFI_GUID* space) const;

  // Problems seen (read of a missing token, width mismatch), for tests.
  const std::vector<std::string>& Faults() const { return faults_; }

  // Pointer buffers live at stable addresses owned by the caller-supplied
  // allocator (e.g. simulated RAM). Without one, host memory is used.
  void SetBufferAllocator(std::function<void*(size_t)> alloc) { alloc_ = std::move(alloc); }

 private:
  struct Entry {
    PcdType type;
    uint64_t value = 0;
    uint8_t* buffer = nullptr;
    size_t size = 0;
    size_t max = 0;
    std::vector<uint8_t> own;
  };
  Entry* Find(const EFI_GUID& space, UINTN token);
  const Entry* Find(const EFI_GUID& space, UINTN token) const;
  void Fire(const EFI_GUID& space, UINTN token, Entry& e);

  std::map<EFI_GUID, std::map<UINTN, Entry>, GuidLess> spaces_;
  struct Cb { int id; bool any; EFI_GUID space; UINTN token; Callback cb; };
  std::vector<Cb> callbacks_;
  int nextId_ = 1;
  std::vector<std::string> faults_;
  std::function<void*(size_t)> alloc_;
};

}  // namespace cores
