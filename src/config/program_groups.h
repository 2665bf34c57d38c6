// Fixed, named lists of well-known programs that start other programs (command lines, script
// hosts, browsers ...). Five of them make up the default [Suspend] SignedSkip list: signed
// programs that do not give the programs they start a pass.
#pragma once

#include <string>
#include <vector>

namespace corvantis {

struct ProgramGroup {
  const wchar_t* name = nullptr;
  std::vector<const wchar_t*> programs;  // executable names, compared ignoring case
};

// The ten groups in their fixed order; built once, shared by every thread.
const std::vector<ProgramGroup>& programGroups();
// Names of the groups whose programs are in SignedSkip by default.
const std::vector<const wchar_t*>& defaultSignedSkipGroups();
// The programs of the default groups, in the order of the groups (31 names).
std::vector<std::wstring> defaultSignedSkip();
// The group that lists this exact executable name (case ignored), or nullptr. A full path or a
// name with blanks around it belongs to no group.
const wchar_t* programGroupOf(const std::wstring& executableName);

}  // namespace corvantis
