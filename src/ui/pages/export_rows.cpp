// Export of the rows a list shows, as JSON or CSV, to a file the user names.
#include <windows.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <memory>
#include <system_error>
#include <thread>

#include "config/atomic_file.h"
#include "core/handle.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/shell.h"
#include "core/text.h"
#include "ui/dialogs/file_dialogs.h"
#include "ui/pages/export_formats.h"
#include "ui/view_impl.h"

namespace corvantis {

// Turns the rows a list shows into JSON or CSV text and writes it to a chosen file without holding
// up the window. exportRows copies the listed rows into a job, asks for a path and starts a worker
// thread. ExportJob::run builds the records, encodes them and writes the file, and talks back only
// through posted messages, which onExportProgress and onExportDone handle. exportJob marks a
// running export: it is set once the thread has started and cleared after the join, and exportRows
// does nothing while it is set.
std::wstring timeRangeLabel(int index);

namespace {

// Indexed by the selection of combo box 301, so the order must follow that box. Index 0 also
// stands in for a selection outside 0 to 5.
constexpr const wchar_t* kProcessFilters[6] = {L"All", L"Held", L"Running", L"Flagged", L"Trusted", L"Unique"};
constexpr const wchar_t* kFileFilters[6] = {L"All", L"Created", L"Written", L"Renamed", L"Deleted", L"Unsigned"};

// The extension of the name part ("" when there is none), as the save dialog's file name has it.
std::wstring extensionOf(const std::wstring& path) {
  // Only the last path part counts, so a dot in a folder name is not taken for an extension:
  // "C:\a.b\report" gives "".
  std::wstring name = path.substr(path.find_last_of(L"\\/") == std::wstring::npos ? 0 : path.find_last_of(L"\\/") + 1);
  const std::size_t colon = name.find(L':');
  // A stream name after a colon is cut first: "report.csv:note" becomes "report.csv" and gives
  // ".csv".
  if (colon != std::wstring::npos) name.resize(colon);
  if (name == L"." || name == L"..") return {};
  const std::size_t dot = name.find_last_of(L'.');
  // A leading dot is part of the name, so ".profile" has no extension.
  if (dot == std::wstring::npos || dot == 0) return {};
  return name.substr(dot);
}

}  // namespace

// An empty path fails here without touching the disk; writeFileReplacing answers 0 for success.
bool writeTextFileAtomically(const std::wstring& path, const std::string& bytes) {
  return !path.empty() && writeFileReplacing(path, bytes, 0) == 0;
}

std::wstring View::Impl::chooseExportFile(HWND owner, const std::wstring& defaultName, bool& csv) {
  csv = false;
  // When this hook is set it replaces the system dialog, and the format then follows from the
  // extension alone. An empty result means that no file was chosen, on either route.
  if (chooser.saveFile) {
    const std::wstring path = chooser.saveFile(defaultName);
    csv = equalsNoCase(extensionOf(path), L".csv");
    return path;
  }
  ComPtr<IFileSaveDialog> dialog;
  if (FAILED(CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(dialog.put())))) {
    return {};
  }
  const COMDLG_FILTERSPEC types[2] = {{L"JSON, every detail (for analysis)", L"*.json"}, {L"CSV (spreadsheet)", L"*.csv"}};
  dialog->SetFileTypes(2, types);
  // File type indexes start at 1, so 1 is JSON here and type 2 below is CSV.
  dialog->SetFileTypeIndex(1);
  dialog->SetDefaultExtension(L"json");
  dialog->SetFileName(defaultName.c_str());
  dialog->SetTitle(L"Export");
  const std::wstring documents = knownFolder(FOLDERID_Documents);
  ComPtr<IShellItem> folder;
  if (!documents.empty() &&
      SUCCEEDED(SHCreateItemFromParsingName(documents.c_str(), nullptr, IID_PPV_ARGS(folder.put())))) {
    dialog->SetFolder(folder.get());
  }
  if (FAILED(dialog->Show(owner))) return {};
  const std::wstring path = chosenPath(*dialog.get());
  if (path.empty()) return {};
  UINT type = 1;
  if (FAILED(dialog->GetFileTypeIndex(&type))) type = 1;
  // Either sign is enough for CSV: the chosen type, or a typed name such as "rows.csv" while the
  // JSON type is still selected.
  csv = type == 2 || equalsNoCase(extensionOf(path), L".csv");
  return path;
}

// Runs on the worker thread. The job is passed by value, so this thread's share keeps it alive
// whatever the window does with its own.
void ExportJob::run(std::shared_ptr<ExportJob> job, HWND window) {
  const std::size_t count = job->filesView ? job->files.size() : job->processes.size();
  int shown = 0;
  // Progress in whole percent, posted only when it moves; records are most of the work.
  const auto report = [&](int percent) {
    // The same or a lower percent posts nothing, so even a very long list sends at most 80
    // messages for its records and one more for 90.
    if (percent <= shown) return;
    shown = percent;
    job->percent.store(percent);
    if (window) PostMessageW(window, kExportProgressMessage, static_cast<WPARAM>(percent), 0);
  };
  std::vector<ExportRecord> records;
  records.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (job->cancelled.load()) return;
    records.push_back(job->filesView ? exportFileEvent(job->files[i]) : exportProcessRow(job->processes[i]));
    // Records fill the first 80 percent: with 3 rows the steps are 26, 53 and 80. The loop does
    // not run for zero rows, so there is no division by zero.
    report(static_cast<int>((i + 1) * 80 / count));
  }
  const ExportRecord header =
      exportHeader(job->filesView ? L"Files" : L"Processes", job->filter, job->capture, count);
  const std::string bytes =
      job->csv ? std::string("\xEF\xBB\xBF") + toUtf8(rowsToCsv(records)) : toUtf8(rowsToJson(header, records));
  // The encoded bytes hold everything by now, so the record strings are freed before the write.
  records.clear();
  // Last point where a cancel leaves the target file untouched. A cancel during the write only
  // holds back the done message.
  if (job->cancelled.load()) return;
  report(90);
  job->written = writeTextFileAtomically(job->path, bytes);
  if (job->cancelled.load()) return;
  if (window) PostMessageW(window, kExportDoneMessage, 0, 0);
}

void View::Impl::exportRows(int listId) {
  if (exportJob) return;  // one export at a time; its button shows how far it is
  const bool filesView = listId == 962;
  const std::size_t count = filesView ? fileEventsShown.size() : processRowsShown.size();
  if (count == 0) {
    showMessage(L"Nothing to export", L"No rows are listed. Clear the filter, search or time range to include more.",
                L"Close", L"", false, 14);
    return;
  }
  int selection = comboSelection(filesView ? 951 : 301);
  // The selection indexes a table of six names, so no selection (-1) or an unexpected one falls
  // back to "All".
  if (selection < 0 || selection > 5) selection = 0;
  std::wstring filter = filesView ? kFileFilters[selection] : kProcessFilters[selection];
  if (filesView && !selectedExtensions.empty()) {
    filter += L" \u00B7 types";
    for (const std::wstring& extension : selectedExtensions) {
      filter += L" " + (extension.empty() ? std::wstring(L"(no extension)") : extension);
    }
  }
  // The filter text goes into the JSON header. "Written" with time range 2 and the search "temp"
  // reads: Written · 1 hour · search "temp".
  filter += L" \u00B7 " + timeRangeLabel(filesView ? filesTimeRange : activityTimeRange);
  const std::wstring& search = filesView ? filesSearch : activitySearch;
  if (!search.empty()) filter += L" \u00B7 search \"" + search + L"\"";
  SYSTEMTIME now{};
  GetLocalTime(&now);
  wchar_t stamp[48];
  formatShort(stamp, L"%04u%02u%02u-%02u%02u%02u", now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute,
              now.wSecond);
  auto job = std::make_shared<ExportJob>();
  job->filesView = filesView;
  job->filter = std::move(filter);
  // The rows as the list shows them when the button was pressed; a refresh meanwhile does not change them.
  if (filesView) {
    job->files = fileEventsShown;
  } else {
    job->processes = processRowsShown.copy();
  }
  job->path =
      chooseExportFile(window, std::wstring(L"Corvantis-") + (filesView ? L"files-" : L"processes-") + stamp, job->csv);
  // exportJob is tested again because the file dialog handles messages while it is open, so
  // another export may have started meanwhile.
  if (job->path.empty() || exportJob) return;
  job->capture = filesView ? (files->kernelTracingActive() ? L"kernel file tracing" : L"folder watch (no process names)")
                           : (engine->status().kernelTracing ? L"kernel process tracing" : L"polling");
  try {
    // Assigning over a thread that is still joinable would end the program. onExportDone joins
    // before it clears exportJob, so the check at the top also guards this line.
    exportThread = std::thread(ExportJob::run, job, window);
  } catch (const std::system_error&) {
    showMessage(L"Export failed", L"Could not write\n" + job->path + L"\n\nNothing was changed there.", L"Close", L"",
                true, 43);
    return;
  }
  // Set only after the thread exists, so a failed start leaves nothing to undo. Messages the
  // worker has already posted wait in the queue until this function returns.
  exportJob = std::move(job);
  exportButton = filesView ? 968 : 967;
  for (int id : {967, 968}) {
    if (HWND button = controlWindow(id)) EnableWindow(button, FALSE);
  }
  onExportProgress(0);
}

void View::Impl::onExportProgress(int percent) {
  // A progress message can still be in the queue after its export has ended; it is dropped here.
  if (!exportJob) return;
  if (HWND button = controlWindow(exportButton)) {
    SetWindowTextW(button, (L"Exporting " + std::to_wstring(percent) + L"%").c_str());
    InvalidateRect(button, nullptr, FALSE);
  }
}

void View::Impl::onExportDone() {
  if (!exportJob) return;
  // The worker posts as its last act, so this wait is short.
  if (exportThread.joinable()) exportThread.join();
  // The job moves to a local before any message box opens: the box handles messages, and a new
  // export may start behind it.
  const std::shared_ptr<ExportJob> job = std::move(exportJob);
  exportJob.reset();
  for (int id : {967, 968}) {
    if (HWND button = controlWindow(id)) {
      SetWindowTextW(button, L"Export");
      EnableWindow(button, TRUE);
      InvalidateRect(button, nullptr, FALSE);
    }
  }
  const std::size_t count = job->filesView ? job->files.size() : job->processes.size();
  if (!job->written) {
    showMessage(L"Export failed", L"Could not write\n" + job->path + L"\n\nNothing was changed there.", L"Close", L"",
                true, 43);
    return;
  }
  logGood(L"Exported " + formatCount(count) + (job->filesView ? L" file event(s) to " : L" process(es) to ") +
          job->path);
  if (showMessage(L"Exported " + formatCount(count) + (job->filesView ? L" file events" : L" processes"), job->path,
                  L"Show in folder", L"Close", false, 46) == 1) {
    openFolderAndSelect(job->path);
  }
}

}  // namespace corvantis
