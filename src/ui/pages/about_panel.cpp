// The About and updates panel's window: made when first shown, placed over the content area on
// page 8, painted in the window's theme.
#include <windows.h>

#include <algorithm>

#include "core/text.h"
#include "ui/view_impl.h"

namespace corvantis {

// Not built yet: the panel's window, its licence box and buttons; the panel keeps the state it is given.
void AboutPanel::show(const Palette& palette, int newDpi, const PanelUpdateState& state) {
  colors = palette;
  dpi = newDpi;
  update = state;
}

void AboutPanel::place(const RECT&, bool visible) {
  if (window) ShowWindow(window, visible ? SW_SHOWNA : SW_HIDE);
}

void AboutPanel::setTheme(const Palette& palette) { colors = palette; }

void AboutPanel::setDpi(int newDpi) { dpi = newDpi; }

void AboutPanel::setUpdateState(const PanelUpdateState& state) { update = state; }

void View::Impl::setUpdateProgress(std::int32_t state, const std::wstring& version, std::int32_t percent) {
  updatePhase = state;
  updateVersion = version;
  updatePercent = std::clamp(percent, 0, 100);
  if (laidOut()) layout();
  invalidateControl(141);
  syncAboutPanel();
}

}  // namespace corvantis
