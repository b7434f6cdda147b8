// CEventRecorder: the events a control fires, recorded for a test or a benchmark.
//
// Every event is kept in order as one line ("OnErrorTransmission 43", "OnCommEvent 1 0");
// the transfer events (end and error) also set result and events, and last in short form
// ("received 6201", "sent 4809", "error 50"). Every call runs on the host's thread, which is
// where the test reads it too.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "control/pelmora_events.h"

namespace pelmora::testing {

class CEventRecorder : public CPelmoraEvents {
 public:
  void OnCommEvent(std::int32_t evtype, std::int32_t evdata) override {
    Add("OnCommEvent " + std::to_string(evtype) + " " + std::to_string(evdata));
  }
  void OnEndRecTransmission(std::int32_t nProtocol) override {
    Add("OnEndRecTransmission " + std::to_string(nProtocol));
    Transfer(0, "received " + std::to_string(nProtocol));
  }
  void OnEndSendTransmission(std::int32_t nProtocol) override {
    Add("OnEndSendTransmission " + std::to_string(nProtocol));
    Transfer(0, "sent " + std::to_string(nProtocol));
  }
  void OnErrorTransmission(std::int32_t nerror) override {
    Add("OnErrorTransmission " + std::to_string(nerror));
    Transfer(nerror, "error " + std::to_string(nerror));
  }

  // Whether a transfer event has come.
  bool Done() const { return events > 0; }
  // Forgets everything recorded (the handler stays).
  void Clear() {
    lines.clear();
    result = -1;
    events = 0;
    last.clear();
  }

  std::vector<std::string> lines;  // every event, in order
  int result = -1;                 // 0 after an end event, the code after an error, -1 before
  int events = 0;                  // transfer events so far (one per accepted transfer)
  std::string last;                // the last transfer event in short form
  std::function<void(const std::string&)> onEvent;  // called with each line as it comes

 private:
  void Add(const std::string& line) {
    lines.push_back(line);
    if (onEvent) onEvent(line);
  }
  void Transfer(int value, const std::string& shortForm) {
    result = value;
    ++events;
    last = shortForm;
  }
};

}  // namespace pelmora::testing
