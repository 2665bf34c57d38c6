/*
 * Turns rule changes into requests to the service, in two ways that share the same message
 * builders. The hooks set by attachRemoteRules send on the window's link and take the password
 * from it for each guarded request. RuleWorker sends on its own connection with a password it
 * keeps until it is destroyed, and can be stopped midway. Both cut long path lists into batches
 * through addInBatches and differ only in the send function they pass to it. In each guarded
 * request the password is the last field, so it is appended after everything else.
 */
#include "app/remote_rules.h"

#include <algorithm>
#include <stop_token>
#include <utility>

#include "service/password_lockout.h"
#include "service/request_dispatch.h"

namespace corvantis {

namespace {

using proto::Request;

proto::Bytes beginRequest(Request kind) { return proto::begin(static_cast<std::uint32_t>(kind)); }

// Request 20 up to the password.
proto::Bytes addRequest(ListKind kind, const std::wstring& path, const std::wstring& note, const FileHashes* hashes) {
  // Hashes that are absent or not valid are sent as a false flag, two empty texts and size 0. The
  // fields are written either way, so the password that follows keeps its place.
  const bool given = hashes != nullptr && hashes->valid;
  proto::Bytes message = beginRequest(Request::RulesAdd);
  proto::writeU8(message, static_cast<std::uint8_t>(kind));
  proto::writeText(message, path);
  proto::writeText(message, note);
  proto::writeBool(message, given);
  proto::writeText(message, given ? hashes->sha256 : std::wstring());
  proto::writeText(message, given ? hashes->md5 : std::wstring());
  proto::writeU64(message, given ? hashes->size : 0);
  return message;
}

// The reply of one request 40: the number added, then one flag per path of the batch.
int readBatch(proto::Reader& reader, std::size_t offset, std::size_t count, std::vector<bool>* added) {
  const std::uint32_t number = reader.readU32();
  const std::uint32_t flags = reader.readU32();
  // The loop stops at the shorter of the reply's flag count and the batch, so a longer reply
  // cannot index past the vector. In the batch starting at 200, flag 3 sets entry 203.
  for (std::uint32_t i = 0; i < flags && i < count && !reader.failed; ++i) {
    const bool one = reader.readBool();
    if (one && added != nullptr) (*added)[offset + i] = true;
  }
  return static_cast<int>(number);
}

// Sends the batches of an add-many through `send`, which returns false for a failed batch; the
// sum of what was added, and whether every batch went through.
template <typename Send>
int addInBatches(ListKind kind, const std::vector<std::wstring>& paths, bool tree, std::vector<bool>* added,
                 bool& complete, Send send) {
  complete = true;
  // An empty list counts as complete and sends nothing. It returns before `added` is touched, so a
  // caller that needs the vector emptied does that itself, as RuleWorker::addMany does.
  if (paths.empty()) return 0;
  if (added != nullptr) added->assign(paths.size(), false);
  int sum = 0;
  for (std::size_t begin = 0; begin < paths.size(); begin += kRulePathsPerRequest) {
    // 450 paths give batches starting at 0, 200 and 400, with 200, 200 and 50 paths.
    const std::size_t count = std::min(kRulePathsPerRequest, paths.size() - begin);
    proto::Bytes reply;
    proto::Reader reader;
    if (!send(addManyRequest(kind, tree, paths, begin, count), reply, reader)) {
      complete = false;
      // Nothing is undone: batches before the failed one stay added, and the sum and the flags
      // cover them. Later batches are not tried.
      break;
    }
    sum += readBatch(reader, begin, count, added);
  }
  return sum;
}

}  // namespace

// The caller keeps begin + count within the list; it is not checked here. The count goes before
// the paths, so the service can tell where they end and the password starts.
proto::Bytes addManyRequest(ListKind kind, bool tree, const std::vector<std::wstring>& paths, std::size_t begin,
                            std::size_t count) {
  proto::Bytes message = beginRequest(Request::RulesAddMany);
  proto::writeU8(message, static_cast<std::uint8_t>(kind));
  proto::writeBool(message, tree);
  proto::writeU32(message, static_cast<std::uint32_t>(count));
  for (std::size_t i = begin; i < begin + count; ++i) proto::writeText(message, paths[i]);
  return message;
}

void attachRemoteRules(RuleStore& rules, ServiceLink& link) {
  // The hooks keep this plain pointer, so the link must live as long as the store can call them.
  ServiceLink* const to = &link;
  rules.addHook = [to](ListKind kind, const std::wstring& path, const FileHashes* hashes, const std::wstring& note) {
    proto::Bytes message = addRequest(kind, path, note, hashes);
    to->appendPassword(message);
    proto::Bytes reply;
    proto::Reader reader;
    std::wstring reason;
    // False covers a lost link, a refusal and a service that answered but did not add the rule;
    // the store is not told which.
    return to->transact(message, reply, reader, reason) && reader.readBool();
  };
  rules.addManyHook = [to](ListKind kind, const std::vector<std::wstring>& paths, bool tree,
                           std::vector<bool>* added) {
    // This flag goes no further than the hook: the store gets the sum of the batches that went
    // through, even when a later one failed.
    bool complete = true;
    return addInBatches(kind, paths, tree, added, complete,
                        [to](proto::Bytes message, proto::Bytes& reply, proto::Reader& reader) {
                          to->appendPassword(message);
                          std::wstring reason;
                          return to->transact(message, reply, reader, reason);
                        });
  };
  rules.removeHook = [to](const std::wstring& path, std::optional<ListKind> kind) {
    proto::Bytes message = beginRequest(Request::RulesRemove);
    proto::writeText(message, path);
    proto::writeBool(message, kind.has_value());
    // The flag before it says whether a kind was given; without one, the 0 only fills the place.
    proto::writeU8(message, kind ? static_cast<std::uint8_t>(*kind) : 0);
    to->appendPassword(message);
    std::wstring reason;
    to->request(message, reason);
  };
  rules.clearHook = [to](ListKind kind) {
    proto::Bytes message = beginRequest(Request::RulesClear);
    proto::writeU8(message, static_cast<std::uint8_t>(kind));
    to->appendPassword(message);
    std::wstring reason;
    to->request(message, reason);
  };
  // Notes change nothing the watchdog guards: no password travels. The service reads the pairs to
  // the end of the message.
  rules.setParentsHook = [to](const RuleStore::NotePairs& pairs) {
    proto::Bytes message = beginRequest(Request::RulesSetParents);
    for (const auto& [path, note] : pairs) {
      proto::writeText(message, path);
      proto::writeText(message, note);
    }
    std::wstring reason;
    to->request(message, reason);
  };
  rules.setTreeHook = [to](const std::wstring& path, bool on) {
    proto::Bytes message = beginRequest(Request::RulesSetFlag);
    proto::writeText(message, path);
    proto::writeBool(message, on);
    to->appendPassword(message);
    proto::Bytes reply;
    proto::Reader reader;
    std::wstring reason;
    return to->transact(message, reply, reader, reason) && reader.readBool();
  };
}

RuleWorker::~RuleWorker() { wipeString(password_); }

bool RuleWorker::fail(std::wstring& reason, bool stopped) {
  // Each later transact fails at its first test, so a long job ends quickly instead of waiting for
  // a connection again for each batch.
  broken_ = true;
  client_.close();
  reason = stopped ? L"stopped" : L"the Corvantis service could not be reached";
  return false;
}

bool RuleWorker::transact(const proto::Bytes& message, proto::Bytes& reply, proto::Reader& reader,
                          std::wstring& reason, std::stop_token stop) {
  if (broken_ || stop.stop_requested()) return fail(reason, stop.stop_requested());
  if (!client_.connected.load()) {
    if (!client_.connect(pipeName_, 5000)) return fail(reason, stop.stop_requested());
    // Checked before the first message, since the requests carry the password. checkServer has
    // already filled the reason, so this path closes by hand; fail would overwrite it.
    if (!ServiceLink::checkServer(client_, reason)) {
      broken_ = true;
      client_.close();
      return false;
    }
  }
  bool sent = false;
  {
    // A stop while the request is under way breaks it at once.
    std::stop_callback cancel(stop, [this] { client_.cancel(); });
    // If the stop came before the callback was registered, the cancel has already run and would
    // not break a request started afterwards; this test keeps it from starting.
    if (!stop.stop_requested()) sent = client_.transact(message, reply);
  }
  if (!sent) return fail(reason, stop.stop_requested());
  // A refusal does not go through fail: the service answered, so the connection stays open for the
  // next request.
  if (proto::readReply(reply, reader, reason)) return true;
  if (reason == L"Wrong password.") reason = L"the Corvantis service did not take the watchdog password";
  return false;
}

int RuleWorker::add(ListKind kind, const std::wstring& path, const std::wstring& note, std::wstring& reason,
                    std::stop_token stop) {
  // The service hashes the file itself.
  proto::Bytes message = addRequest(kind, path, note, nullptr);
  proto::writeText(message, password_);
  proto::Bytes reply;
  proto::Reader reader;
  if (!transact(message, reply, reader, reason, stop)) return -1;
  return reader.readBool() ? 1 : 0;
}

int RuleWorker::addMany(ListKind kind, const std::vector<std::wstring>& paths, bool tree, std::vector<bool>& added,
                        std::wstring& reason, std::stop_token stop) {
  // Done here as well because addInBatches leaves the vector alone for an empty list.
  added.assign(paths.size(), false);
  bool complete = true;
  const int sum = addInBatches(kind, paths, tree, &added, complete,
                               [&](proto::Bytes message, proto::Bytes& reply, proto::Reader& reader) {
                                 proto::writeText(message, password_);
                                 return transact(message, reply, reader, reason, stop);
                               });
  // After a failure the partial sum is dropped, but `added` still marks the paths that earlier
  // batches added.
  return complete ? sum : -1;
}

RuleJob makeRuleJob(const std::wstring& pipeName, std::wstring& password) {
  // The worker gets its copy first; wiping the caller's string before this line would leave the
  // job with no password.
  auto worker = std::make_shared<RuleWorker>(pipeName, password);
  wipeString(password);
  RuleJob job;
  // Both functions hold the same worker, so a failure in one breaks the other too. The worker, and
  // its password, go when the last copy of either function is gone.
  job.addMany = [worker](ListKind kind, const std::vector<std::wstring>& paths, bool tree, std::vector<bool>& added,
                         std::wstring& reason, std::stop_token stop) {
    return worker->addMany(kind, paths, tree, added, reason, stop);
  };
  job.add = [worker](ListKind kind, const std::wstring& path, const std::wstring& note, std::wstring& reason,
                     std::stop_token stop) { return worker->add(kind, path, note, reason, stop); };
  return job;
}

}  // namespace corvantis
