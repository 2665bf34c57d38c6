/*
 * Draws the folder icon with GDI+, packs it at several sizes into one icon file and has Explorer
 * show it for the archive folder. dressArchiveFolder drives the work: it creates the folder, stops
 * at links or when desktop.ini already names the present icon, and otherwise calls
 * writeArchiveIcon before it touches the folder's settings. writeArchiveIcon keeps GDI+ running
 * just while renderIconPng turns the drawings into PNG bytes; buildIconFile then works on those
 * plain bytes. The icon has to be on disk before the settings name it, so a failed write ends the
 * call early.
 */
#include "engine/archive_look.h"

#include <objidl.h>
#include <gdiplus.h>
#include <shlobj.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "config/atomic_file.h"
#include "core/handle.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "core/text.h"
#include "engine/archive_store.h"

namespace corvantis {

namespace {

// Names that dressArchiveFolder deletes from the folder, but not before the current icon has been
// written.
constexpr const wchar_t* kOldIconNames[] = {L"Halvenmoore Archive.ico", L"Halvenmoore Archive 2.ico"};
// Sizes in bytes of the icon format's header and of one directory entry. With nine images the
// directory ends, and the first PNG begins, at 6 + 16 * 9 = 150.
constexpr size_t kIconHeader = 6;
constexpr size_t kIconEntry = 16;

// Stores the low byte first, as the icon format wants. The string must already reach past `at +
// 1`: nothing here makes it grow.
void putU16(std::string& bytes, size_t at, std::uint16_t value) {
  bytes[at] = static_cast<char>(value & 0xFF);
  bytes[at + 1] = static_cast<char>(value >> 8);
}

// Low byte first again: the offset 150 (0x96) is stored as 96 00 00 00.
void putU32(std::string& bytes, size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Starts GDI+ for the life of the object.
class GdiplusSession {
 public:
  GdiplusSession() {
    Gdiplus::GdiplusStartupInput input;
    started_ = Gdiplus::GdiplusStartup(&token_, &input, nullptr) == Gdiplus::Ok;
  }
  // Shutdown is valid just for a startup that succeeded, so the result kept by the constructor
  // decides.
  ~GdiplusSession() {
    if (started_) Gdiplus::GdiplusShutdown(token_);
  }
  // A copy would shut the same token down a second time.
  GdiplusSession(const GdiplusSession&) = delete;
  GdiplusSession& operator=(const GdiplusSession&) = delete;
  bool started() const { return started_; }

 private:
  ULONG_PTR token_ = 0;
  bool started_ = false;
};

// Writes the attributes through a handle opened without following a link.
void setAttributesNoLink(const std::wstring& path, DWORD attributes) {
  Handle file(openFileNoLink(path, FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             OPEN_EXISTING));
  if (!file) return;
  // The times stay zero, which tells Windows to leave the file's timestamps as they are. Zero
  // attributes would likewise mean "no change", so a caller clears them with
  // FILE_ATTRIBUTE_NORMAL.
  FILE_BASIC_INFO info{};
  info.FileAttributes = attributes;
  SetFileInformationByHandle(file.get(), FileBasicInfo, &info, sizeof info);
}

// Deletes a file, or a link planted at its name (never what the link points to).
void deleteNoLink(const std::wstring& path) {
  Handle file(openFileNoLink(path, DELETE | FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             OPEN_EXISTING));
  // openFileNoLink reports a link as ERROR_CANT_ACCESS_FILE. Other errors, such as a missing file,
  // are ignored.
  if (file) {
    markForDeletion(file.get());
  } else if (GetLastError() == ERROR_CANT_ACCESS_FILE) {
    DeleteFileW(path.c_str());  // removes the link itself
  }
}

}  // namespace

void addRoundedRect(Gdiplus::GraphicsPath& path, float x, float y, float width, float height, float radius) {
  // AddArc takes the box of the whole circle, hence the diameter. GDI+ joins each arc to the next
  // with a straight line, which gives the sides; the radius must not exceed half the shorter side.
  const float d = 2 * radius;
  path.AddArc(x, y, d, d, 180, 90);
  path.AddArc(x + width - d, y, d, d, 270, 90);
  path.AddArc(x + width - d, y + height - d, d, d, 0, 90);
  path.AddArc(x, y + height - d, d, d, 90, 90);
  path.CloseFigure();
}

void drawArchiveIcon(Gdiplus::Graphics& graphics, int size) {
  using namespace Gdiplus;
  // Positions and lengths are fractions of the size, so one drawing serves every image. Later
  // shapes are painted over earlier ones.
  const float s = static_cast<float>(size);
  graphics.SetSmoothingMode(SmoothingModeAntiAlias);
  graphics.SetPixelOffsetMode(PixelOffsetModeHighQuality);
  graphics.Clear(Color(0, 0, 0, 0));

  // The two rectangles overlap between 0.20 and 0.30 of the height. Winding fill paints the
  // overlap; alternate fill would leave a hole there.
  GraphicsPath back(FillModeWinding);
  addRoundedRect(back, 0.08f * s, 0.12f * s, 0.40f * s, 0.18f * s, 0.04f * s);
  addRoundedRect(back, 0.08f * s, 0.20f * s, 0.84f * s, 0.64f * s, 0.06f * s);
  SolidBrush amber(Color(255, 214, 150, 40));
  graphics.FillPath(&amber, &back);

  GraphicsPath front(FillModeAlternate);
  addRoundedRect(front, 0.04f * s, 0.32f * s, 0.92f * s, 0.58f * s, 0.07f * s);
  LinearGradientBrush gradient(PointF(0, 0.32f * s), PointF(0, 0.90f * s), Color(255, 255, 214, 98),
                               Color(255, 244, 178, 52));
  gradient.SetWrapMode(WrapModeTile);
  graphics.FillPath(&gradient, &front);
  // The line is size / 64 wide but at least one pixel: 4 at size 256, and 1 at size 32, where the
  // division gives 0.5.
  Pen outline(Color(110, 150, 95, 10), std::max(1.0f, s / 64));
  graphics.DrawPath(&outline, &front);

  const float cx = 0.5f * s;
  // Up to size 24 the sign takes more of the folder so that it stays readable: at 16 its radius is
  // 5.44 pixels instead of 4.16.
  const bool small = size <= 24;
  const float r = small ? 0.34f * s : 0.26f * s;
  const float cy = small ? 0.60f * s : 0.61f * s;
  SolidBrush nearBlack(Color(255, 20, 20, 20));
  SolidBrush yellow(Color(255, 255, 214, 0));
  auto disc = [&](Brush& brush, float radius) { graphics.FillEllipse(&brush, cx - radius, cy - radius, 2 * radius, 2 * radius); };
  disc(nearBlack, r);
  disc(yellow, 0.86f * r);
  const float R = 0.8f * r;
  disc(nearBlack, 0.2f * R);
  // Angles run clockwise from the right, so 90 points down. The outer arc goes from angle - 30 to
  // angle + 30 and the inner one runs back, so closing the figure gives a ring segment: for 90,
  // out from 60 to 120 and back from 120 to 60.
  for (float angle : {330.0f, 210.0f, 90.0f}) {
    GraphicsPath blade(FillModeAlternate);
    blade.AddArc(cx - R, cy - R, 2 * R, 2 * R, angle - 30, 60);
    const float inner = 0.3f * R;
    blade.AddArc(cx - inner, cy - inner, 2 * inner, 2 * inner, angle + 30, -60);
    blade.CloseFigure();
    graphics.FillPath(&nearBlack, &blade);
  }
}

bool pngEncoderClsid(CLSID& encoder) {
  UINT count = 0, bytes = 0;
  if (Gdiplus::GetImageEncodersSize(&count, &bytes) != Gdiplus::Ok || bytes == 0) return false;
  // GDI+ asks for more than `count` records because the strings they point to, MimeType among
  // them, lie in the same buffer. It must therefore outlive the loop; the class id is copied out
  // by value.
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[bytes]);
  auto* codecs = reinterpret_cast<Gdiplus::ImageCodecInfo*>(buffer.get());
  if (Gdiplus::GetImageEncoders(count, bytes, codecs) != Gdiplus::Ok) return false;
  for (UINT i = 0; i < count; ++i) {
    if (codecs[i].MimeType && wcscmp(codecs[i].MimeType, L"image/png") == 0) {
      encoder = codecs[i].Clsid;
      return true;
    }
  }
  return false;
}

std::string renderIconPng(int size, const CLSID& encoder) {
  Gdiplus::Bitmap bitmap(size, size, PixelFormat32bppARGB);
  if (bitmap.GetLastStatus() != Gdiplus::Ok) return std::string();
  {
    // The inner scope destroys the Graphics before the bitmap is saved, so that no drawing is
    // still pending.
    Gdiplus::Graphics graphics(&bitmap);
    if (graphics.GetLastStatus() != Gdiplus::Ok) return std::string();
    drawArchiveIcon(graphics, size);
  }
  IStream* raw = nullptr;
  // TRUE makes the stream own its memory and free it on the last Release, so the bytes are copied
  // out while the stream is alive.
  if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &raw)) || !raw) return std::string();
  std::unique_ptr<IStream, void (*)(IStream*)> stream(raw, [](IStream* s) { s->Release(); });
  if (bitmap.Save(stream.get(), &encoder, nullptr) != Gdiplus::Ok) return std::string();
  // The length comes from the stream, since the memory block behind it can be larger than what was
  // written.
  STATSTG stat{};
  HGLOBAL memory = nullptr;
  if (FAILED(stream->Stat(&stat, STATFLAG_NONAME)) || FAILED(GetHGlobalFromStream(stream.get(), &memory))) {
    return std::string();
  }
  const void* data = GlobalLock(memory);
  if (!data) return std::string();
  std::string png(static_cast<const char*>(data), static_cast<size_t>(stat.cbSize.QuadPart));
  GlobalUnlock(memory);
  return png;
}

std::string buildIconFile(const std::vector<std::string>& pngs, const std::vector<int>& sizes) {
  if (pngs.empty() || pngs.size() != sizes.size()) return std::string();
  const size_t count = pngs.size();
  std::string bytes(kIconHeader + kIconEntry * count, '\0');
  // Type 1 marks an icon; the reserved field before it stays zero from the string's construction.
  putU16(bytes, 2, 1);
  putU16(bytes, 4, static_cast<std::uint16_t>(count));
  // Counts from the start of the file. With nine images the first PNG is at 150; if it has 500
  // bytes, the second is at 650. The PNGs must be appended in the order of the entries.
  size_t offset = bytes.size();
  for (size_t i = 0; i < count; ++i) {
    if (pngs[i].empty()) return std::string();
    const size_t at = kIconHeader + kIconEntry * i;
    const char dimension = sizes[i] >= 256 ? 0 : static_cast<char>(sizes[i]);
    bytes[at] = dimension;
    bytes[at + 1] = dimension;
    // One colour plane and 32 bits per pixel, matching the ARGB bitmap the images are drawn on.
    putU16(bytes, at + 4, 1);
    putU16(bytes, at + 6, 32);
    putU32(bytes, at + 8, static_cast<std::uint32_t>(pngs[i].size()));
    putU32(bytes, at + 12, static_cast<std::uint32_t>(offset));
    offset += pngs[i].size();
  }
  for (const std::string& png : pngs) bytes += png;
  return bytes;
}

bool writeArchiveIcon(const std::wstring& path) {
  std::vector<std::string> pngs;
  const std::vector<int> sizes(std::begin(kArchiveIconSizes), std::end(kArchiveIconSizes));
  {
    GdiplusSession gdiplus;
    if (!gdiplus.started()) return false;
    CLSID encoder{};
    // Without an encoder the list stays empty and the count check below fails. An image that
    // cannot be drawn is still added, as an empty string, so the counts match and buildIconFile
    // turns the whole set down.
    if (pngEncoderClsid(encoder)) {
      for (int size : sizes) pngs.push_back(renderIconPng(size, encoder));
    }
  }
  if (pngs.size() != sizes.size()) return false;
  const std::string file = buildIconFile(pngs, sizes);
  if (file.empty()) return false;
  // The file is replaced, never written through whatever sits at its name; a hidden, system icon
  // left by an earlier call is made normal first so that it can be replaced.
  if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) setAttributesNoLink(path, FILE_ATTRIBUTE_NORMAL);
  if (writeFileReplacing(path, file, 3) != 0) return false;
  setAttributesNoLink(path, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  return true;
}

void dressArchiveFolder(const std::wstring& folder) {
  if (folder.empty()) return;
  createFolders(folder);
  const std::wstring icon = childPath(folder, kArchiveIconName);
  const std::wstring settingsFile = childPath(folder, L"desktop.ini");
  // Tested before desktop.ini is read and before anything is written or deleted in the folder.
  if (isReparsePointAt(folder) || isReparsePointAt(settingsFile) || isReparsePointAt(icon)) return;
  wchar_t value[521] = {};
  GetPrivateProfileStringW(L".ShellClassInfo", L"IconResource", L"", value, 520, settingsFile.c_str());
  const std::wstring current = value;
  // The value is a path that may be followed by a comma and an index, as in "C:\A\x.ico,0", so
  // just its beginning is compared. If the icon file is gone, the work is done again even though
  // desktop.ini still names it.
  if (GetFileAttributesW(icon.c_str()) != INVALID_FILE_ATTRIBUTES && current.size() >= icon.size() &&
      equalsNoCase(current.substr(0, icon.size()), icon)) {
    return;
  }
  if (!writeArchiveIcon(icon)) return;
  for (const wchar_t* name : kOldIconNames) deleteNoLink(childPath(folder, name));
  SHFOLDERCUSTOMSETTINGS settings{};
  settings.dwSize = sizeof settings;
  settings.dwMask = FCSM_INFOTIP | FCSM_ICONFILE;
  // The structure takes pointers to writable text, so these local strings lend it their buffers
  // and must live until the call below returns.
  std::wstring tip = kArchiveInfoTip;
  std::wstring iconFile = icon;
  settings.pszInfoTip = tip.data();
  settings.pszIconFile = iconFile.data();
  settings.iIconIndex = 0;
  SHGetSetFolderCustomSettings(&settings, folder.c_str(), FCS_FORCEWRITE);
  // Explorer caches a folder's look; this tells it to read the item again.
  SHChangeNotify(SHCNE_UPDATEITEM, SHCNF_PATHW, folder.c_str(), nullptr);
}

}  // namespace corvantis
