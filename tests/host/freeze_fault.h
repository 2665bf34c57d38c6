// Test support: a host whose capture meets a fault in another thread while it freezes a start, once
// the engine holds another program, as the last resort of the service and of a standalone window
// must take it. The capture goes on with that suspension once the last resort has resumed the
// program held, as a capture busy on another core would.
#pragma once

#include <windows.h>

#include <string>
#include <thread>
#include <vector>

#include "core/paths.h"
#include "engine/process_control.h"
#include "host/host.h"

namespace corvantis::test {

// The engine acts only on the programs of `folder` (a start the capture knows by its name alone is
// taken by that name, so the capture freezes it itself), and its capture faults as said above.
inline void faultAtTheFreezeAfterAHold(Host& host, const std::wstring& folder) {
  const std::wstring key = pathKey(folder);
  host.seams.engine.eventFilter = [key, folder](const ProcessEvent& event) {
    if (event.image.find(L'\\') != std::wstring::npos) return pathKey(event.image).rfind(key + L"\\", 0) == 0;
    return !event.image.empty() && GetFileAttributesW((folder + L"\\" + event.image).c_str()) != INVALID_FILE_ATTRIBUTES;
  };
  Host* const self = &host;
  host.seams.engine.freezeStep = [self](FreezeStep step) {
    if (step != FreezeStep::listed) return;
    const std::vector<JournalEntry> held = self->engine->startFrozen.entries();
    if (held.empty()) return;
    std::thread([] { *static_cast<volatile int*>(nullptr) = 1; }).detach();
    for (const ULONGLONG until = GetTickCount64() + 20000;
         GetTickCount64() < until && lowestThreadSuspendCount(held.front().pid) > 0;) {
      Sleep(1);
    }
  };
}

}  // namespace corvantis::test
