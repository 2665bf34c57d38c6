// The update offer: "Update available" with "Update now", "Later" and "Skip this version". It never
// opens over another themed dialog or a disabled window: then it waits, and a one-second timer
// tries again; a newer offer replaces a waiting one.
#include <windows.h>

#include "core/version.h"
#include "net/update_check.h"
#include "ui/view_impl.h"

namespace corvantis {

namespace {
constexpr UINT_PTR kOfferTimer = 0x3D02;
}  // namespace

void View::Impl::offerUpdate(const update::Release& release) {
  offeredRelease = release;
  if (modalDepth() > 0 || !IsWindowEnabled(window)) {
    pendingOffer = release.version;
    SetTimer(window, kOfferTimer, 1000, nullptr);
    return;
  }
  const std::wstring version = update::versionText(release.version);
  DialogDesign design;
  design.title = L"Update available";
  design.text = L"Corvantis " + version + L" is ready (you have " + programVersion() +
              L"). It downloads, checks the file and installs in the background; Corvantis closes and starts again "
              L"by itself.";
  design.okText = L"Update now";
  design.cancelText = L"Later";
  design.icon = 58;
  design.iconColor = palette[pal::accent];
  design.toggleLabel = L"Skip this version";
  design.toggleDetail = L"Don't offer it again when Corvantis starts";
  bool skip = false;
  const int answer = runDialog(design, &skip, nullptr);
  if (answer == 1) {
    if (callbacks.installUpdate) callbacks.installUpdate();
  } else if (skip && callbacks.skipVersion) {
    callbacks.skipVersion(version);
  }
}

void View::Impl::onUpdateOfferTimer() {
  if (modalDepth() > 0 || !IsWindowEnabled(window)) return;
  KillTimer(window, kOfferTimer);
  const std::string version = std::move(pendingOffer);
  pendingOffer.clear();
  if (version.empty() || config->settings.updateCheck != 1 || updatePhase == 3 || updatePhase == 4) return;
  update::Release release = offeredRelease;
  release.version = version;
  offerUpdate(release);
}

}  // namespace corvantis
