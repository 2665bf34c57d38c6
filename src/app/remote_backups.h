// A connected window's notes and deletes in the service's backups folder, which the window may only
// read: the requests go to the service with the password the link adds, and the service carries
// them out with its backup store.
#pragma once

#include <string>
#include <vector>

#include "app/service_link.h"

namespace corvantis {

// True when the service stored the note; false with its reason or the link's.
bool sendBackupNote(ServiceLink& link, const std::wstring& name, const std::wstring& note, std::wstring& message);
// The names the service deleted; `errors` gets its reason for each of the others, or the one
// reason the request failed.
std::vector<std::wstring> sendBackupDeletes(ServiceLink& link, const std::vector<std::wstring>& names,
                                            std::vector<std::wstring>& errors);

}  // namespace corvantis
