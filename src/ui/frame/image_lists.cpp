// The row image list of the list views with its path and type caches, the pictures on menu items
// (row icons, icons of Windows modules, icons of the icon set) and the fitting of two list columns.
// Everything runs synchronously on the UI thread; a shell icon is read when a row first needs it.
#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <cwctype>

#include "ui/view_impl.h"

namespace corvantis {

namespace {

// Turns file, module and drawn icons into slots of one image list and into 32-bit bitmaps, and
// keeps both so that rows and menus can be drawn again without asking the shell. A path goes
// through pathIcons or extensionIcons first; on a miss the shell's icon is added to rowImages, and
// trimIconCache passes the slots of dropped paths to addRowIcon through freeIcons. The row painter
// and the menu setters turn a slot into a bitmap, found again by index or by a text key.
// rebuildImageLists empties the slot caches together with the list, because a slot number means
// nothing in another list. The column functions measure texts in the list's own font.
std::wstring lowered(std::wstring text) {
  if (!text.empty()) CharLowerBuffW(text.data(), static_cast<DWORD>(text.size()));
  return text;
}

// The returned length leaves out the ending null, so it sizes the string as it is; a failure
// returns 0 and gives an empty string.
std::wstring systemFolder() {
  wchar_t buffer[MAX_PATH] = {};
  const UINT length = GetSystemDirectoryW(buffer, MAX_PATH);
  return std::wstring(buffer, length);
}

std::wstring windowsFolder() {
  wchar_t buffer[MAX_PATH] = {};
  const UINT length = GetWindowsDirectoryW(buffer, MAX_PATH);
  return std::wstring(buffer, length);
}

// The menu stores the bare handle and does not take the bitmap over, so the bitmap has to outlive
// the item; that is why callers pass bitmaps held in menuBitmaps or answerBitmaps. With
// MIIM_BITMAP as the one mask bit, the item's text, id and state stay untouched.
void setItemBitmap(HMENU menu, UINT item, bool byPosition, HBITMAP bitmap) {
  MENUITEMINFOW info{};
  info.cbSize = sizeof(info);
  info.fMask = MIIM_BITMAP;
  info.hbmpItem = bitmap;
  SetMenuItemInfoW(menu, item, byPosition ? TRUE : FALSE, &info);
}

}  // namespace

// Accepts "C:\x" and "\\?\C:\x". A share such as "\\server\x" fails at the letter test,
// "\\?\UNC\server" fails at the colon, and a mapped network drive fails at the drive type.
// iconIndexFor relies on this to keep the UI thread from waiting for a network file.
bool isLocalDrivePath(const std::wstring& path) {
  std::wstring p = path;
  if (p.rfind(L"\\\\?\\", 0) == 0) p = p.substr(4);
  if (p.size() < 3 || !std::iswalpha(p[0]) || p[1] != L':' || p[2] != L'\\') return false;
  // GetDriveTypeW wants a root with its trailing backslash, so "c:\tools\a.exe" is asked about as
  // "c:\".
  const wchar_t root[4] = {p[0], L':', L'\\', 0};
  return GetDriveTypeW(root) != DRIVE_REMOTE;
}

std::int32_t listTreeKind(int listId) {
  switch (listId) {
    case 310:
      return 1;
    case 509:
      return 2;
    case 962:
      return 4;
    default:
      return 3;
  }
}

// The caller owns the returned bitmap; null means it could not be created. The pixels are zeroed
// before drawing, so whatever the icon leaves unpainted stays 0 in colour and alpha.
HBITMAP iconToBitmap(HICON icon, int size) {
  void* bits = nullptr;
  HBITMAP bitmap = createDibSection(nullptr, size, size, &bits);
  if (!bitmap) return nullptr;
  std::fill_n(static_cast<std::uint32_t*>(bits), static_cast<std::size_t>(size) * size, 0u);
  MemoryDc dc(CreateCompatibleDC(nullptr));
  {
    // The inner block ends the selection while the device context still exists and before the
    // bitmap is handed out, since GDI lets a bitmap be selected into one context at a time.
    SelectedObject selected(dc.get(), bitmap);
    DrawIconEx(dc.get(), 0, 0, icon, size, size, 0, nullptr, DI_NORMAL);
  }
  return bitmap;
}

// The icon as a premultiplied 32-bit bitmap: drawn on black and on white, the two give each pixel's
// coverage, so icons with an alpha channel and icons with a mask come out alike.
HBITMAP premultipliedIcon(HICON icon, int size) {
  // Worked pixel: pure red at half coverage gives red 128, green 0, blue 0 on black and 255, 127,
  // 127 on white. Each channel differs by 127, so alpha is 255 - 127 = 128 and the colour on
  // black, 128, 0, 0, is already the premultiplied one.
  void* blackBits = nullptr;
  void* whiteBits = nullptr;
  GdiBitmap onBlack(createDibSection(nullptr, size, size, &blackBits));
  GdiBitmap onWhite(createDibSection(nullptr, size, size, &whiteBits));
  if (!onBlack || !onWhite) return nullptr;
  const std::size_t pixels = static_cast<std::size_t>(size) * size;
  std::fill_n(static_cast<std::uint32_t*>(blackBits), pixels, 0u);
  std::fill_n(static_cast<std::uint32_t*>(whiteBits), pixels, 0x00FFFFFFu);
  for (HBITMAP target : {onBlack.get(), onWhite.get()}) {
    MemoryDc dc(CreateCompatibleDC(nullptr));
    SelectedObject selected(dc.get(), target);
    DrawIconEx(dc.get(), 0, 0, icon, size, size, 0, nullptr, DI_NORMAL);
  }
  // GDI may hold drawing calls back in a batch; they must be finished before the bits are read
  // through the pointers.
  GdiFlush();
  auto* black = static_cast<std::uint8_t*>(blackBits);
  const auto* white = static_cast<const std::uint8_t*>(whiteBits);
  for (std::size_t i = 0; i < pixels; ++i) {
    std::uint8_t* b = black + 4 * i;
    const std::uint8_t* w = white + 4 * i;
    int alpha = 0;
    // An untouched pixel differs by 255 and gets alpha 0, an opaque one differs by 0 and gets 255.
    // The largest value of the three channels wins where rounding makes them disagree; a white
    // value below the black one would exceed 255, hence the clamp after it.
    for (int k = 0; k < 3; ++k) alpha = std::max(alpha, 255 - (w[k] - b[k]));
    alpha = std::clamp(alpha, 0, 255);
    b[3] = static_cast<std::uint8_t>(alpha);
    // A premultiplied colour may not exceed its alpha, or blending would come out too bright: 130
    // with alpha 128 becomes 128.
    for (int k = 0; k < 3; ++k) b[k] = static_cast<std::uint8_t>(std::min<int>(b[k], alpha));
  }
  return onBlack.release();
}

// Everything that stores a slot number is cleared along with the old list, so the next lookup of a
// path asks the shell again. This also runs when no list exists yet.
void View::Impl::rebuildImageLists() {
  if (rowImages) ImageList_Destroy(rowImages);
  rowImages = nullptr;
  rowIconBitmaps.clear();
  pathIcons.clear();
  extensionIcons.clear();
  pathOrder.clear();
  ownedIcons.clear();
  freeIcons.clear();
  genericIconIndex = -1;
  // Bitmaps under "list#" were made from slots of the old list: a kept "list#5@16" would be shown
  // for whichever icon takes slot 5 next. Module and glyph bitmaps do not depend on slots and
  // carry their size in the key, so they stay.
  for (auto it = menuBitmaps.begin(); it != menuBitmaps.end();) {
    if (it->first.rfind(L"list#", 0) == 0 || it->first.rfind(L"retired#", 0) == 0) {
      it = menuBitmaps.erase(it);
    } else {
      ++it;
    }
  }
  for (GdiBitmap& bitmap : answerBitmaps) bitmap.reset();
  const int size = GetSystemMetricsForDpi(SM_CXSMICON, static_cast<UINT>(dpi));
  // The mask keeps icons without an alpha channel transparent. The list starts with room for 4
  // icons and grows by 64; if creation fails, rowImages is null and the functions below test for
  // that.
  rowImages = ImageList_Create(size, size, ILC_COLOR32 | ILC_MASK, 4, 64);
  // The four answer icons.
  const std::wstring imageres = systemFolder() + L"\\imageres.dll";
  // These are added while the list is empty, so they take slots 0 to 3 when all adds succeed. They
  // bypass addRowIcon and are therefore not in ownedIcons, which keeps trimIconCache from giving
  // their slots away.
  for (int i = 0; i < 4; ++i) {
    HICON raw = nullptr;
    if (FAILED(SHDefExtractIconW(imageres.c_str(), 99 + i, 0, &raw, nullptr, MAKELONG(size, size)))) raw = nullptr;
    const IconHandle extracted(raw);
    // A shared system icon belongs to the system.
    HICON icon = extracted ? extracted.get()
                           : static_cast<HICON>(LoadImageW(nullptr, IDI_QUESTION, IMAGE_ICON, size, size, LR_SHARED));
    if (rowImages && icon) ImageList_AddIcon(rowImages, icon);
    answerBitmaps[i].reset(icon ? iconToBitmap(icon, size) : nullptr);
  }
  // The lists still hold the handle of the destroyed list until they are given this one.
  for (int listId : {310, 509, 404}) {
    if (HWND list = controlWindow(listId)) ListView_SetImageList(list, rowImages, LVSIL_SMALL);
  }
  // Last: the trees' drive and folder icons take slots of the new list, so after a DPI change
  // they never point at slots of the old one.
  loadFolderIcons();
}

// Falls back to the default program icon for an empty path, a path off the local drives or a shell
// failure. The fallback is cached under the path as well, so a path that failed is not asked about
// again until it is trimmed or the lists are rebuilt.
int View::Impl::iconIndexFor(const std::wstring& path) {
  const std::wstring key = lowered(path);
  auto found = pathIcons.find(key);
  if (found != pathIcons.end()) return found->second;
  // Trimming comes before the insertion: it leaves at most 1999 entries, so the new one makes
  // 2000, and a slot it frees can be reused by addRowIcon just below.
  trimIconCache();
  int index = -1;
  SHFILEINFOW info{};
  if (!path.empty() && isLocalDrivePath(path) &&
      SHGetFileInfoW(path.c_str(), 0, &info, sizeof(info), SHGFI_ICON | SHGFI_SMALLICON) && info.hIcon) {
    // The shell hands over an icon that the caller must destroy; the image list keeps its own
    // copy, so the handle may end with this block.
    const IconHandle icon(info.hIcon);
    index = addRowIcon(icon.get());
    if (index < 0) index = defaultProgramIcon();
  } else {
    index = defaultProgramIcon();
  }
  // Map and queue are extended together on a miss, which puts a key into the queue once for each
  // stay in the map.
  pathIcons[key] = index;
  pathOrder.push_back(key);
  return index;
}

// Files of four types show their own icon, and other files share one icon per extension. The
// result is -2 when no icon could be had; drawRowIcon and setMenuRowIcon skip negative indices.
int View::Impl::fileIconIndex(const std::wstring& path) {
  const std::wstring key = lowered(path);
  std::wstring extension;
  // Looking for the last dot or backslash keeps a dot in a folder name out: "c:\a.b\readme" stops
  // at the backslash and has no extension, while "c:\a\X.TXT" gives ".txt", as the key is lower
  // case.
  const std::size_t mark = key.find_last_of(L".\\");
  if (mark != std::wstring::npos && key[mark] == L'.') extension = key.substr(mark);
  const bool ownIcon = extension == L".exe" || extension == L".scr" || extension == L".lnk" || extension == L".ico";
  if (ownIcon) {
    auto found = pathIcons.find(key);
    if (found != pathIcons.end()) return found->second;
    // A file that is missing or not on a local drive falls through to the icon of its type, which
    // is then cached under its path below.
    if (isLocalDrivePath(path) && GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
      return iconIndexFor(path);
    }
  }
  int result = -2;
  auto type = extensionIcons.find(extension);
  if (type != extensionIcons.end()) {
    result = type->second;
  } else {
    SHFILEINFOW info{};
    // With SHGFI_USEFILEATTRIBUTES the shell goes by the name and the given attributes, so no such
    // file has to exist.
    const std::wstring name = L"file" + extension;
    if (SHGetFileInfoW(name.c_str(), FILE_ATTRIBUTE_NORMAL, &info, sizeof(info),
                       SHGFI_ICON | SHGFI_SMALLICON | SHGFI_USEFILEATTRIBUTES) &&
        info.hIcon) {
      const IconHandle icon(info.hIcon);
      // The slot is shared by all files of this extension, so it is added without entering
      // ownedIcons; dropping one path must not free it.
      result = rowImages ? ImageList_AddIcon(rowImages, icon.get()) : -2;
      if (result < 0) result = -2;
    }
    extensionIcons[extension] = result;
  }
  if (ownIcon) {
    trimIconCache();
    pathIcons[key] = result;
    pathOrder.push_back(key);
  }
  return result;
}

// A row without a local file gets the default icon by way of the empty path. Otherwise the payload
// comes before the image, and it alone can end up with an icon by extension.
int View::Impl::autorunIconIndex(const AutorunRow& row) {
  if (!autorun_row::hasLocalFile(row)) return iconIndexFor(L"");
  if (!row.payload.empty()) return fileIconIndex(row.payload);
  return iconIndexFor(row.image);
}

// The icon is fetched on first need and its slot shared by all paths that fall back to it. A
// failure leaves genericIconIndex at -1, so the next call tries again, while the caller gets -2.
int View::Impl::defaultProgramIcon() {
  if (genericIconIndex < 0) {
    SHFILEINFOW info{};
    if (SHGetFileInfoW(L".exe", FILE_ATTRIBUTE_NORMAL, &info, sizeof(info),
                       SHGFI_ICON | SHGFI_SMALLICON | SHGFI_USEFILEATTRIBUTES) &&
        info.hIcon) {
      const IconHandle icon(info.hIcon);
      genericIconIndex = rowImages ? ImageList_AddIcon(rowImages, icon.get()) : -1;
    }
  }
  return genericIconIndex < 0 ? -2 : genericIconIndex;
}

// Reuses a freed slot before the list grows, and returns -1 if there is no list or the icon cannot
// be added. Bitmaps made from the slot's former icon have to go, or drawRowIcon and setMenuRowIcon
// would keep showing it.
int View::Impl::addRowIcon(HICON icon) {
  if (!rowImages) return -1;
  int index = -1;
  if (!freeIcons.empty()) {
    const int slot = freeIcons.back();
    freeIcons.pop_back();
    index = ImageList_ReplaceIcon(rowImages, slot, icon);
    rowIconBitmaps.erase(slot);
    int width = 0, height = 0;
    ImageList_GetIconSize(rowImages, &width, &height);
    // This key must be spelled exactly as in setMenuRowIcon, for example "list#5@16".
    const std::wstring oldKey = L"list#" + std::to_wstring(slot) + L"@" + std::to_wstring(width);
    auto old = menuBitmaps.find(oldKey);
    if (old != menuBitmaps.end()) {
      // An open menu may still show the old bitmap, so it is moved to a key of its own, not freed
      // at once; the counter keeps those keys distinct.
      menuBitmaps[L"retired#" + std::to_wstring(++retiredCount)] = std::move(old->second);
      menuBitmaps.erase(old);
      purgeRetiredMenuBitmaps();
    }
    if (index < 0) index = ImageList_ReplaceIcon(rowImages, -1, icon);
  } else {
    index = ImageList_ReplaceIcon(rowImages, -1, icon);
  }
  // Marks the slot as belonging to one path, which is what allows trimIconCache to recycle it.
  if (index >= 0) ownedIcons.insert(index);
  return index;
}

void View::Impl::drawRowIcon(HDC dc, int index, int x, int y) {
  int size = 0, height = 0;
  if (!rowImages || index < 0 || !ImageList_GetIconSize(rowImages, &size, &height)) return;
  // Drawing a 32-bit icon from the image list blends it through a new bitmap every time (half a
  // millisecond a row icon under Wine); each icon is made a blended bitmap once instead.
  GdiBitmap& bitmap = rowIconBitmaps[index];
  // The lookup above has inserted an empty entry. If no bitmap can be made, the entry is removed,
  // so the next draw tries again, and the image list draws this time.
  if (!bitmap) {
    const IconHandle icon(ImageList_GetIcon(rowImages, index, ILD_NORMAL));
    if (icon) bitmap.reset(premultipliedIcon(icon.get(), size));
    if (!bitmap) {
      rowIconBitmaps.erase(index);
      ImageList_Draw(rowImages, index, dc, x, y, ILD_TRANSPARENT);
      return;
    }
  }
  MemoryDc memory(CreateCompatibleDC(dc));
  SelectedObject selected(memory.get(), bitmap.get());
  // The constant alpha of 255 leaves the blending to the pixels' own alpha, which requires the
  // premultiplied colours that premultipliedIcon makes.
  const BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
  GdiAlphaBlend(dc, x, y, size, size, memory.get(), 0, 0, size, size, blend);
}

// Drops paths in the order they were added; a cache hit does not move a path back in the queue. A
// freed slot can soon hold another path's icon, so an index taken earlier should be looked up
// again after a trim.
void View::Impl::trimIconCache() {
  while (pathIcons.size() > 1999) {
    std::wstring key;
    if (!pathOrder.empty()) {
      key = pathOrder.front();
      pathOrder.pop_front();
    } else {
      // With an empty queue some entry of the map is taken, so the loop still ends.
      key = pathIcons.begin()->first;
    }
    auto found = pathIcons.find(key);
    if (found == pathIcons.end()) continue;
    // Slots of type icons and of the default icon are not in ownedIcons and stay, since other
    // paths still use them. Erasing the mark first also keeps a slot from entering freeIcons
    // twice.
    if (ownedIcons.erase(found->second) > 0) freeIcons.push_back(found->second);
    pathIcons.erase(found);
  }
}

// Does nothing while this thread has a menu open, because its items may still use these bitmaps;
// they then wait for a later call.
void View::Impl::purgeRetiredMenuBitmaps() {
  GUITHREADINFO info{};
  info.cbSize = sizeof(info);
  if (GetGUIThreadInfo(GetCurrentThreadId(), &info) && (info.flags & (GUI_INMENUMODE | GUI_POPUPMENUMODE))) return;
  for (auto it = menuBitmaps.begin(); it != menuBitmaps.end();) {
    if (it->first.rfind(L"retired#", 0) == 0) {
      it = menuBitmaps.erase(it);
    } else {
      ++it;
    }
  }
}

void View::Impl::setMenuRowIcon(HMENU menu, UINT item, bool byPosition, int imageIndex) {
  if (imageIndex < 0 || !rowImages) return;
  int size = 0, height = 0;
  ImageList_GetIconSize(rowImages, &size, &height);
  const std::wstring key = L"list#" + std::to_wstring(imageIndex) + L"@" + std::to_wstring(size);
  // If the icon cannot be read, the empty entry stays behind and the next call fills it.
  GdiBitmap& bitmap = menuBitmaps[key];
  if (!bitmap) {
    IconHandle icon(ImageList_GetIcon(rowImages, imageIndex, ILD_NORMAL));
    if (!icon) return;
    bitmap.reset(iconToBitmap(icon.get(), size));
  }
  if (bitmap) setItemBitmap(menu, item, byPosition, bitmap.get());
}

void View::Impl::setMenuIcon(HMENU menu, UINT item, const std::wstring& moduleName, int iconIndex, bool byPosition) {
  const int size = GetSystemMetricsForDpi(SM_CXSMICON, static_cast<UINT>(dpi));
  // With the size in the key, a DPI change makes a second bitmap and leaves the one a menu may be
  // using.
  const std::wstring key = moduleName + L"#" + std::to_wstring(iconIndex) + L"@" + std::to_wstring(size);
  GdiBitmap& bitmap = menuBitmaps[key];
  if (!bitmap) {
    const std::wstring lower = lowered(moduleName);
    const std::wstring folder = (lower == L"explorer.exe" || lower == L"regedit.exe") ? windowsFolder() : systemFolder();
    const std::wstring file = folder + L"\\" + moduleName;
    HICON raw = nullptr;
    // The call can succeed without delivering an icon, so the handle is tested too.
    if (FAILED(SHDefExtractIconW(file.c_str(), iconIndex, 0, &raw, nullptr, MAKELONG(size, size))) || !raw) return;
    IconHandle icon(raw);
    bitmap.reset(iconToBitmap(icon.get(), size));
  }
  if (bitmap) setItemBitmap(menu, item, byPosition, bitmap.get());
}

void View::Impl::setMenuGlyph(HMENU menu, UINT itemId, int iconId) {
  const int size = GetSystemMetricsForDpi(SM_CXSMICON, static_cast<UINT>(dpi));
  // The menu text colour is read at each call, so after a change of system colours another bitmap
  // is made for the new one.
  if (HBITMAP bitmap = glyphBitmap(iconId, size, GetSysColor(COLOR_MENUTEXT))) {
    setItemBitmap(menu, itemId, false, bitmap);
  }
}

// The returned handle belongs to menuBitmaps and must not be deleted by the caller; null means the
// bitmaps could not be made. As in premultipliedIcon, alpha comes from drawing on black and on
// white.
HBITMAP View::Impl::glyphBitmap(int iconId, int size, COLORREF colour) {
  const std::wstring key = L"glyph#" + std::to_wstring(iconId) + L"@" + std::to_wstring(size) + L"#" +
                           std::to_wstring(colour);
  HBITMAP bitmap = nullptr;
  auto found = menuBitmaps.find(key);
  if (found != menuBitmaps.end()) bitmap = found->second.get();
  if (!bitmap) {
    void* onBlackBits = nullptr;
    void* onWhiteBits = nullptr;
    GdiBitmap onBlack(createDibSection(nullptr, size, size, &onBlackBits));
    GdiBitmap onWhite(createDibSection(nullptr, size, size, &onWhiteBits));
    if (!onBlack || !onWhite) return nullptr;
    Canvas& canvas = Canvas::instance();
    const int savedDpi = canvas.dpi();
    auto render = [&](HBITMAP target, COLORREF ground) {
      MemoryDc dc(CreateCompatibleDC(nullptr));
      SelectedObject selected(dc.get(), target);
      RECT all{0, 0, size, size};
      canvas.begin(dc.get(), all, POINT{0, 0});
      // Filled inside the pass: a Direct2D pass does not keep what the device context held.
      canvas.fillRect(all, ground);
      canvas.drawIcon(iconId, RECT{1, 1, size - 1, size - 1}, colour, 2.0f);
      canvas.end();
      GdiFlush();
    };
    render(onBlack.get(), RGB(0, 0, 0));
    render(onWhite.get(), RGB(255, 255, 255));
    // The Canvas is one shared instance, so the DPI it had before is put back for those who
    // measure with it next.
    canvas.setDpi(savedDpi);
    auto* black = static_cast<std::uint8_t*>(onBlackBits);
    auto* white = static_cast<std::uint8_t*>(onWhiteBits);
    for (int i = 0; i < size * size; ++i) {
      std::uint8_t* b = black + 4 * i;
      // The icon has a single colour, so one channel is enough. Half-covered black gives 0 on
      // black and 127 on white, hence alpha 128; white below black can come only from rounding and
      // counts as opaque.
      const int onB = b[1];
      const int onW = white[4 * i + 1];
      const int alpha = onW < onB ? 255 : 255 - (onW - onB);
      b[3] = static_cast<std::uint8_t>(alpha);
      for (int k = 0; k < 3; ++k) b[k] = static_cast<std::uint8_t>(std::min<int>(b[k], alpha));
    }
    // The handle is read before the owner moves into the map; the move leaves the handle itself
    // valid.
    bitmap = onBlack.get();
    menuBitmaps[key] = std::move(onBlack);
  }
  return bitmap;
}

// An index outside 0 to 3 is ignored. An answer whose bitmap could not be made passes null, which
// leaves the item without a picture.
void View::Impl::setMenuBitmap(HMENU menu, UINT itemId, int answerIndex) {
  if (answerIndex < 0 || answerIndex > 3) return;
  setItemBitmap(menu, itemId, false, answerBitmaps[answerIndex].get());
}

void View::Impl::fitNumberColumn(int listId, std::uint64_t count) {
  HWND list = controlWindow(listId);
  if (!list) return;
  // As many eights as the count has digits, so the width changes only with the number of digits:
  // 1234 is measured as "8888" and 0 as "8".
  const std::wstring eights(std::to_wstring(std::max<std::uint64_t>(count, 1)).size(), L'8');
  HDC dc = GetDC(list);
  SIZE size{};
  {
    SelectedObject font(dc, reinterpret_cast<HFONT>(SendMessageW(list, WM_GETFONT, 0, 0)));
    GetTextExtentPoint32W(dc, eights.c_str(), static_cast<int>(eights.size()), &size);
  }
  ReleaseDC(list, dc);
  const int width = size.cx + scale(18);
  if (ListView_GetColumnWidth(list, 1) != width) ListView_SetColumnWidth(list, 1, width);
}

// Texts are cut to 64 characters, which bounds the column's width and the cache keys. The cached
// widths hold for one font; fitIconColumn clears them when the font changes.
int View::Impl::textWidth(HWND, HDC dc, const std::wstring& text) {
  const std::wstring cut = text.substr(0, 64);
  auto found = textWidths.find(cut);
  if (found != textWidths.end()) return found->second;
  SIZE size{};
  GetTextExtentPoint32W(dc, cut.c_str(), static_cast<int>(cut.size()), &size);
  textWidths[cut] = size.cx;
  return size.cx;
}

void View::Impl::fitIconColumn(int listId, std::uint64_t count) {
  HWND list = controlWindow(listId);
  if (!list) return;
  const int generationList = (listId == 310 || listId == 509 || listId == 962) ? listId : 404;
  auto generation = rowsGeneration.find(generationList);
  // A list without a recorded generation gets -1 and is measured at each call. The row count is
  // not compared, so a change of rows has to show in rowsGeneration to cause a new fit.
  const std::int64_t revision = generation == rowsGeneration.end() ? -1 : generation->second;
  auto font = reinterpret_cast<HFONT>(SendMessageW(list, WM_GETFONT, 0, 0));
  auto fitted = fittedRevision.find(listId);
  if (font == textWidthFont && revision != -1 && fitted != fittedRevision.end() && fitted->second == revision + 1) {
    return;
  }
  if (font != textWidthFont || textWidths.size() > 20000) textWidths.clear();
  textWidthFont = font;
  fittedRevision[listId] = revision + 1;
  HDC dc = GetDC(list);
  int widest = 0;
  {
    SelectedObject selected(dc, font);
    // The word "Process" sets the least width, also for a list without rows.
    widest = textWidth(list, dc, L"Process");
    for (std::uint64_t row = 0; row < count; ++row) {
      widest = std::max(widest, textWidth(list, dc, cellText(listId, static_cast<int>(row), 3)));
    }
  }
  ReleaseDC(list, dc);
  setNameColumnWidth(list, widest);
}

void View::Impl::setNameColumnWidth(HWND list, int widestText) {
  int iconWidth = 0, iconHeight = 0;
  if (rowImages) ImageList_GetIconSize(rowImages, &iconWidth, &iconHeight);
  // With a text of 100, a 16 pixel icon and 96 DPI this gives 100 + 16 + 6 + 6 + 14 = 142. The
  // width is set only when it differs, which spares the list a needless repaint.
  const int width = widestText + iconWidth + scale(6) + scale(6) + scale(14);
  if (ListView_GetColumnWidth(list, 3) != width) ListView_SetColumnWidth(list, 3, width);
}

}  // namespace corvantis
