// The running-program picker: a modal window over the main window that lists the programs running
// now (one row per program file), checks their signatures on a worker thread and hands the chosen
// programs to a background rule job.
#pragma once

#include <windows.h>
#include <commctrl.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "config/rule_store.h"
#include "ui/view_impl.h"

namespace corvantis {

// The picker window's signature results are ready.
inline constexpr UINT kPickerChecksMessage = WM_APP + 1;

struct PickerRow {
  std::wstring name;
  std::wstring path;  // as first met
  int count = 0;      // running processes of this program
  int icon = 0;       // system small-icon index
  std::wstring ruleState;
  bool checked = false;
  bool isSigned = false;
  std::wstring checkText;
};

struct CheckResult {
  std::uint64_t row = 0;
  bool isSigned = false;
  std::wstring text;
};

// Shared by the picker and its check thread; lives as long as the longer of the two.
struct CheckResults {
  std::mutex mutex;
  std::vector<CheckResult> pending;  // guarded by mutex
  HWND target = nullptr;             // guarded by mutex; null once the picker has closed
};

// The image path of every running process above id 4, duplicates kept, in snapshot order.
std::vector<std::wstring> runningProgramPaths();
// One row per program (case ignored), with its count, rule state and icon, sorted.
std::vector<PickerRow> fillPickerRows(const std::vector<std::wstring>& paths, const RuleStore& rules);
// By lower-case name, then lower-case path.
bool comparePickerRows(const PickerRow& a, const PickerRow& b);
// The check thread: the signature of each path in order, posted in batches of six.
void checkPickerSignatures(std::stop_token stop, std::shared_ptr<CheckResults> results, std::vector<std::wstring> paths);

struct PickerButton {
  int id = 0;
  HWND window = nullptr;
  std::wstring text;
  int icon = 0;
  bool primary = false;
};

struct Picker {
  explicit Picker(View::Impl& owner) : impl(&owner) {}
  ~Picker();
  Picker(const Picker&) = delete;
  Picker& operator=(const Picker&) = delete;

  View::Impl* impl;
  HWND window = nullptr;
  HWND filterEdit = nullptr;  // control 10
  HWND list = nullptr;        // control 11
  RECT cardRect{}, filterBox{}, listBox{}, hintRect{};
  std::vector<PickerButton> buttons;
  int hoverId = 0;
  std::vector<PickerRow> rows;
  std::vector<std::size_t> shown;  // list item i shows rows[shown[i]]
  std::shared_ptr<CheckResults> results;
  HIMAGELIST systemIcons = nullptr;     // the system's, not owned
  HIMAGELIST rowHeightImages = nullptr;  // owned; only gives the rows their height
  bool chosen = false;
  ListKind chosenKind = ListKind::Trust;
  bool chosenTree = false;
  std::vector<std::wstring> chosenPaths;

  std::vector<int> selectedRows() const;
  void syncButtons();
  void applyCheckResults();
  // "120 programs" or "3 of 120 programs".
  std::wstring countText() const;
};

// Down or Page Down in the filter edit moves to the list and selects the first row when none is;
// true when the picker's loop took the key.
bool pickerLoopKey(Picker& picker, const MSG& message);

}  // namespace corvantis
