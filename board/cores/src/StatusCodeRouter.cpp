#include "cores/StatusCodeRouter.h"

namespace cores {

int StatusCodeRouter::Register(Listener l) {
  listeners_.push_back({next_, std::move(l)});
  return next_++;
}

bool StatusCodeRouter::Unregister(int id) {
  for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
    if (it->id == id) {
      listeners_.erase(it);
      return true;
    }
  }
  return false;
}

EFI_STATUS StatusCodeRouter::Report(StatusCodeRecord r) {
  records_.push_back(r);
  // A listener that reports again (e.g. an error while logging) is recorded
  // but not routed a second time, so a faulty listener cannot recurse forever.
  if (depth_ > 0) return EFI_SUCCESS;
  ++depth_;
  auto copy = listeners_;
  for (auto& e : copy) e.l(r);
  --depth_;
  return EFI_SUCCESS;
}

std::vector<UINT32> StatusCodeRouter::Values(UINT32 typeMask) const {
  std::vector<UINT32> out;
  for (const auto& r : records_) {
    if ((r.type & typeMask) != 0) out.push_back(r.value);
  }
  return out;
}

}  // namespace cores
