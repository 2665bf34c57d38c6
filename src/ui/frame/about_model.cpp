/*
 * Builds and tears down the About panel's record: make passes the stored build date to the
 * constructor, and the destructor takes down the window if one was made.
 */
#include "ui/frame/about_model.h"

#include "core/text.h"
#include "core/version.h"

namespace corvantis {

const char kBuildDate[] = "2026-12-13";

std::unique_ptr<AboutPanel> AboutPanel::make(HWND parent, int controlId, Callbacks callbacks) {
  return std::make_unique<AboutPanel>(parent, controlId, std::move(callbacks), kBuildDate);
}

// A null date becomes empty text. buildYear reads buildDate, so buildDate must stay declared
// before it in the struct.
AboutPanel::AboutPanel(HWND parent_, int controlId_, Callbacks callbacks_, const char* buildDateText)
    : parent(parent_),
      controlId(controlId_),
      callbacks(std::move(callbacks_)),
      versionText(programVersion()),
      buildDate(fromUtf8(buildDateText ? buildDateText : "")),
      buildYear(buildDate.size() >= 4 ? buildDate.substr(0, 4) : std::wstring()) {}

AboutPanel::~AboutPanel() {
  // The panel's child controls go with its window.
  if (window && IsWindow(window)) DestroyWindow(window);
}

}  // namespace corvantis
