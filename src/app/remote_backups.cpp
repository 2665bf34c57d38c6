/*
 * Sends changes to backups as single requests over the service link and unpacks the replies. Both
 * functions write their fields, let the link append the password last, and read the reply in a
 * fixed order.
 */
#include "app/remote_backups.h"

#include "service/request_dispatch.h"

namespace corvantis {

bool sendBackupNote(ServiceLink& link, const std::wstring& name, const std::wstring& note, std::wstring& message) {
  proto::Bytes request = proto::begin(static_cast<std::uint32_t>(proto::Request::BackupNote));
  proto::writeText(request, name);
  proto::writeText(request, note);
  link.appendPassword(request);
  proto::Bytes reply;
  proto::Reader reader;
  if (!link.transact(request, reply, reader, message)) return false;
  const bool written = reader.readBool();
  message = reader.readText();
  // The failure flag is tested after both reads, so a reply cut off inside the text does not count
  // as a stored note.
  return written && !reader.failed;
}

std::vector<std::wstring> sendBackupDeletes(ServiceLink& link, const std::vector<std::wstring>& names,
                                            std::vector<std::wstring>& errors) {
  proto::Bytes request = proto::begin(static_cast<std::uint32_t>(proto::Request::DeleteBackups));
  proto::writeTextList(request, names);
  link.appendPassword(request);
  proto::Bytes reply;
  proto::Reader reader;
  std::wstring reason;
  if (!link.transact(request, reply, reader, reason)) {
    errors.push_back(reason);
    return {};
  }
  std::vector<std::wstring> deleted = reader.readTextList();
  // These reasons are added to what the caller's list already holds; names read before a failure
  // are still returned.
  for (std::wstring& error : reader.readTextList()) errors.push_back(std::move(error));
  if (reader.failed) errors.push_back(proto::kRefusedText);
  return deleted;
}

}  // namespace corvantis
