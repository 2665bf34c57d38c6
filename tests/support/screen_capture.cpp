#include "support/screen_capture.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "core/handle.h"

namespace corvantis::test {

namespace {

constexpr std::size_t kHeaderSize = 100;  // 25 big-endian 32-bit fields, then the window name
constexpr std::size_t kColourSize = 12;

std::uint32_t bigEndian(const std::string& bytes, std::size_t at) {
  const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

struct XwdHeader {
  std::uint32_t headerSize, version, format, depth, width, height, xoffset, byteOrder, bitmapUnit, bitOrder,
      bitmapPad, bitsPerPixel, bytesPerLine, visualClass, redMask, greenMask, blueMask, bitsPerRgb, mapEntries,
      colours;
};

bool readHeader(const std::string& bytes, XwdHeader& h) {
  if (bytes.size() < kHeaderSize) return false;
  std::uint32_t* fields[] = {&h.headerSize, &h.version,   &h.format,      &h.depth,        &h.width,
                             &h.height,     &h.xoffset,   &h.byteOrder,   &h.bitmapUnit,   &h.bitOrder,
                             &h.bitmapPad,  &h.bitsPerPixel, &h.bytesPerLine, &h.visualClass, &h.redMask,
                             &h.greenMask,  &h.blueMask,  &h.bitsPerRgb,  &h.mapEntries,   &h.colours};
  for (std::size_t i = 0; i < std::size(fields); ++i) *fields[i] = bigEndian(bytes, 4 * i);
  return h.version == 7 && h.headerSize >= kHeaderSize;
}

// The whole size a complete dump of this header has.
std::uint64_t dumpSize(const XwdHeader& h) {
  return std::uint64_t{h.headerSize} + std::uint64_t{h.colours} * kColourSize +
         std::uint64_t{h.bytesPerLine} * h.height;
}

// A mask's channel as 0..255.
std::uint32_t channel(std::uint32_t pixel, std::uint32_t mask) {
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1u) == 0) ++shift;
  const std::uint32_t top = mask >> shift;
  return ((pixel & mask) >> shift) * 255u / top;
}

std::string readAll(const std::wstring& path) {
  // One read of the whole file: a dump is several megabytes, too many to take a character at a time.
  std::ifstream in(path.c_str(), std::ios::binary | std::ios::ate);
  if (!in) return {};
  const std::streamoff size = in.tellg();
  if (size <= 0) return {};
  std::string bytes(static_cast<std::size_t>(size), '\0');
  in.seekg(0);
  in.read(bytes.data(), size);
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

// Wine's own calls between Windows and Unix paths (absent on Windows).
std::string unixPath(const std::wstring& path) {
  using ToUnix = char*(CDECL*)(LPCWSTR);
  const auto toUnix = reinterpret_cast<ToUnix>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!toUnix) return {};
  char* unix = toUnix(path.c_str());
  if (!unix) return {};
  std::string text(unix);
  HeapFree(GetProcessHeap(), 0, unix);
  return text;
}

std::wstring dosPath(const char* path) {
  using ToDos = WCHAR*(CDECL*)(LPCSTR);
  const auto toDos = reinterpret_cast<ToDos>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
  if (!toDos) return {};
  WCHAR* dos = toDos(path);
  if (!dos) return {};
  std::wstring text(dos);
  HeapFree(GetProcessHeap(), 0, dos);
  return text;
}

std::wstring widen(const std::string& text) {
  std::wstring out;
  for (char c : text) out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Screenshot readXwd(const std::string& bytes) {
  XwdHeader h{};
  if (!readHeader(bytes, h)) return {};
  constexpr std::uint32_t kZPixmap = 2;
  if (h.format != kZPixmap || (h.bitsPerPixel != 32 && h.bitsPerPixel != 24) || h.width == 0 || h.height == 0 ||
      h.width > 16384 || h.height > 16384 || bytes.size() < dumpSize(h)) {
    return {};
  }
  const std::size_t bytesPerPixel = h.bitsPerPixel / 8;
  if (h.bytesPerLine < h.width * bytesPerPixel) return {};
  const std::size_t imageStart = h.headerSize + std::size_t{h.colours} * kColourSize;
  Screenshot shot;
  shot.width = static_cast<int>(h.width);
  shot.height = static_cast<int>(h.height);
  shot.pixels.resize(std::size_t{h.width} * h.height);
  for (std::uint32_t y = 0; y < h.height; ++y) {
    const std::size_t row = imageStart + std::size_t{y} * h.bytesPerLine;
    for (std::uint32_t x = 0; x < h.width; ++x) {
      std::uint32_t pixel = 0;
      for (std::size_t k = 0; k < bytesPerPixel; ++k) {
        const std::uint32_t byte = static_cast<unsigned char>(bytes[row + x * bytesPerPixel + k]);
        pixel |= h.byteOrder == 0 ? byte << (8 * k) : byte << (8 * (bytesPerPixel - 1 - k));
      }
      shot.pixels[std::size_t{y} * h.width + x] =
          (channel(pixel, h.redMask) << 16) | (channel(pixel, h.greenMask) << 8) | channel(pixel, h.blueMask);
    }
  }
  return shot;
}

namespace {

std::wstring tempFile(const std::wstring& folder, const std::wstring& stem, int number, const wchar_t* ending) {
  return folder + L"corvantis-screen-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(number) +
         L"-" + stem + ending;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

struct Grab {
  Screenshot shot;
  std::string error;  // why the dump failed: xwd's own message, or what was missing
};

// The script each dump runs: xwd's messages and exit status go to files, so nothing of it can hold
// the test's own output open; the paths are its arguments, so no quoting of theirs can break it.
constexpr char kDumpScript[] =
    "exec </dev/null >/dev/null 2>\"$2\"; xwd -root -silent -out \"$1\"; echo $? >\"$3\".part; mv \"$3\".part \"$3\"";

// Runs the dump through Wine's own call that starts a Unix program and waits for its end (absent on
// Windows): a Windows process started for a Unix program costs a Wine process start of its own.
bool runDumpAndWait(const std::string& dump, const std::string& messages, const std::string& status) {
  using Spawn = LONG(WINAPI*)(char* const*, int);
  static const auto spawn = reinterpret_cast<Spawn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "__wine_unix_spawnvp")));
  if (!spawn) return false;
  std::string shell = "/bin/sh", flag = "-c", script = kDumpScript, name = "sh";
  std::string d = dump, m = messages, st = status;
  char* const argv[] = {shell.data(), flag.data(), script.data(), name.data(), d.data(), m.data(), st.data(), nullptr};
  return spawn(argv, 1) == 0;
}

// Starts the dump as a Windows process. Wine hands back no handle to wait on for a Unix program, so
// the caller waits for the status file.
bool startDump(const std::wstring& shell, const std::string& dump, const std::string& messages,
               const std::string& status, std::string& error) {
  std::wstring script;
  for (const char c : std::string(kDumpScript)) {
    if (c == '"') script += L'\\';
    script.push_back(static_cast<wchar_t>(c));
  }
  std::wstring command = L"sh -c \"" + script + L"\" sh \"" + widen(dump) + L"\" \"" + widen(messages) + L"\" \"" +
                         widen(status) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(shell.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    error = "the shell could not be started (" + std::to_string(GetLastError()) + ")";
    return false;
  }
  Handle processHandle(process.hProcess);
  Handle threadHandle(process.hThread);
  return true;
}

// One dump of the root window.
Grab grabOnce(const std::wstring& shell) {
  static std::atomic<int> counter{0};
  wchar_t folder[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, folder);
  const int number = ++counter;
  const std::wstring dump = tempFile(folder, L"dump", number, L".xwd");
  const std::wstring messages = tempFile(folder, L"messages", number, L".txt");
  const std::wstring status = tempFile(folder, L"status", number, L".txt");
  for (const std::wstring* file : {&dump, &messages, &status}) DeleteFileW(file->c_str());
  Grab grab;
  const std::string dumpPath = unixPath(dump), messagesPath = unixPath(messages), statusPath = unixPath(status);
  if (dumpPath.empty() || messagesPath.empty() || statusPath.empty()) {
    grab.error = "no Unix path for the temporary folder";
    return grab;
  }
  if (!runDumpAndWait(dumpPath, messagesPath, statusPath) &&
      !startDump(shell, dumpPath, messagesPath, statusPath, grab.error)) {
    return grab;
  }
  const ULONGLONG deadline = GetTickCount64() + 15000;
  std::string exitStatus;
  for (;;) {
    if (GetFileAttributesW(status.c_str()) != INVALID_FILE_ATTRIBUTES) {
      exitStatus = trimmed(readAll(status));
      break;
    }
    if (GetTickCount64() >= deadline) break;
    Sleep(20);
  }
  const std::string bytes = readAll(dump);
  const std::string said = trimmed(readAll(messages));
  for (const std::wstring* file : {&dump, &messages, &status}) DeleteFileW(file->c_str());
  if (exitStatus.empty()) {
    grab.error = "xwd did not end within 15 seconds";
  } else if (exitStatus != "0") {
    grab.error = "xwd ended with " + exitStatus + (said.empty() ? "" : ": " + said);
  } else {
    grab.shot = readXwd(bytes);
    if (grab.shot.empty()) grab.error = "xwd wrote no readable dump (" + std::to_string(bytes.size()) + " bytes)";
  }
  return grab;
}

}  // namespace

Screenshot captureScreen() {
  const std::wstring shell = dosPath("/bin/sh");
  const std::wstring xwd = dosPath("/usr/bin/xwd");
  if (shell.empty() || xwd.empty() || GetFileAttributesW(xwd.c_str()) == INVALID_FILE_ATTRIBUTES) return {};
  // xwd reads each window of a visual other than the root's by itself (Wine's layered windows are
  // such), after listing the windows: one that another program unmaps or destroys meanwhile ends
  // the dump with an X error (BadDrawable, BadMatch, BadWindow). The next dump finds the windows
  // as they are then.
  std::string error;
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (attempt > 0) Sleep(100);
    Grab grab = grabOnce(shell);
    if (!grab.shot.empty()) return std::move(grab.shot);
    error = std::move(grab.error);
  }
  std::fprintf(stderr, "The X screen could not be grabbed: %s\n", error.c_str());
  return {};
}

Screenshot cropped(const Screenshot& shot, const RECT& area) {
  Screenshot part;
  const int left = std::clamp<int>(area.left, 0, shot.width);
  const int right = std::clamp<int>(area.right, left, shot.width);
  const int top = std::clamp<int>(area.top, 0, shot.height);
  const int bottom = std::clamp<int>(area.bottom, top, shot.height);
  part.width = right - left;
  part.height = bottom - top;
  part.pixels.reserve(static_cast<std::size_t>(part.width) * part.height);
  for (int y = top; y < bottom; ++y) {
    const auto row = shot.pixels.begin() + static_cast<std::ptrdiff_t>(y) * shot.width;
    part.pixels.insert(part.pixels.end(), row + left, row + right);
  }
  return part;
}

Screenshot screenshotOfScreen(const RECT& area, const std::wstring& name, const std::wstring& backEnd) {
  // A window just shown, moved or redrawn reaches the X display a little after it drew itself, and
  // in parts (Wine copies what a window drew when its thread next waits for messages): grab again,
  // running this thread's messages between the grabs, until the area looks drawn and two grabs in
  // a row agree, or the time is up. The last grab is what the caller checks.
  constexpr ULONGLONG kWaitMs = 5000;
  const ULONGLONG deadline = GetTickCount64() + kWaitMs;
  Screenshot part;
  for (;;) {
    const Screenshot screen = captureScreen();
    if (screen.empty()) {
      if (part.empty()) return {};
      break;
    }
    Screenshot grab = cropped(screen, area);
    const bool settled = checkDrawn(grab).drawn() && grab.width == part.width && grab.pixels == part.pixels;
    part = std::move(grab);
    if (settled || GetTickCount64() >= deadline) break;
    pumpMessages();
    Sleep(100);
  }
  savePng(part, screenshotFolder() + L"\\" + name + L"-root-" + backEnd + L".png");
  return part;
}

namespace {

std::function<void()>& pendingStep() {
  static std::function<void()> step;
  return step;
}

void CALLBACK runPendingStep(HWND window, UINT, UINT_PTR id, DWORD) {
  KillTimer(window, id);
  std::function<void()> step = std::move(pendingStep());
  pendingStep() = nullptr;
  if (step) step();
}

}  // namespace

void afterShown(HWND window, unsigned delayMs, std::function<void()> step) {
  pendingStep() = std::move(step);
  SetTimer(window, 0x5C4E, delayMs, &runPendingStep);
}

DrawnCheck checkDrawn(const Screenshot& area) {
  DrawnCheck check;
  if (area.empty()) return check;
  check.colours = area.distinctColours();
  std::size_t black = 0;
  for (std::uint32_t p : area.pixels) black += (p & 0xFFFFFF) == 0 ? 1 : 0;
  check.blackShare = static_cast<double>(black) / static_cast<double>(area.pixels.size());
  return check;
}

}  // namespace corvantis::test
