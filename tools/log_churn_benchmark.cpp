// Measures what a user's churn of their own Run values does to the installed service's log. The
// tool registers itself with the Service Control Manager under a name of its own and the manager
// starts it again as the service ("--service": the real service and engine host over a data folder
// of the tool's own, acting only on programs started from the tool's folder). A second signed-in
// user stands for a standard user: their hive under HKEY_USERS, which the service's login items
// scan visits. The tool has the service hold one program, then rewrites the user's Run values in a
// loop with long commands for the given time, has a second program held half-way, stops the
// service and looks at its log files.
//
// It prints the log's growth each minute (the service's own files and the users' files apart, the
// bytes rotations threw away counted in) and whether the service's start line and both hold lines
// are still on disk, which is the aim.
//
// Usage: log_churn_benchmark [minutes, default 3] [values, default 200] [command length, default 4000]
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "autostart/entry.h"
#include "autostart/login/login_sources.h"
#include "core/handle.h"
#include "core/paths.h"
#include "core/text.h"
#include "host/host.h"
#include "service/counting_program.h"
#include "service/log_files.h"
#include "service/machine_switches.h"
#include "service/pipe_client.h"
#include "service/proto_records.h"
#include "service/request_dispatch.h"
#include "service/service.h"
#include "service/service_install.h"

namespace {

using namespace corvantis;
using test::folderText;
using test::GrowthWatch;
using test::holdLine;
using test::logFiles;
using test::readAll;
using test::writeAll;

// What the service run reads from the file beside the executable, one value a line.
struct RunConfig {
  std::wstring name;
  std::wstring pipe;
  std::wstring dataFolder;
  std::wstring switchKey;
  std::wstring watchFolder;
  std::wstring userSid;
  std::wstring userProfile;
  std::wstring machineKey;  // stands for the machine's software key
};

std::wstring executablePath() {
  wchar_t buffer[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  return std::wstring(buffer, length);
}

std::wstring configPath() { return executablePath() + L".service"; }

bool writeConfig(const RunConfig& c) {
  const std::wstring text = c.name + L"\n" + c.pipe + L"\n" + c.dataFolder + L"\n" + c.switchKey + L"\n" +
                            c.watchFolder + L"\n" + c.userSid + L"\n" + c.userProfile + L"\n" + c.machineKey + L"\n";
  return writeAll(configPath(), toUtf8(text));
}

bool readConfig(RunConfig& c) {
  const std::vector<std::wstring> lines = split(fromUtf8(readAll(configPath())), L'\n');
  if (lines.size() < 8) return false;
  c = {lines[0], lines[1], lines[2], lines[3], lines[4], lines[5], lines[6], lines[7]};
  return true;
}

void useSwitchKeysAndName(const RunConfig& c) {
  service::SwitchKeys keys;
  keys.switchKey = c.switchKey;
  keys.secureKey = c.switchKey + L"\\Secure";
  service::test_seams::setSwitchKeys(keys);
  service::test_seams::setServiceName(c.name);
}

// The service run: the real service and host; the login items are the only kind scanned, over the
// scratch machine key and the one user.
int runAsService() {
  RunConfig config;
  if (!readConfig(config)) return 2;
  useSwitchKeysAndName(config);
  SetEnvironmentVariableW(L"CORVANTIS_DATA_DIR", config.dataFolder.c_str());
  autostart::LoginPlaces places;
  places.machineSoftware = config.machineKey;
  places.commonStartup = config.watchFolder;
  places.users = [config] {
    return std::vector<userenv::UserHive>{{config.userSid, L"churner", config.userProfile, false}};
  };
  places.usersChanged = [](const std::vector<userenv::UserHive>&) { return LONG{0}; };
  autostart::ScopedLoginPlaces login(std::move(places));

  ServiceSetup setup;
  setup.serviceName = config.name;
  setup.pipeName = config.pipe;
  setup.dataFolder = config.dataFolder;
  setup.folderAttempts = 2;
  // Wine keeps no owners: the owner test of the folder check is taken as passed.
  setup.folderOps.elevated = [] { return true; };
  setup.folderOps.ownerAccepted = [](HANDLE) { return true; };
  setup.folderOps.aclProtected = [](HANDLE) { return true; };
  setup.folderOps.protect = [](HANDLE) { return true; };
  const std::wstring watch = pathKey(config.watchFolder) + L"\\";
  setup.adjustHost = [watch, folder = config.watchFolder](Host& host) {
    host.seams.engine.eventFilter = [watch](const ProcessEvent& event) {
      return pathKey(event.image).rfind(watch, 0) == 0;
    };
    host.seams.engine.autostartScan = [](autostart::Kind kind) {
      return kind == autostart::Kind::LoginItems ? autostart::scanKindEntries(kind) : autostart::ScanResult();
    };
    host.seams.engine.autostartWatchList = [](autostart::Kind kind) {
      return kind == autostart::Kind::LoginItems ? autostart::watchListOf(kind) : autostart::WatchList();
    };
    host.seams.files.watchRoots = {folder};
  };
  return runService(std::move(setup));
}

// ---- The tool's side ----

std::wstring tempFolder(const std::wstring& name) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring folder = std::wstring(temp) + name;
  createFolders(folder);
  return folder;
}

void removeTree(const std::wstring& folder) {
  WIN32_FIND_DATAW found;
  FindHandle find(FindFirstFileW((folder + L"\\*").c_str(), &found));
  if (find) {
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring path = folder + L"\\" + name;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        removeTree(path);
      } else {
        DeleteFileW(path.c_str());
      }
    } while (FindNextFileW(find.get(), &found));
  }
  find.reset();
  RemoveDirectoryW(folder.c_str());
}

proto::Bytes ask(pipe::Client& client, const std::wstring& pipeName, const proto::Bytes& request) {
  proto::Bytes reply;
  if (!client.connected.load() && !client.connect(pipeName, 10000)) return {};
  if (!client.transact(request, reply)) return {};
  return reply;
}

bool helloUntilServing(pipe::Client& client, const std::wstring& pipeName) {
  proto::Bytes request = proto::begin(static_cast<std::uint32_t>(proto::Request::Hello));
  proto::writeHello(request, proto::Hello{L"log churn", proto::protocolVersion, {}});
  for (int i = 0; i < 600; ++i) {
    proto::Reader reader;
    std::wstring reason;
    const proto::Bytes reply = ask(client, pipeName, request);
    if (proto::readReply(reply, reader, reason)) return true;
    Sleep(100);
  }
  return false;
}

// Waits until the service lists the process as held.
bool awaitHeld(pipe::Client& client, const std::wstring& pipeName, std::uint32_t pid) {
  for (int i = 0; i < 300; ++i) {
    proto::Bytes request = proto::begin(static_cast<std::uint32_t>(proto::Request::Snapshot));
    proto::writeU64(request, 0);
    proto::writeU64(request, 0);
    proto::Reader reader;
    std::wstring reason;
    const proto::Bytes reply = ask(client, pipeName, request);
    if (proto::readReply(reply, reader, reason)) {
      for (const ProcessRow& row : proto::readSnapshot(reader).processRows) {
        if (row.pid == pid && row.status == ProcessStatus::Suspended) return true;
      }
    }
    Sleep(100);
  }
  return false;
}

double mb(std::uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

int measure(int minutes, int values, int commandLength) {
  const std::wstring pid = std::to_wstring(GetCurrentProcessId());
  RunConfig config;
  config.name = L"CorvantisLogChurn-" + pid;
  config.pipe = L"\\\\.\\pipe\\Corvantis.LogChurn." + pid;
  config.dataFolder = tempFolder(L"cv-logchurn-data-" + pid);
  config.switchKey = L"SOFTWARE\\CorvantisTest\\LogChurn-" + pid;
  config.watchFolder = tempFolder(L"cv-logchurn-programs-" + pid);
  config.userSid = L"S-1-5-21-5-5-5-" + pid;
  config.userProfile = tempFolder(L"cv-logchurn-profile-" + pid);
  config.machineKey = L"SOFTWARE\\CorvantisTest\\LogChurnMachine-" + pid;
  const std::wstring run = config.userSid + L"\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  RegKey runKey;
  RegKey machine;
  if (RegCreateKeyExW(HKEY_USERS, run.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, runKey.put(), nullptr) !=
          ERROR_SUCCESS ||
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, (config.machineKey + L"\\Microsoft\\Windows\\CurrentVersion\\Run").c_str(), 0,
                      nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, machine.put(), nullptr) != ERROR_SUCCESS) {
    std::printf("the scratch keys could not be made\n");
    return 1;
  }
  // Every unsigned program is held; new autostart entries alert (so every change is logged).
  writeAll(config.dataFolder + L"\\settings.ini",
            "[Updates]\r\nCheck=off\r\n[Suspend]\r\nAny=on\r\n[Autoruns]\r\nAlerts=on\r\nHoldNew=off\r\n"
            "Quarantine=off\r\n");
  const std::wstring tool = config.watchFolder + L"\\churn_tool.exe";
  writeAll(tool, "MZ churn");
  useSwitchKeysAndName(config);
  service::test_seams::setInstallableCheck([](const std::wstring&) { return true; });
  writeConfig(config);

  int result = 1;
  const std::wstring installed = service::install(executablePath());
  pipe::Client client;
  test::CountingProgram first(config.watchFolder, L"held_before.exe");
  test::CountingProgram second(config.watchFolder, L"held_during.exe");
  const std::wstring logs = config.dataFolder + L"\\logs";
  if (!installed.empty() || !helloUntilServing(client, config.pipe)) {
    std::printf("the service did not start: %s\n", toUtf8(installed).c_str());
  } else if (!first.start() || !awaitHeld(client, config.pipe, first.pid())) {
    std::printf("the first program was not held\n");
  } else {
    GrowthWatch own(logs);
    GrowthWatch users(logs + L"\\users");
    std::printf("churn: %d of the user's own Run values rewritten in a loop, commands of %d characters, %d minutes\n",
                values, commandLength, minutes);
    std::printf("minute  service's own files (MB written)  users' files (MB written)  rewrites\n");
    const std::uint64_t begin = GetTickCount64();
    const std::uint64_t end = begin + static_cast<std::uint64_t>(minutes) * 60000;
    std::uint64_t nextMinute = begin + 60000;
    std::uint64_t rewrites = 0;
    std::uint64_t ownBefore = 0;
    std::uint64_t usersBefore = 0;
    bool secondHeld = false;
    bool secondTried = false;
    const std::wstring filler(static_cast<std::size_t>(commandLength), L'c');
    for (int minute = 1; GetTickCount64() < end;) {
      for (int i = 0; i < values; ++i) {
        const std::wstring name = L"Churn" + std::to_wstring(i);
        const std::wstring command = L"\"" + tool + L"\" /" + std::to_wstring(rewrites) + L" " + filler;
        RegSetValueExW(runKey.get(), name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                       static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
        ++rewrites;
      }
      own.poll();
      users.poll();
      if (!secondTried && GetTickCount64() >= begin + (end - begin) / 2) {
        secondTried = true;
        secondHeld = second.start() && awaitHeld(client, config.pipe, second.pid());
      }
      if (GetTickCount64() >= nextMinute) {
        std::printf("%6d  %32.3f  %25.3f  %8llu\n", minute, mb(own.written() - ownBefore),
                    mb(users.written() - usersBefore), static_cast<unsigned long long>(rewrites));
        std::fflush(stdout);
        ownBefore = own.written();
        usersBefore = users.written();
        nextMinute += 60000;
        ++minute;
      }
    }
    Sleep(5000);  // the service takes in the last changes
    own.poll();
    users.poll();
    service::setWatchdog(false);
    Sleep(2000);
    service::stop();

    const std::string ownText = folderText(logs);
    const bool started = ownText.find(" service started") != std::string::npos;
    const bool firstKept = ownText.find(holdLine(L"held_before.exe", first.pid())) != std::string::npos;
    const bool secondKept = secondHeld && ownText.find(holdLine(L"held_during.exe", second.pid())) != std::string::npos;
    std::printf("written in all: service's own files %.3f MB, users' files %.3f MB (%.3f MB a minute together)\n",
                mb(own.written()), mb(users.written()),
                mb(own.written() + users.written()) / static_cast<double>(minutes));
    std::uint64_t ownDisk = 0;
    std::uint64_t usersDisk = 0;
    for (const auto& entry : logFiles(logs)) ownDisk += entry.second;
    for (const auto& entry : logFiles(logs + L"\\users")) usersDisk += entry.second;
    std::printf("on disk at the end: service's own files %.3f MB, users' files %.3f MB\n", mb(ownDisk), mb(usersDisk));
    std::printf("the service's start line: %s\n", started ? "kept" : "GONE");
    std::printf("hold line before the churn: %s\n", firstKept ? "kept" : "GONE");
    std::printf("hold line half-way: %s\n", !secondHeld ? "not held" : secondKept ? "kept" : "GONE");
    const bool met = started && firstKept && secondKept;
    std::printf("aim (the start line and every hold line stay on disk): %s\n", met ? "met" : "NOT met");
    result = met ? 0 : 3;
  }

  client.close();
  service::setWatchdog(false);
  service::uninstall();
  DeleteFileW(configPath().c_str());
  runKey.reset();
  machine.reset();
  RegDeleteTreeW(HKEY_USERS, config.userSid.c_str());
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, config.switchKey.c_str());
  RegDeleteKeyExW(HKEY_LOCAL_MACHINE, config.machineKey.c_str(), KEY_WOW64_64KEY, 0);
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, config.machineKey.c_str());
  for (const std::wstring& folder : {config.dataFolder, config.watchFolder, config.userProfile}) removeTree(folder);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--service") return runAsService();
  }
  const int minutes = argc > 1 ? std::atoi(argv[1]) : 3;
  const int values = argc > 2 ? std::atoi(argv[2]) : 200;
  const int length = argc > 3 ? std::atoi(argv[3]) : 4000;
  if (minutes <= 0 || values <= 0 || length < 0) {
    std::printf("usage: log_churn_benchmark [minutes] [values] [command length]\n");
    return 2;
  }
  return measure(minutes, values, length);
}
