// The rules of a window connected to the service. The window's rule store reads the service's
// rules.tsv but never writes it: its six forwarding hooks turn every change into one request, and
// the store reads the file again afterwards. Long rule work runs on a worker thread of the window
// over a connection of its own (`RuleWorker`), which a stop token can cancel.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "app/service_link.h"
#include "config/rule_store.h"
#include "ui/view.h"

namespace corvantis {

// Requests 40 carry at most this many paths, the limit the service accepts.
inline constexpr std::size_t kRulePathsPerRequest = 200;

// Sets the six hooks of the store, each sending its request on the link. Once, before the store is
// first loaded.
void attachRemoteRules(RuleStore& rules, ServiceLink& link);

// One long rule job's own connection to the service. After its first failure it stays broken.
class RuleWorker {
 public:
  RuleWorker(std::wstring pipeName, std::wstring password)
      : pipeName_(std::move(pipeName)), password_(std::move(password)) {}
  ~RuleWorker();
  RuleWorker(const RuleWorker&) = delete;
  RuleWorker& operator=(const RuleWorker&) = delete;

  // One request on the job's connection (opened at the first one). Refusals leave the worker
  // usable; "Wrong password." reads as "the Corvantis service did not take the watchdog password".
  bool transact(const proto::Bytes& message, proto::Bytes& reply, proto::Reader& reader, std::wstring& reason,
                std::stop_token stop);
  // 1 added, 0 not added, -1 failed (with a lower-case reason).
  int add(ListKind kind, const std::wstring& path, const std::wstring& note, std::wstring& reason,
          std::stop_token stop);
  // The number added, or -1 when a batch failed; `added` gets one flag per path.
  int addMany(ListKind kind, const std::vector<std::wstring>& paths, bool tree, std::vector<bool>& added,
              std::wstring& reason, std::stop_token stop);

 private:
  bool fail(std::wstring& reason, bool stopped);

  std::wstring pipeName_;
  std::wstring password_;
  pipe::Client client_;
  bool broken_ = false;
};

// A job whose two functions share one new worker with its own copy of the password; the caller's
// password is wiped.
RuleJob makeRuleJob(const std::wstring& pipeName, std::wstring& password);

// Request 40 for `count` paths from `begin`: u8 kind, bool tree, the paths; the caller appends the
// password.
proto::Bytes addManyRequest(ListKind kind, bool tree, const std::vector<std::wstring>& paths, std::size_t begin,
                            std::size_t count);

}  // namespace corvantis
