// CPelmoraEvents: what the control tells its host. Every call runs on the host's thread.
#pragma once

#include <cstdint>

namespace pelmora {

class CPelmoraEvents {
 public:
  virtual ~CPelmoraEvents() = default;
  virtual void OnCommEvent(std::int32_t evtype, std::int32_t evdata) = 0;
  virtual void OnEndRecTransmission(std::int32_t nProtocol) = 0;
  virtual void OnEndSendTransmission(std::int32_t nProtocol) = 0;
  virtual void OnErrorTransmission(std::int32_t nerror) = 0;
  // The progress fields changed: repaint the control's face soon.
  virtual void OnRepaintRequested() {}
  // Persisted state changed (the container's "modified" flag).
  virtual void OnModified() {}
};

}  // namespace pelmora
