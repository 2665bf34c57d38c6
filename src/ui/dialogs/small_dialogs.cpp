// The small dialogs of the view: the message, the confirmation, the password prompt and the update
// question, all on the themed dialog; and the choice of the archive folder.
#include <windows.h>

#include "core/text.h"
#include "engine/archive_look.h"
#include "net/endpoints.h"
#include "ui/view_impl.h"

namespace corvantis {

namespace {

// The update server's host name: what lies between "://" and the next "/".
std::wstring updateHost() {
  const std::wstring url = endpoints::downloadsBaseUrl();
  std::size_t start = url.find(L"://");
  start = start == std::wstring::npos ? 0 : start + 3;
  const std::size_t end = url.find(L'/', start);
  return url.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
}

}  // namespace

// Returns the dialog's own result: 1 for the primary button, 2 for the second, 0 when closed
// otherwise. `warn` sets both the danger button, which moves the focus to the second button, and
// the icon colour.
int View::Impl::showMessage(const std::wstring& title, const std::wstring& text, const std::wstring& okText,
                            const std::wstring& cancelText, bool warn, int icon) {
  DialogDesign design;
  design.title = title;
  design.text = text;
  design.okText = okText;
  design.cancelText = cancelText;
  design.danger = warn;
  design.icon = icon;
  design.iconColor = warn ? palette[pal::danger] : palette[pal::accent];
  return runDialog(design);
}

bool View::Impl::confirm(const std::wstring& title, const std::wstring& text, const std::wstring& okText, bool warn) {
  // Cancel (2) and closing the dialog (0) both count as a refusal.
  return showMessage(title, text, okText, L"Cancel", warn, warn ? 43 : 14) == 1;
}

std::optional<std::wstring> View::Impl::promptPassword(const std::wstring& title, const std::wstring& text,
                                                       const std::wstring& okText, bool confirmTwice, bool danger,
                                                       const std::wstring& errorText) {
  DialogDesign design;
  design.title = title;
  design.text = text;
  design.okText = okText;
  design.cancelText = L"Cancel";
  design.danger = danger;
  design.icon = 66;
  design.iconColor = danger ? palette[pal::danger] : palette[pal::accent];
  design.passwordFields = confirmTwice ? 2 : 1;
  design.error = errorText;
  std::wstring typed;
  const int result = runDialog(design, nullptr, &typed);
  // An empty optional means the prompt was not accepted, which keeps that case apart from an
  // accepted but empty text. The answer takes its own copy first, because `typed` is wiped before
  // returning; the caller is then responsible for wiping the copy.
  std::optional<std::wstring> answer;
  if (result == 1) answer = typed;
  wipeString(typed);
  return answer;
}

bool View::Impl::askUpdateChecks() {
  DialogDesign design;
  design.title = L"Check for updates?";
  design.text = L"Corvantis can look for a new version on " + updateHost() +
              L" when it starts and every 12 hours, and offer it to you.\n\nNever check: Corvantis never contacts the "
              L"update server, not automatically, not from a button, and no update is ever installed. You can change "
              L"this in Settings \u203A General.";
  design.okText = L"Check for updates";
  design.cancelText = L"Never check";
  design.icon = 58;
  design.iconColor = palette[pal::accent];
  // Closing the dialog returns false, just as "Never check" does, so the caller cannot tell the
  // two apart.
  return runDialog(design) == 1;
}

// An empty folder stays empty, so a cancelled picker passes through as "nothing chosen" instead of
// becoming a relative path. "D:\" gives "D:\Corvantis Archive" without a doubled separator.
std::wstring archiveFolderIn(const std::wstring& folder) {
  if (folder.empty()) return {};
  const wchar_t last = folder.back();
  return folder + (last == L'\\' || last == L'/' ? L"" : L"\\") + L"Corvantis Archive";
}

void View::Impl::chooseArchiveFolder() {
  const std::wstring folder = archiveFolderIn(pickFolder(L"Folder for archived suspicious files"));
  if (folder.empty()) return;
  // The new folder goes into the settings before the save, since saveSettings works on them. The
  // folder is dressed and the callback told only once the save has succeeded.
  config->settings.archiveDirectory = folder;
  if (!saveSettings(false)) return;  // it put the settings in force back and said why
  dressArchiveFolder(folder);
  if (callbacks.filesSettingsChanged) callbacks.filesSettingsChanged();
  InvalidateRect(window, nullptr, TRUE);
}

}  // namespace corvantis
