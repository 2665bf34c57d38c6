// The archive folder's look in Explorer: a folder icon the program draws at nine sizes, kept as a
// hidden icon file inside the folder, and an info tip saying what the folder holds. Every failure
// is silent: the folder keeps what it had.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace Gdiplus {
class Graphics;
class GraphicsPath;
}  // namespace Gdiplus

namespace corvantis {

inline constexpr wchar_t kArchiveIconName[] = L"Corvantis Archive.ico";
inline constexpr wchar_t kArchiveInfoTip[] =
    L"Copies of suspicious programs kept by Corvantis (stored as .bin, so they cannot run)";
inline constexpr int kArchiveIconSizes[] = {16, 20, 24, 32, 40, 48, 64, 96, 256};

// Creates the folder when missing and, unless its desktop.ini already names a present icon file,
// writes the icon and sets the folder's icon and info tip. A folder, icon file or desktop.ini that
// is a link is left alone: the service must not write through a link a user placed there.
void dressArchiveFolder(const std::wstring& folder);
// Draws the nine images and writes the icon file (hidden and system); true when all of it was written.
bool writeArchiveIcon(const std::wstring& path);
// One image as PNG bytes; empty on failure. GDI+ must be started.
std::string renderIconPng(int size, const CLSID& encoder);
// The GDI+ encoder whose MIME type is "image/png". GDI+ must be started.
bool pngEncoderClsid(CLSID& encoder);
// Draws the icon on a size x size image.
void drawArchiveIcon(Gdiplus::Graphics& graphics, int size);
// Four 90-degree arcs and a closed figure.
void addRoundedRect(Gdiplus::GraphicsPath& path, float x, float y, float width, float height, float radius);
// The icon file: a directory of one entry per image (256 written as 0), then the PNG streams in
// order. Empty when the counts differ or an image has no bytes.
std::string buildIconFile(const std::vector<std::string>& pngs, const std::vector<int>& sizes);

}  // namespace corvantis
