// Test support: a connected App's parts that reach the service through its link (engine, files,
// log), wired to the App as the window's entry wires them.
#pragma once

#include <memory>
#include <string>

#include "app/app.h"
#include "app/remote_files.h"
#include "app/remote_log.h"
#include "core/log.h"

namespace corvantis::test {

// `log` is the window's own log, which the service's lines are kept in.
inline void attachRemoteParts(App& app, Log& log) {
  app.engine = makeRemoteEngine(*app.link);
  app.engine->passwordSource = [&app] { return app.currentPassword(); };
  app.engine->onRefused = [&app](const std::wstring& reason) { app.showRefusal(reason); };
  app.link->passwordSource = [&app] { return app.currentPassword(); };
  app.files = std::make_unique<RemoteFiles>(*app.link);
  app.files->sendClear = [&app](const proto::Bytes& request, std::wstring& reason) {
    return app.sendFilesClear(request, reason);
  };
  app.remoteLog = std::make_unique<RemoteLog>(*app.link, log);
  app.remoteLog->sendClear = [&app](const proto::Bytes& request, std::wstring& reason) {
    return app.sendLogClear(request, reason);
  };
}

}  // namespace corvantis::test
