/*
 * Copies a window's client area into a picture, measures and compares pictures, saves them as PNG,
 * and runs the thread's waiting messages. Pixels lie row after row, `width` to a row, as
 * 0x00RRGGBB; the measures ignore the top byte. GDI+ runs only within a save, so callers need no
 * set-up of their own.
 */
#include "support/screenshot.h"

#include <windows.h>
#include <objidl.h>
#include <gdiplus.h>

#include <algorithm>
#include <unordered_set>

#include "core/handle.h"
#include "support/temp_folder.h"
#include "ui/frame/canvas.h"

namespace corvantis::test {

namespace {

// GDI+ must already be started. False when the encoder list cannot be read or has no PNG entry.
bool pngEncoder(CLSID& clsid) {
  UINT count = 0, size = 0;
  if (Gdiplus::GetImageEncodersSize(&count, &size) != Gdiplus::Ok || size == 0) return false;
  // `size` is in bytes and also covers the strings the entries point to, so `count` entries alone
  // would be too small.
  std::vector<std::uint8_t> buffer(size);
  auto* codecs = reinterpret_cast<Gdiplus::ImageCodecInfo*>(buffer.data());
  if (Gdiplus::GetImageEncoders(count, size, codecs) != Gdiplus::Ok) return false;
  for (UINT i = 0; i < count; ++i) {
    if (std::wstring(codecs[i].MimeType) == L"image/png") {
      clsid = codecs[i].Clsid;
      return true;
    }
  }
  return false;
}

}  // namespace

std::size_t Screenshot::distinctColours() const {
  std::unordered_set<std::uint32_t> seen;
  for (std::uint32_t p : pixels) {
    seen.insert(p & 0xFFFFFF);
    // Counting stops at 4097, which therefore means "more than 4096".
    if (seen.size() > 4096) break;
  }
  return seen.size();
}

// Pictures of unequal size, or empty ones, count as wholly different (1.0). One changed pixel in
// four gives 0.25.
double Screenshot::differenceFrom(const Screenshot& other) const {
  if (width != other.width || height != other.height || pixels.empty()) return 1.0;
  std::size_t differ = 0;
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    if ((pixels[i] & 0xFFFFFF) != (other.pixels[i] & 0xFFFFFF)) ++differ;
  }
  return static_cast<double>(differ) / static_cast<double>(pixels.size());
}

// The point must lie inside the picture. COLORREF keeps red in the low byte, so 0x112233 comes
// back as 0x332211.
COLORREF Screenshot::at(int x, int y) const {
  const std::uint32_t p = pixels[static_cast<std::size_t>(y) * width + x];
  return RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF);
}

// Right and bottom edges are exclusive. An area wholly outside the picture gives 0.0, just as a
// full match does.
double Screenshot::shareNotColour(const RECT& area, COLORREF colour) const {
  std::size_t total = 0, differ = 0;
  for (int y = std::max<int>(0, area.top); y < std::min<int>(height, area.bottom); ++y) {
    for (int x = std::max<int>(0, area.left); x < std::min<int>(width, area.right); ++x) {
      ++total;
      if (at(x, y) != (colour & 0xFFFFFF)) ++differ;
    }
  }
  return total ? static_cast<double>(differ) / static_cast<double>(total) : 0.0;
}

Screenshot captureWindow(HWND window) {
  Screenshot shot;
  RECT client{};
  GetClientRect(window, &client);
  // Only what lies on the screen is drawn.
  POINT origin{0, 0};
  ClientToScreen(window, &origin);
  // A client area 800 wide starting at x = 1000 on a 1600 wide screen is cut to 600.
  shot.width = std::min<int>(client.right, GetSystemMetrics(SM_CXVIRTUALSCREEN) - origin.x);
  shot.height = std::min<int>(client.bottom, GetSystemMetrics(SM_CYVIRTUALSCREEN) - origin.y);
  if (shot.width <= 0 || shot.height <= 0) return shot;
  HDC source = GetDC(window);
  {
    // Destroyed in reverse order at the block's end: the selection, then the bitmap, then the DC,
    // all before `source` is released.
    MemoryDc memory(CreateCompatibleDC(source));
    void* bits = nullptr;
    GdiBitmap bitmap(createDibSection(source, shot.width, shot.height, &bits));
    if (memory && bitmap) {
      SelectedObject selected(memory.get(), bitmap.get());
      // A layered window keeps no picture in its window DC: it draws itself for PrintWindow.
      if (GetWindowLongW(window, GWL_EXSTYLE) & WS_EX_LAYERED) {
        PrintWindow(window, memory.get(), PW_CLIENTONLY);
      } else {
        BitBlt(memory.get(), 0, 0, shot.width, shot.height, source, 0, 0, SRCCOPY);
      }
      // GDI may batch drawing; it must be finished before the bits are read directly.
      GdiFlush();
      const auto* p = static_cast<const std::uint32_t*>(bits);
      shot.pixels.assign(p, p + static_cast<std::size_t>(shot.width) * shot.height);
      for (auto& pixel : shot.pixels) pixel &= 0xFFFFFF;
    }
  }
  ReleaseDC(window, source);
  return shot;
}

bool savePng(const Screenshot& shot, const std::wstring& path) {
  if (shot.empty()) return false;
  Gdiplus::GdiplusStartupInput input;
  ULONG_PTR token = 0;
  if (Gdiplus::GdiplusStartup(&token, &input, nullptr) != Gdiplus::Ok) return false;
  bool saved = false;
  {
    // GDI+ takes the top byte as alpha, and zero would save as transparent. The bitmap uses this
    // buffer without copying it, so the buffer must outlive it, and the bitmap must be gone before
    // GDI+ shuts down.
    std::vector<std::uint32_t> opaque(shot.pixels);
    for (auto& pixel : opaque) pixel |= 0xFF000000u;
    Gdiplus::Bitmap image(shot.width, shot.height, shot.width * 4, PixelFormat32bppARGB,
                          reinterpret_cast<BYTE*>(opaque.data()));
    CLSID clsid;
    saved = pngEncoder(clsid) && image.Save(path.c_str(), &clsid, nullptr) == Gdiplus::Ok;
  }
  Gdiplus::GdiplusShutdown(token);
  return saved;
}

std::wstring screenshotFolder() {
  const std::wstring folder = testBinaryFolder() + L"\\screenshots";
  CreateDirectoryW(folder.c_str(), nullptr);
  return folder;
}

// Ends at the first empty round from the third on, or after eight. A quiet queue costs two sleeps
// of 5 ms, which give late messages time to arrive.
void pumpMessages() {
  for (int round = 0; round < 8; ++round) {
    MSG msg;
    bool any = false;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      any = true;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (!any) {
      if (round >= 2) break;
      Sleep(5);
    }
  }
}

}  // namespace corvantis::test
