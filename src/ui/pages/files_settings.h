// The modal "Files settings" window of the Files page: recording switch and kinds of change,
// auto-clean limits, the extension filter with presets and saved extension sets, and the folders
// that are not recorded or not archived. Its values reach settings.ini only on Save; the saved
// extension sets are written at once. UI thread only.
#pragma once

#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ui/view_impl.h"

namespace corvantis {

// A set name as typed made storable: control characters become spaces, trimmed, matching quotes
// around it removed, at most 60 characters.
std::wstring cleanSetName(const std::wstring& text);
// Each "&" doubled, so a menu shows it instead of making an access key.
std::wstring escapeMenuText(const std::wstring& text);
// The entries joined, the separator put only after text that is not empty.
std::wstring joinWith(const std::vector<std::wstring>& parts, const std::wstring& separator);
// Trimmed, one pair of double quotes removed, "/" made "\", one final "\" added.
std::wstring normaliseFolderText(const std::wstring& text);
// Empty when the folder entry (normalised) starts with a drive folder or a share; else why not.
std::wstring folderPatternProblem(const std::wstring& text);
bool hasWildcard(const std::wstring& text);
// The shell's folder picker (a test's chooser when set); empty when cancelled.
std::vector<std::wstring> pickFolders(View::Impl& owner, HWND window, const std::wstring& startFolder, bool several);

struct ConfigDialog {
  struct Control {
    int id = 0;
    HWND window = nullptr;
    int type = 0;  // 0 push, 1 primary, 2 radio, 3 edit, 4 switch, 5 check chip, 6 dropdown, 7 list
    std::wstring text;
    int icon = 0;
    RECT frame{};
    bool onCard = false;
  };
  struct Label {
    RECT rect{};
    std::wstring text;
    int font = 1;
    bool dim = false;
  };
  struct Card {
    RECT rect{};
    int icon = 0;
    std::wstring title;
    int colour = 0;
  };
  struct FolderRow {
    std::wstring path;
    int kind = 0;  // 0 not recorded ([Files] Excluded), 1 recorded, not archived ([Files] NotArchived)
  };
  struct ListRow {
    std::wstring path;
    bool builtIn = false;
    bool missing = false;
    int icon = -1;
    int kind = 0;
    bool invalid = false;
  };

  View::Impl* owner = nullptr;
  HWND hwnd = nullptr;
  bool saved = false;
  int hotId = 0;
  std::vector<Control> controls;
  std::vector<Label> labels;
  std::vector<Card> cards;
  std::map<int, bool> checks;
  int ageIndex = 0;
  int rowsIndex = 0;
  std::vector<FolderRow> folders;
  std::vector<ListRow> listRows;
  std::wstring selectPath;
  HIMAGELIST systemImages = nullptr;
  HIMAGELIST rowImages = nullptr;
  int editingRow = -1;
  int selectedSet = -1;
  std::wstring statusError;
  std::wstring reeditText;
  int reeditRow = -1;
  int nameMode = 0;
  RECT statusRect{};
  RECT footerRect{};

  // Opens the dialog over the owner's window and returns when it is closed.
  static void show(View::Impl& owner);
  static LRESULT CALLBACK wndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  static LRESULT CALLBACK buttonSubclassProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                                             UINT_PTR id, DWORD_PTR data);
  static LRESULT CALLBACK labelEditSubclassProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                                                UINT_PTR id, DWORD_PTR data);
  static LRESULT CALLBACK listSubclassProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR id,
                                           DWORD_PTR data);
  RECT scaledRect(int x, int y, int w, int h) const;

  void buildControls();
  Control& addControl(int id, int type, const std::wstring& text, int icon, int x, int y, int w, int h, bool onCard,
                      DWORD extraStyle);
  void addLabel(const std::wstring& text, int x, int y, int w, int h, int font, bool dim);
  Control* findControl(int id);
  HWND controlWindow(int id);
  int showMessage(const std::wstring& title, const std::wstring& text, const std::wstring& first,
                  const std::wstring& second, bool warning);
  UINT trackMenu(HMENU menu, POINT at);
  bool isChecked(int id) const;
  void setExtensionMode(bool onlyThese);
  std::vector<std::wstring> boxExtensions();
  void autoCleanMenu(int id);
  void invalidateFrame(int id);
  void onCommand(int id, int code);
  void save();
  bool writeSettings();

  void paint();
  void drawItem(const DRAWITEMSTRUCT& item);
  void drawDropdown(Canvas& canvas, const Control& control, const RECT& rect, UINT state);

  // Saved extension sets.
  int matchingSet();
  bool boxDiffersFromSet();
  void usePreset(int id);
  void beginNameEdit(int mode);
  bool commitName();
  void setNameMode(int mode);
  void setsMenu();
  void saveSetsNow(const std::wstring& logText);

  // Folder list.
  int indexOfFolder(const std::wstring& path) const;
  void addFolders(const std::vector<std::wstring>& paths, int kind);
  void refillFolders(const std::vector<std::wstring>& select);
  void removeFolders(std::vector<int> indexes);
  void setFolderKind(const std::vector<int>& indexes, int kind);
  void editSelectedFolder();
  void chooseAnotherFolder();
  void folderMenu(POINT at, bool fromKeyboard);
  LRESULT onFolderListNotify(NMHDR* header);
  LRESULT drawFolderRow(NMLVCUSTOMDRAW* draw);
  void updateFolderButtons();
  std::vector<int> selectedRows();
  std::vector<int> selectedUserRows();
  void onDropFiles(HDROP drop);
};

}  // namespace corvantis
