// Status-code router of the board: every reported status code is recorded and
// handed to the registered listeners in registration order.
#pragma once

#include <Base.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace cores {

enum class Phase : uint8_t { Pei, Dxe, Smm, Runtime };

struct StatusCodeRecord {
  Phase phase;
  UINT32 type;      // EFI_STATUS_CODE_TYPE
  UINT32 value;     // EFI_STATUS_CODE_VALUE
  UINT32 instance;
  std::optional<EFI_GUID> callerId;
  std::vector<uint8_t> data;  // the EFI_STATUS_CODE_DATA record as passed (header included)
};

class StatusCodeRouter {
 public:
  using Listener = std::function<EFI_STATUS(const StatusCodeRecord&)>;

  int Register(Listener l);
  bool Unregister(int id);
  EFI_STATUS Report(StatusCodeRecord r);

  const std::vector<StatusCodeRecord>& Records() const { return records_; }
  void Clear() { records_.clear(); }
  // Values reported with a given type mask (e.g. 0x1 progress codes).
  std::vector<UINT32> Values(UINT32 typeMask) const;

 private:
  struct Entry { int id; Listener l; };
  std::vector<Entry> listeners_;
  std::vector<StatusCodeRecord> records_;
  int next_ = 1;
  int depth_ = 0;
};

}  // namespace cores
