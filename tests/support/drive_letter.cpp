/*
 * Picks an unused drive letter by searching downwards, defines it, and removes the definition on
 * destruction. The letter is kept only when defining succeeded, so the destructor undoes nothing
 * else.
 */
#include "support/drive_letter.h"

namespace corvantis::test {

wchar_t DriveLetter::freeLetter(wchar_t from) {
  for (wchar_t letter = from; letter >= L'D'; --letter) {
    const wchar_t drive[3] = {letter, L':', L'\0'};
    wchar_t target[512];
    if (QueryDosDeviceW(drive, target, 512) == 0) return letter;
  }
  return 0;
}

DriveLetter::DriveLetter(wchar_t from, const std::wstring& target, bool raw) {
  const wchar_t letter = freeLetter(from);
  if (letter == 0) return;
  std::wstring text = target;
  // `own + 1` skips the semicolon: with Q chosen, ";X:" becomes ";Q:" and the rest stays as given.
  if (const std::size_t own = text.find(L";X:"); raw && own != std::wstring::npos) text[own + 1] = letter;
  const wchar_t drive[3] = {letter, L':', L'\0'};
  if (DefineDosDeviceW(raw ? DDD_RAW_TARGET_PATH : 0, drive, text.c_str())) letter_ = letter;
}

DriveLetter::~DriveLetter() {
  if (letter_ == 0) return;
  const wchar_t drive[3] = {letter_, L':', L'\0'};
  DefineDosDeviceW(DDD_REMOVE_DEFINITION, drive, nullptr);
}

}  // namespace corvantis::test
