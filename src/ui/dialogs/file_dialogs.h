// What the shell's file dialogs hand back.
#pragma once

#include <windows.h>
#include <shobjidl.h>

#include <string>

namespace corvantis {

// The file-system path a file dialog returned; empty when none.
std::wstring chosenPath(IFileDialog& dialog);

}  // namespace corvantis
