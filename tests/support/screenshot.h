// Test support: what a window shows, copied into a DIB and saved as PNG next to the test output.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace corvantis::test {

struct Screenshot {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;  // 0x00RRGGBB as the DIB holds them, top-down rows

  bool empty() const { return pixels.empty(); }
  // The pixel as a COLORREF (0x00BBGGRR), comparable with the palette.
  COLORREF at(int x, int y) const;
  // How many distinct colours the picture holds (a blank window has one or two).
  std::size_t distinctColours() const;
  // The share (0..1) of pixels that differ from the other picture of the same size; 1 when the
  // sizes differ.
  double differenceFrom(const Screenshot& other) const;
  // The share of pixels inside the rectangle that differ from the colour.
  double shareNotColour(const RECT& area, COLORREF colour) const;
};

// Copies the window's client area as the window drew it (BitBlt from the window's DC, PrintWindow
// for a layered window) into a top-down 32-bit DIB. The window should be visible and painted. What
// the X display shows can differ: see screen_capture.h.
Screenshot captureWindow(HWND window);
// Saves the picture as PNG (GDI+); false when it could not be written.
bool savePng(const Screenshot& shot, const std::wstring& path);
// The folder screenshots go to: "screenshots" beside the test executable, made when missing.
std::wstring screenshotFolder();
// Runs the thread's messages until none is waiting and every window has painted.
void pumpMessages();

}  // namespace corvantis::test
