#include "service/unplanned_end.h"

#include <csignal>
#include <cstdio>
#include <string>

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "core/log.h"
#include "core/text.h"
#include "engine/failure_release.h"

namespace corvantis::service {

namespace {

std::atomic<const UnplannedEnd*> installed{nullptr};
std::atomic<DWORD> endingThread{0};

std::wstring currentExceptionText() {
  const std::exception_ptr current = std::current_exception();
  if (!current) return L"std::terminate without an exception";
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return L"an exception no code caught: " + fromUtf8(e.what());
  } catch (...) {
    return L"an exception no code caught";
  }
}

void logBriefly(const std::wstring& text) {
  runBriefly([text] { logError(text); }, 2000);
}

void onTerminate() { endUnplanned(currentExceptionText()); }

void onAbort(int) { endUnplanned(L"abort"); }

LONG WINAPI onUnhandledException(EXCEPTION_POINTERS* pointers) {
  const EXCEPTION_RECORD* record = pointers != nullptr ? pointers->ExceptionRecord : nullptr;
  const DWORD code = record != nullptr ? record->ExceptionCode : 0;
  void* address = record != nullptr ? record->ExceptionAddress : nullptr;
  // The module and the offset in it: what a developer looks the place up with.
  HMODULE module = nullptr;
  wchar_t moduleName[MAX_PATH] = L"?";
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         static_cast<LPCWSTR>(address), &module)) {
    GetModuleFileNameW(module, moduleName, MAX_PATH);
  }
  wchar_t text[MAX_PATH + 96];
  std::swprintf(text, MAX_PATH + 96, L"an unhandled exception 0x%08lX at %ls+0x%llX", static_cast<unsigned long>(code),
                moduleName,
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(address) -
                                                reinterpret_cast<std::uintptr_t>(module)));
  endUnplanned(text);
}

}  // namespace

bool runBriefly(std::function<void()> work, DWORD waitMs) {
  // The thread owns its work: one still waiting when the caller gives up must find it whole.
  auto* owned = new std::function<void()>(std::move(work));
  const auto run = [](void* parameter) -> DWORD {
    std::unique_ptr<std::function<void()>> job(static_cast<std::function<void()>*>(parameter));
    try {
      (*job)();
    } catch (...) {
    }
    return 0;
  };
  HANDLE thread = CreateThread(nullptr, 0, run, owned, 0, nullptr);
  if (thread == nullptr) {
    delete owned;
    return false;
  }
  const bool finished = WaitForSingleObject(thread, waitMs) == WAIT_OBJECT_0;
  CloseHandle(thread);
  return finished;
}

UnplannedEndGuard::UnplannedEndGuard(UnplannedEnd end) : end_(std::move(end)) {
  previousEnd_ = installed.exchange(&end_);
  previousTerminate_ = std::set_terminate(onTerminate);
  previousFilter_ = SetUnhandledExceptionFilter(onUnhandledException);
  previousAbort_ = std::signal(SIGABRT, onAbort);
}

UnplannedEndGuard::~UnplannedEndGuard() {
  std::signal(SIGABRT, previousAbort_ == SIG_ERR ? SIG_DFL : previousAbort_);
  SetUnhandledExceptionFilter(previousFilter_);
  std::set_terminate(previousTerminate_);
  installed.store(previousEnd_);
}

void endUnplanned(const std::wstring& cause) {
  const DWORD self = GetCurrentThreadId();
  DWORD none = 0;
  if (!endingThread.compare_exchange_strong(none, self)) {
    // A failure inside the release, or a second thread failing meanwhile: the first one ends it.
    if (none == self) TerminateProcess(GetCurrentProcess(), kUnplannedEndExitCode);
    Sleep(INFINITE);
  }
  const UnplannedEnd* end = installed.load();
  const std::uint32_t resumed = end != nullptr ? releaseJournalAtFailure(end->journalFolder) : 0;
  const std::wstring line = L"The service ended unexpectedly (" + cause + L"): it first resumed the " +
                            std::to_wstring(resumed) + L" process(es) its freeze journal lists.";
  // Straight to the handle: the runtime's stream lock may be the failing thread's.
  const std::string bytes = toUtf8(line) + "\r\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  logBriefly(line);
  // Once stopped, the dispatcher may end the process on its own: the report comes last.
  if (end != nullptr && end->reportStopped) end->reportStopped();
  TerminateProcess(GetCurrentProcess(), kUnplannedEndExitCode);
  for (;;) Sleep(INFINITE);
}

}  // namespace corvantis::service
