// The fonts a process of the tests sees. Wine takes the machine's fonts, the face it gives a name it
// lacks and the glyphs a face lacks from fontconfig: the scripts hand every Wine process the
// project's font set (scripts/fonts.conf, through FONTCONFIG_FILE), so that what else a machine
// has installed changes nothing the window draws or measures.
#include <gtest/gtest.h>

#include <windows.h>

#include <dwrite_2.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/handle.h"
#include "core/text.h"
#include "support/temp_folder.h"
#include "ui/frame/canvas.h"

namespace corvantis {
namespace {

// Families only font packages outside the set hold: Ghostscript's fonts (fonts-urw-base35,
// gsfonts), which ImageMagick brings, and two fallback fonts (fonts-droid-fallback,
// fonts-noto-mono). A machine may well have them; a process of the tests must not see them.
constexpr const wchar_t* kFamiliesOutsideTheSet[] = {
    L"Nimbus Sans",    L"Nimbus Sans Narrow", L"Nimbus Roman",        L"Nimbus Mono PS",      L"C059",
    L"P052",           L"URW Bookman",        L"URW Gothic",          L"Z003",                L"D050000L",
    L"Nimbus Sans L",  L"Nimbus Roman No9 L", L"Standard Symbols PS", L"Droid Sans Fallback", L"Noto Mono"};

constexpr wchar_t kDropMark = L'\u25BE';

bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// A Unix path as this process names it; empty when Wine cannot tell.
std::wstring dosPath(const std::string& unixPath) {
  using DosName = WCHAR*(CDECL*)(const char*);
  const auto convert =
      reinterpret_cast<DosName>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"),
                                                                       "wine_get_dos_file_name")));
  if (!convert) return {};
  WCHAR* name = convert(unixPath.c_str());
  if (!name) return {};
  std::wstring result = name;
  HeapFree(GetProcessHeap(), 0, name);
  return result;
}

std::wstring withSlash(std::wstring folder) {
  if (!folder.empty() && folder.back() != L'\\') folder += L'\\';
  return folder;
}

std::wstring environment(const wchar_t* name) {
  const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  value.resize(GetEnvironmentVariableW(name, value.data(), size));
  return value;
}

// The font folders of the fontconfig file the process was given (its <dir> lines), as this process
// names them; empty when it was given none.
std::vector<std::wstring> fontconfigFolders() {
  const std::wstring file = environment(L"FONTCONFIG_FILE");
  if (file.empty()) return {};
  const std::string text = test::readFileBytes(dosPath(toUtf8(file)));
  std::vector<std::wstring> folders;
  for (std::size_t at = text.find("<dir>"); at != std::string::npos; at = text.find("<dir>", at)) {
    at += 5;
    const std::size_t end = text.find("</dir>", at);
    if (end == std::string::npos) break;
    const std::wstring folder = dosPath(text.substr(at, end - at));
    if (!folder.empty()) folders.push_back(withSlash(folder));
  }
  return folders;
}

// Where Wine takes its own fonts from: its data folder's fonts and the prefix's Fonts folder.
std::vector<std::wstring> wineFontFolders() {
  std::vector<std::wstring> folders;
  std::wstring data = environment(L"WINEDATADIR");
  if (data.rfind(L"\\??\\", 0) == 0) data.erase(0, 4);
  if (!data.empty()) folders.push_back(withSlash(data) + L"fonts\\");
  wchar_t windows[MAX_PATH] = {};
  if (GetWindowsDirectoryW(windows, MAX_PATH) > 0) folders.push_back(withSlash(windows) + L"Fonts\\");
  return folders;
}

bool inFolders(const std::wstring& path, const std::vector<std::wstring>& folders) {
  return std::any_of(folders.begin(), folders.end(),
                     [&](const std::wstring& folder) { return startsWithNoCase(path, folder); });
}

int CALLBACK addFamily(const LOGFONTW* font, const TEXTMETRICW*, DWORD, LPARAM families) {
  reinterpret_cast<std::set<std::wstring>*>(families)->insert(font->lfFaceName);
  return 1;
}

std::set<std::wstring> gdiFamilies() {
  std::set<std::wstring> families;
  LOGFONTW wanted{};
  wanted.lfCharSet = DEFAULT_CHARSET;
  MemoryDc dc(CreateCompatibleDC(nullptr));
  EnumFontFamiliesExW(dc.get(), &wanted, addFamily, reinterpret_cast<LPARAM>(&families), 0);
  return families;
}

// The face GDI draws a font with (its own, or the one Wine puts in place of a face it lacks).
std::wstring gdiFaceOf(HFONT font) {
  MemoryDc dc(CreateCompatibleDC(nullptr));
  SelectedObject selected(dc.get(), font);
  wchar_t face[LF_FACESIZE] = {};
  GetTextFaceW(dc.get(), LF_FACESIZE, face);
  return face;
}

std::wstring familyNameOf(IDWriteFontFamily* family) {
  ComPtr<IDWriteLocalizedStrings> names;
  UINT32 length = 0;
  if (FAILED(family->GetFamilyNames(names.put())) || names->GetCount() == 0 ||
      FAILED(names->GetStringLength(0, &length))) {
    return {};
  }
  std::wstring name(length + 1, L'\0');
  if (FAILED(names->GetString(0, name.data(), length + 1))) return {};
  name.resize(length);
  return name;
}

// The file a font is read from; empty when it is not a local file.
std::wstring filePathOf(IDWriteFont* font) {
  ComPtr<IDWriteFontFace> face;
  ComPtr<IDWriteFontFile> file;
  ComPtr<IDWriteFontFileLoader> loader;
  ComPtr<IDWriteLocalFontFileLoader> local;
  UINT32 files = 1;
  const void* key = nullptr;
  UINT32 keySize = 0;
  if (FAILED(font->CreateFontFace(face.put())) || FAILED(face->GetFiles(&files, file.put())) || !file ||
      FAILED(file->GetReferenceKey(&key, &keySize)) || FAILED(file->GetLoader(loader.put())) ||
      FAILED(loader.queryInto(__uuidof(IDWriteLocalFontFileLoader), local))) {
    return {};
  }
  UINT32 length = 0;
  if (FAILED(local->GetFilePathLengthFromKey(key, keySize, &length))) return {};
  std::wstring path(length + 1, L'\0');
  if (FAILED(local->GetFilePathFromKey(key, keySize, path.data(), length + 1))) return {};
  path.resize(length);
  return path;
}

struct SystemFont {
  std::wstring family;
  std::wstring path;
};

class FontSet : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!underWine()) GTEST_SKIP() << "Windows draws with its own fonts; the font set is Wine's";
    ASSERT_TRUE(SUCCEEDED(DWriteCreateFactory(DWRITE_FACTORY_TYPE_SHARED, __uuidof(IDWriteFactory2),
                                              reinterpret_cast<IUnknown**>(factory.put()))));
    ASSERT_TRUE(SUCCEEDED(factory->GetSystemFontCollection(collection.put(), FALSE)));
    allowed = fontconfigFolders();
    givenTheSet = !allowed.empty();
    for (const std::wstring& folder : wineFontFolders()) allowed.push_back(folder);
  }

  // Whether the process was given the project's font set; it sees the machine's fonts otherwise.
  ::testing::AssertionResult givenTheProjectsFonts() const {
    if (givenTheSet) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the process was given no font set of the project (FONTCONFIG_FILE: \""
                                         << toUtf8(environment(L"FONTCONFIG_FILE")) << "\")";
  }

  // Every font of DirectWrite's system collection with its file.
  std::vector<SystemFont> systemFonts() const {
    std::vector<SystemFont> fonts;
    for (UINT32 i = 0; i < collection->GetFontFamilyCount(); ++i) {
      ComPtr<IDWriteFontFamily> family;
      if (FAILED(collection->GetFontFamily(i, family.put()))) continue;
      const std::wstring name = familyNameOf(family.get());
      for (UINT32 j = 0; j < family->GetFontCount(); ++j) {
        ComPtr<IDWriteFont> font;
        if (SUCCEEDED(family->GetFont(j, font.put()))) fonts.push_back({name, filePathOf(font.get())});
      }
    }
    return fonts;
  }

  // The regular font of a family of the system collection; empty when the collection lacks it.
  ComPtr<IDWriteFont> regularFont(const std::wstring& name) const {
    ComPtr<IDWriteFont> font;
    UINT32 index = 0;
    BOOL exists = FALSE;
    ComPtr<IDWriteFontFamily> family;
    if (SUCCEEDED(collection->FindFamilyName(name.c_str(), &index, &exists)) && exists &&
        SUCCEEDED(collection->GetFontFamily(index, family.put()))) {
      family->GetFirstMatchingFont(DWRITE_FONT_WEIGHT_NORMAL, DWRITE_FONT_STRETCH_NORMAL, DWRITE_FONT_STYLE_NORMAL,
                                   font.put());
    }
    return font;
  }

  // Whether the family is one of the set: the collection holds it, from a file of the set.
  bool familyOfTheSet(const std::wstring& name) const {
    ComPtr<IDWriteFont> font = regularFont(name);
    return font && inFolders(filePathOf(font.get()), allowed);
  }

  ComPtr<IDWriteFactory2> factory;
  ComPtr<IDWriteFontCollection> collection;
  std::vector<std::wstring> allowed;  // the folders the process's fonts may come from
  bool givenTheSet = false;
};

TEST_F(FontSet, AProcessOfTheTestsSeesNoFontOutsideTheSet) {
  EXPECT_TRUE(givenTheProjectsFonts());
  const std::set<std::wstring> gdi = gdiFamilies();
  const std::vector<SystemFont> fonts = systemFonts();
  std::set<std::wstring> written;
  for (const SystemFont& font : fonts) written.insert(font.family);
  // The family the window draws with under Wine is there, to both.
  EXPECT_EQ(gdi.count(L"DejaVu Sans"), 1u);
  EXPECT_EQ(written.count(L"DejaVu Sans"), 1u);
  for (const wchar_t* family : kFamiliesOutsideTheSet) {
    const std::string name = toUtf8(family);
    EXPECT_EQ(gdi.count(family), 0u) << name << " is found by GDI";
    EXPECT_EQ(written.count(family), 0u) << name << " is in DirectWrite's system collection";
  }
  if (!givenTheSet) return;
  for (const SystemFont& font : fonts) {
    EXPECT_TRUE(inFolders(font.path, allowed)) << toUtf8(font.family) << " comes from \"" << toUtf8(font.path)
                                               << "\", outside the set";
  }
}

// The text of the characters to map, all in one run with no locale or direction of its own.
class MarkSource : public IDWriteTextAnalysisSource {
 public:
  explicit MarkSource(std::wstring text) : text_(std::move(text)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (iid == __uuidof(IUnknown) || iid == __uuidof(IDWriteTextAnalysisSource)) {
      *object = this;
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE GetTextAtPosition(UINT32 position, const WCHAR** text, UINT32* length) override {
    *text = position < text_.size() ? text_.c_str() + position : nullptr;
    *length = position < text_.size() ? static_cast<UINT32>(text_.size() - position) : 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTextBeforePosition(UINT32 position, const WCHAR** text, UINT32* length) override {
    *text = position > 0 && position <= text_.size() ? text_.c_str() : nullptr;
    *length = position <= text_.size() ? position : 0;
    return S_OK;
  }
  DWRITE_READING_DIRECTION STDMETHODCALLTYPE GetParagraphReadingDirection() override {
    return DWRITE_READING_DIRECTION_LEFT_TO_RIGHT;
  }
  HRESULT STDMETHODCALLTYPE GetLocaleName(UINT32 position, UINT32* length, const WCHAR** locale) override {
    *length = static_cast<UINT32>(text_.size() - std::min<std::size_t>(position, text_.size()));
    *locale = L"en-us";
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetNumberSubstitution(UINT32 position, UINT32* length,
                                                  IDWriteNumberSubstitution** substitution) override {
    *length = static_cast<UINT32>(text_.size() - std::min<std::size_t>(position, text_.size()));
    *substitution = nullptr;
    return S_OK;
  }

 private:
  std::wstring text_;
};

TEST_F(FontSet, TheWindowsGdiFontsAreDrawnWithFacesOfTheSet) {
  ASSERT_TRUE(givenTheProjectsFonts());
  // Wine lacks the window's GDI faces and puts others in their place.
  Canvas& canvas = Canvas::instance();
  for (int font = 0; font < kFontCount; ++font) {
    const std::wstring face = gdiFaceOf(canvas.gdiFont(font));
    EXPECT_TRUE(familyOfTheSet(face)) << "font " << font << " is drawn as " << toUtf8(face);
  }
}

TEST_F(FontSet, TheWindowsTextAndItsDropMarkComeFromTheSet) {
  ASSERT_TRUE(givenTheProjectsFonts());
  if (!environment(L"CORVANTIS_NO_D2D").empty()) GTEST_SKIP() << "the window draws with GDI in this run";
  CanvasResources& resources = Canvas::instance().resources();
  ASSERT_TRUE(resources.ensureDirect2D());
  // The families DirectWrite draws the window's text, titles and figures with.
  for (int family = 0; family < 3; ++family) {
    const std::wstring name = resources.familyName(family);
    EXPECT_TRUE(familyOfTheSet(name)) << "family " << family << ": " << toUtf8(name);
  }
  // The drop mark after a dropdown's label: drawn in the window's family when that has it, else in
  // the font the system's fallback gives it.
  ComPtr<IDWriteFontFallback> fallback;
  ASSERT_TRUE(SUCCEEDED(factory->GetSystemFontFallback(fallback.put())));
  MarkSource source(L"All  \u25BE");
  const UINT32 at = 5;
  UINT32 mapped = 0;
  FLOAT scale = 0;
  ComPtr<IDWriteFont> font;
  ASSERT_TRUE(SUCCEEDED(fallback->MapCharacters(&source, at, 1, collection.get(), resources.familyName(0).c_str(),
                                                DWRITE_FONT_WEIGHT_NORMAL, DWRITE_FONT_STYLE_NORMAL,
                                                DWRITE_FONT_STRETCH_NORMAL, &mapped, font.put(), &scale)));
  ASSERT_TRUE(font) << "no font draws the drop mark";
  BOOL hasMark = FALSE;
  font->HasCharacter(kDropMark, &hasMark);
  EXPECT_TRUE(hasMark);
  const std::wstring path = filePathOf(font.get());
  EXPECT_TRUE(inFolders(path, allowed)) << "the drop mark is drawn from \"" << toUtf8(path) << "\", outside the set";
}

}  // namespace
}  // namespace corvantis
