// Names that imitate Windows: a program that starts automatically behind a misspelt svchost, an
// explorer outside the Windows folder or the words of Windows' update and security tools. Also the
// signer and folder tests the autorun rows judge a program file by.
#pragma once

#include <string>

#include "core/signature.h"

namespace corvantis::autostart {

// The name compared: trimmed, lower case, after the last "\" or "/", a short extension (up to three
// characters after the first dot, the dot not first) cut off.
std::wstring programBaseName(const std::wstring& text);
// Equal, or one character inserted, left out or replaced, or two neighbours swapped.
bool isNearMiss(const std::wstring& candidate, const std::wstring& windowsName);
// The entry's names (first and second text) or its program imitate a Windows program. `microsoft`
// is the verdict that the program file is Microsoft's; `windowsFolder` the system Windows folder.
bool looksLikeWindowsProgram(const std::wstring& first, const std::wstring& second, const std::wstring& programPath,
                             bool microsoft, const std::wstring& windowsFolder);

// The file lies below the Windows folder's system32, syswow64 or winsxs folder, or, when the folder
// itself is allowed, directly in it.
bool inWindowsFolder(const std::wstring& path, const std::wstring& windowsFolder, bool allowFolderItself);

// The signer's name starts with "microsoft" and names hardware compatibility or a third party:
// Microsoft signs other makers' files under such names.
bool isMicrosoftThirdPartySigner(const std::wstring& signer);
// "microsoft" itself, or "microsoft " and more, and not a third-party signer.
bool isMicrosoftFile(const std::wstring& signer);
// The payload's signature holds, and the host's too when one is required.
bool signatureHolds(SignatureStatus payload, bool hostRequired, SignatureStatus host);

}  // namespace corvantis::autostart
