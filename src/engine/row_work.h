// What a change of the activity rows decides under the rows lock but does only after releasing
// it: the process calls (each tied to the row it is for), the log lines, and so the journal lines
// they queue. The rows lock guards memory only; a row whose call is pending already shows its
// outcome (frozen, or not), and a call that fails sets the row right again afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/log.h"
#include "engine/process_row.h"

namespace corvantis {

struct RowWork {
  enum class Call { suspend, resume };

  // A log line kept until the rows lock is released: the log writes its file on the calling thread.
  struct Line {
    Level level = Level::Info;
    std::wstring text;
  };

  struct ProcessCall {
    Call call = Call::resume;
    std::uint64_t rowId = 0;
    std::uint32_t pid = 0;
    std::uint64_t started = 0;
    std::wstring tag;     // "[name:pid]" for the log lines
    std::wstring reason;  // suspend: why it is held (also the texts of a failure)
    // suspend: the status the row had before the hold, restored when the suspension fails.
    ProcessStatus before = ProcessStatus::Analyzing;
    // suspend: a hold that is new: count it, log it and alert the host once the suspension worked.
    bool announce = false;
    // Logged once the call worked (an empty text: nothing).
    Line done;
    // resume: a row held for an answer that the resume was to end goes back to being held when the
    // process stays suspended.
    bool undoOnFailure = false;
    ProcessStatus undoStatus = ProcessStatus::Suspended;
    std::wstring undoReason;
    bool undoAwaiting = false;
    // resume: when the process stays suspended, the row's time-out starts again from here (steady
    // ms; negative: left as it is).
    double retryFrom = -1;
  };

  std::vector<ProcessCall> calls;
  std::vector<Line> lines;

  void log(Level level, std::wstring text) { lines.push_back({level, std::move(text)}); }
  bool empty() const { return calls.empty() && lines.empty(); }
};

}  // namespace corvantis
