/*
 * Wraps WinINet for three kinds of request: a GET into memory, a download to a file and a POST
 * with a text answer. Each one opens its own session through registerHandle and leaves the closing
 * to the SessionHandles destructor, so every early return releases its handles. A session listed
 * in a CancelGroup can be closed from another thread by cancelAll, which makes the WinINet call in
 * progress fail. The group's list also decides who closes: whoever takes the session out of it
 * does. Errors come back as text, empty on success.
 */
#include "net/http.h"

#include <windows.h>
#include <wininet.h>

#include <algorithm>
#include <memory>

#include "core/handle.h"
#include "core/text.h"
#include "net/update_check.h"

namespace corvantis::http {

namespace {

// Nothing from or into the WinINet cache, no cookies, no dialogs. Certificate checks and redirects
// keep WinINet's defaults.
constexpr DWORD kRequestFlags =
    INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_NO_COOKIES | INTERNET_FLAG_NO_UI;

constexpr DWORD kReadStep = 4096;
constexpr DWORD kDownloadStep = 65536;

const wchar_t kCancelled[] = L"Cancelled.";

// The text for a failed WinINet call in get and download: a failure caused by a cancel reads
// "Cancelled.", anything else the error's own text.
std::wstring failureText(const std::atomic<bool>* cancel, DWORD error) {
  // Asked first because cancelAll closes the handles, and the call then fails with an error that
  // says nothing of a cancel. The caller has already fetched `error`, so this check cannot
  // overwrite it.
  if (isCancelled(cancel)) return kCancelled;
  return errorText(error);
}

std::wstring tooLargeResponse(std::uint64_t limit) {
  return L"The response is larger than " + std::to_wstring(limit) + L" bytes.";
}

std::wstring tooLargeDownload(std::uint64_t limit) {
  return L"The download is larger than " + std::to_wstring(limit) + L" bytes.";
}

// Decimal digits only; anything else (or an overflow) reads as 0, "no length announced".
std::uint64_t parseLength(const wchar_t* text) {
  std::uint64_t value = 0;
  if (!*text) return 0;
  for (; *text; ++text) {
    if (*text < L'0' || *text > L'9') return 0;
    std::uint64_t digit = static_cast<std::uint64_t>(*text - L'0');
    // Tests before multiplying, so the value cannot wrap. With 1844674407370955161 read so far, a
    // 5 still fits and gives UINT64_MAX, while a 6 lowers the bound to 1844674407370955160 and the
    // result is 0.
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

std::uint64_t contentLength(HINTERNET request) {
  wchar_t buffer[32] = {};
  DWORD size = sizeof buffer;
  // A response without the header ends here too, as does a value too long for the buffer.
  if (!HttpQueryInfoW(request, HTTP_QUERY_CONTENT_LENGTH, buffer, &size, nullptr)) return 0;
  buffer[31] = 0;
  return parseLength(buffer);
}

// Reads the rest of a response into text in 4096-byte steps; stopAsked is consulted before each
// read (get checks its flags there, postJson has none). Returns the error text.
template <typename StopAsked, typename OnFailure>
std::wstring readBody(HINTERNET request, std::uint64_t limit, std::string& text, StopAsked stopAsked,
                      OnFailure onFailure) {
  char buffer[kReadStep];
  for (;;) {
    if (stopAsked()) return kCancelled;
    DWORD got = 0;
    if (!InternetReadFile(request, buffer, sizeof buffer, &got)) return onFailure(GetLastError());
    // A successful read of no bytes is how WinINet marks the end of the response.
    if (got == 0) return {};
    text.append(buffer, got);
    // Checked after appending, so `text` can pass the limit by part of a step and keeps those
    // bytes on error. With a limit of 10000 and full reads, it fails at 12288. Exactly `limit`
    // bytes are accepted.
    if (text.size() > limit) return tooLargeResponse(limit);
  }
}

}  // namespace

SessionHandles::~SessionHandles() { closeHandle(*this); }

// Uses the proxy setup of Windows. The timeouts are in milliseconds: 5 seconds to connect, 15 to
// receive. Null on failure, with the reason left in GetLastError; otherwise the caller must close
// the session.
void* openSession() {
  std::wstring agent = L"Corvantis/" + update::versionText(update::ownVersion());
  HINTERNET session = InternetOpenW(agent.c_str(), INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
  if (!session) return nullptr;
  DWORD connectTimeout = 5000, receiveTimeout = 15000, retries = 3;
  InternetSetOptionW(session, INTERNET_OPTION_CONNECT_TIMEOUT, &connectTimeout, sizeof connectTimeout);
  InternetSetOptionW(session, INTERNET_OPTION_RECEIVE_TIMEOUT, &receiveTimeout, sizeof receiveTimeout);
  InternetSetOptionW(session, INTERNET_OPTION_CONNECT_RETRIES, &retries, sizeof retries);
  return session;
}

// On false, GetLastError holds the reason, which the callers turn into text.
bool registerHandle(SessionHandles& handles) {
  handles.session = openSession();
  if (!handles.session) return false;
  // Without a group, cancelAll cannot reach this session and closeHandle always closes it.
  if (!handles.group) return true;
  std::lock_guard lock(handles.group->mutex);
  // The flag is tested and the session listed under one lock. A cancelAll on another thread
  // therefore either finds the session in the list or has set the flag before this test; no
  // session slips between the two.
  if (handles.group->cancelled) {
    InternetCloseHandle(handles.session);
    handles.session = nullptr;
    // Set after the close, which could change the last error.
    SetLastError(ERROR_INTERNET_OPERATION_CANCELLED);
    return false;
  }
  handles.group->handles.push_back(handles.session);
  return true;
}

// Does nothing on a second call, because the handles are null by then.
void closeHandle(SessionHandles& handles) {
  if (!handles.session) return;
  // Saved and set again at the end, so that cleaning up does not replace the error of the call
  // that failed.
  DWORD error = GetLastError();
  bool ours = true;
  if (handles.group) {
    std::lock_guard lock(handles.group->mutex);
    auto& list = handles.group->handles;
    auto it = std::find(list.begin(), list.end(), handles.session);
    if (it == list.end()) {
      ours = false;  // cancelAll closed the session, and with it its children
    } else {
      list.erase(it);
    }
  }
  if (ours) {
    // Children are closed before the session they belong to, and after the group's lock was
    // released.
    if (handles.request) InternetCloseHandle(handles.request);
    if (handles.connection) InternetCloseHandle(handles.connection);
    InternetCloseHandle(handles.session);
  }
  handles.request = handles.connection = handles.session = nullptr;
  SetLastError(error);
}

// The group stays cancelled until resetCancel, so later registrations fail as well. Clearing the
// list tells closeHandle that these sessions are already closed.
void cancelAll(CancelGroup& group) {
  std::lock_guard lock(group.mutex);
  group.cancelled = true;
  for (void* handle : group.handles) InternetCloseHandle(handle);
  group.handles.clear();
}

void resetCancel(CancelGroup& group) {
  std::lock_guard lock(group.mutex);
  group.cancelled = false;
}

// The group that get and download share. postJson uses the one its caller passes, or none.
CancelGroup& cancelGroup() {
  static CancelGroup group;
  return group;
}

// True when any of three things asks for a stop: the updater's stop, the shared group, or the
// caller's own flag, which may be null.
bool isCancelled(const std::atomic<bool>* flag) {
  if (update::httpStopped()) return true;
  {
    CancelGroup& group = cancelGroup();
    std::lock_guard lock(group.mutex);
    if (group.cancelled) return true;
  }
  return flag && flag->load();
}

// 0 means that the status could not be read; HTTP itself has no such code.
std::int32_t statusCode(void* request) {
  DWORD code = 0;
  DWORD size = sizeof code;
  if (!HttpQueryInfoW(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &code, &size, nullptr)) return 0;
  return static_cast<std::int32_t>(code);
}

std::wstring errorText(std::uint32_t code) {
  // WinINet's messages are stored in wininet.dll, where the system's own message table does not
  // have them, so only this range is looked up there.
  if (code < 12000 || code > 12192) return windowsErrorText(code);
  std::wstring text;
  LocalMemory message;
  wchar_t* buffer = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_HMODULE,
      GetModuleHandleW(L"wininet.dll"), code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // FormatMessageW allocated the buffer, and from here `message` frees it.
  message.reset(buffer);
  if (length > 0 && buffer) text.assign(buffer, length);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
  if (text.empty()) text = L"WinINet error";
  text += L" (" + std::to_wstring(code) + L")";
  switch (code) {
    case ERROR_INTERNET_NAME_NOT_RESOLVED:
      text += L". DNS cannot resolve the name: the PC is offline or DNS is blocked.";
      break;
    case 12037: case 12038: case 12045: case 12055: case 12056: case 12057: case 12157: case 12169: case 12170:
      text += L". The HTTPS certificate check failed: check this PC's date, time and time zone, its root "
              L"certificates, and any proxy or firewall that inspects HTTPS.";
      break;
    default:
      break;
  }
  return text;
}

// An empty result means that the server answered, not that it sent the page: for any status but
// 200 the body stays empty, so the caller must check `status` too.
std::wstring get(const std::wstring& url, std::uint64_t limit, std::string& body, std::int32_t& status,
                 const std::atomic<bool>* cancel) {
  body.clear();
  status = 0;
  if (isCancelled(cancel)) return kCancelled;
  SessionHandles handles(&cancelGroup());
  if (!registerHandle(handles)) return failureText(cancel, GetLastError());
  handles.request = InternetOpenUrlW(handles.session, url.c_str(), nullptr, 0, kRequestFlags, 0);
  if (!handles.request) return failureText(cancel, GetLastError());
  status = statusCode(handles.request);
  // A cancel that closed the session under the open leaves no status to read: that is a cancel,
  // not an answer.
  if (status == 0 && isCancelled(cancel)) return kCancelled;
  if (status != 200) return {};
  return readBody(
      handles.request, limit, body, [cancel] { return isCancelled(cancel); },
      [cancel](DWORD error) { return failureText(cancel, error); });
}

// Once the file has been created, all failures lead to the end of the function, where it is
// deleted. A file left at `path` after success is therefore complete as far as the announced
// length can tell.
std::wstring download(const std::wstring& url, const std::wstring& path, const Progress& progress,
                      std::uint64_t limit, const std::atomic<bool>* cancel) {
  if (isCancelled(cancel)) return kCancelled;
  SessionHandles handles(&cancelGroup());
  if (!registerHandle(handles)) return failureText(cancel, GetLastError());
  handles.request = InternetOpenUrlW(handles.session, url.c_str(), nullptr, 0, kRequestFlags, 0);
  if (!handles.request) return failureText(cancel, GetLastError());
  std::int32_t status = statusCode(handles.request);
  // Unlike in get, an unreadable status (0) does not end the request here.
  if (status != 0 && status != 200) return L"HTTP " + std::to_wstring(status) + L".";
  std::uint64_t announced = contentLength(handles.request);
  // Refused before CREATE_ALWAYS empties `path`, so a file already there survives this error and
  // the ones above.
  if (announced > limit) return tooLargeDownload(limit);

  Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return L"Cannot write " + path + L": " + windowsErrorText(GetLastError());

  auto buffer = std::make_unique<char[]>(kDownloadStep);
  std::uint64_t received = 0;
  std::wstring error;
  // Opening the request may have taken a while, so a cancel from that time is caught before the
  // first read.
  if (isCancelled(cancel)) error = kCancelled;
  while (error.empty()) {
    DWORD got = 0;
    if (!InternetReadFile(handles.request, buffer.get(), kDownloadStep, &got)) {
      error = failureText(cancel, GetLastError());
      break;
    }
    if (got == 0) break;
    // Tested before the write, so the file itself never grows beyond the limit.
    if (received + got > limit) {
      error = tooLargeDownload(limit);
      break;
    }
    // With 100000 bytes announced, reads of 65536 and 34464 pass, and one more byte ends the
    // download. An announced length of 0 means unknown and turns this test off.
    if (announced != 0 && announced < received + got) {
      error = L"The server sent more than the " + std::to_wstring(announced) + L" bytes it announced.";
      break;
    }
    DWORD written = 0;
    if (!WriteFile(file.get(), buffer.get(), got, &written, nullptr) || written != got) {
      // A short write can leave no error code, and the message would then report success as the
      // reason.
      DWORD code = written != got && GetLastError() == ERROR_SUCCESS ? ERROR_WRITE_FAULT : GetLastError();
      error = L"Cannot write " + path + L": " + windowsErrorText(code);
      break;
    }
    received += got;
    // The total is 0 when the server announced no length, so the callback must not divide by it
    // unchecked.
    if (progress) progress(received, announced);
    // Comes after the callback, so a cancel made there takes effect before the next read.
    if (isCancelled(cancel)) error = kCancelled;
  }
  // Must come before the delete below: the file was opened without sharing, so DeleteFileW would
  // fail while the handle is open.
  file.reset();
  // An end of data looks like success to the loop, so a broken transfer shows only here: 65536
  // received of 100000 announced is an error. Without an announced length it cannot be noticed.
  if (error.empty() && announced != 0 && announced != received)
    error = L"The download ended early (" + std::to_wstring(received) + L" of " + std::to_wstring(announced) +
            L" bytes).";
  if (!error.empty()) DeleteFileW(path.c_str());
  return error;
}

// Reads the answer whatever the status, so the caller also gets the text that comes with an HTTP
// error. A cancel is reported with WinINet's own error text, not as "Cancelled.".
std::wstring postJson(const std::wstring& host, const std::wstring& path, const std::string& body,
                      const std::wstring& contentType, std::uint64_t limit, std::string& answer,
                      std::uint32_t& status, CancelGroup* group, std::uint16_t port, bool secure) {
  answer.clear();
  status = 0;
  SessionHandles handles(group);
  if (!registerHandle(handles)) return errorText(GetLastError());
  handles.connection = InternetConnectW(handles.session, host.c_str(), port, nullptr, nullptr,
                                        INTERNET_SERVICE_HTTP, 0, 0);
  if (!handles.connection) return errorText(GetLastError());
  const wchar_t* acceptTypes[] = {L"application/json", nullptr};
  // HTTPS depends on `secure` alone, not on the port.
  DWORD flags = kRequestFlags | (secure ? INTERNET_FLAG_SECURE : 0);
  handles.request = HttpOpenRequestW(handles.connection, L"POST", path.c_str(), nullptr, nullptr, acceptTypes,
                                     flags, 0);
  if (!handles.request) return errorText(GetLastError());
  std::wstring headers = L"Content-Type: " + contentType + L"\r\n";
  // The header length is counted in characters, the body in bytes. The cast only meets the
  // parameter's type.
  if (!HttpSendRequestW(handles.request, headers.c_str(), static_cast<DWORD>(headers.size()),
                        const_cast<char*>(body.data()), static_cast<DWORD>(body.size())))
    return errorText(GetLastError());
  status = static_cast<std::uint32_t>(statusCode(handles.request));
  // No flag is polled between reads; a cancel of the group closes the session, and the next read
  // fails.
  return readBody(
      handles.request, limit, answer, [] { return false; }, [](DWORD error) { return errorText(error); });
}

}  // namespace corvantis::http
