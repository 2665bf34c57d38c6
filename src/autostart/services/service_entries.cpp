// How one service or driver becomes an entry, and the services Windows needs.
#include "autostart/cmdline/command_analysis.h"
#include "autostart/cmdline/locations.h"
#include "autostart/registry.h"
#include "autostart/services/services.h"
#include "autostart/userenv/user_env.h"
#include "autostart/win_compat.h"
#include "core/paths.h"
#include "core/text.h"

namespace corvantis::autostart {

namespace {

// Any one of these bits makes the entry a driver, which changes its source, its group and the way
// its command is analysed.
constexpr std::uint32_t kDriverTypes = SERVICE_KERNEL_DRIVER | SERVICE_FILE_SYSTEM_DRIVER | SERVICE_RECOGNIZER_DRIVER;

// Matched by service name, not display name, and without regard to case. A name in this list gets
// fixedState when its entry is built, and performServiceAction refuses it again, so adding one
// also blocks Run and Stop for that service.
constexpr const wchar_t* kProtectedServices[] = {
    L"RpcSs",        L"DcomLaunch",   L"RpcEptMapper",          L"LSM",          L"SamSs",
    L"EventLog",     L"PlugPlay",     L"Power",                 L"BrokerInfrastructure",
    L"CoreMessagingRegistrar",        L"SystemEventsBroker",    L"gpsvc",        L"Schedule",
    L"ProfSvc",      L"Winmgmt",      L"CryptSvc",              L"Dhcp",         L"Dnscache",
    L"nsi",          L"BFE",          L"mpssvc",                L"WinDefend",    L"SecurityHealthService",
    L"wscsvc",       L"TrustedInstaller",                       L"AudioEndpointBuilder",
    L"Audiosrv",     L"UserManager",  L"Themes",                L"ShellHWDetection",
    L"LanmanWorkstation",             L"NlaSvc",                L"netprofm",     L"EventSystem",
    L"SENS",         L"TimeBrokerSvc",                          L"StateRepository",
    L"camsvc",       L"WpnService",   L"DispBrokerDesktopSvc",  L"KeyIso",       L"VaultSvc",
    L"Appinfo",      L"AppXSvc",      L"ClipSVC",               L"DeviceInstall", L"DsmSvc",
    L"WdiServiceHost",                L"WdiSystemHost",         L"LicenseManager",
    L"msiserver",    L"Wcmsvc",       L"WlanSvc",               L"iphlpsvc",     L"FontCache",
    L"sppsvc",       L"W32Time",
};
// The program's own Windows service.
constexpr wchar_t kOwnService[] = L"Corvantis";

bool isDriver(std::uint32_t serviceType) { return (serviceType & kDriverTypes) != 0; }

std::wstring serviceLocation(const std::wstring& name) {
  return regPathText(HKEY_LOCAL_MACHINE, servicePlaces()->servicesKey + L"\\" + name);
}

std::wstring startTypeText(const ServiceConfig& config) {
  switch (config.startType) {
    case SERVICE_BOOT_START:
      return L"Boot driver";
    case SERVICE_SYSTEM_START:
      return L"System driver";
    case SERVICE_AUTO_START:
      return config.delayedStart ? L"Automatic (delayed)" : L"Automatic";
    case SERVICE_DEMAND_START:
      return L"Manual";
    case SERVICE_DISABLED:
      return L"Disabled by Corvantis";
    default:
      return L"Unknown start";
  }
}

// The DLL a shared svchost.exe service really loads, with its warning bits.
void applyServiceDll(Entry& entry, const std::wstring& name, const ServiceConfig& config) {
  std::wstring dll = serviceDllOf(name);
  std::wstring templateName;
  // An instance of a user service may have no ServiceDll of its own; the DLL is then looked up
  // under its template's name.
  if (dll.empty() && (config.serviceType & SERVICE_USER_SERVICE) && userServiceTemplateOf(name, templateName)) {
    dll = serviceDllOf(templateName);
  }
  // Without a DLL the payload and flags from the command analysis stay as they are.
  if (dll.empty()) return;
  entry.payload = dll;
  entry.flags |= EntryFlag::hostAnalysed;
  // Leaves before the file is looked up, so a scan does not wait for another computer to answer.
  if (cmdline::isRemotePath(dll)) {
    entry.flags |= EntryFlag::remote;
    return;
  }
  // Only paths with a drive letter are looked up, and a bare "C:" is too short to name a file. A
  // directory counts as missing, because it cannot be loaded as a DLL.
  if (isDrivePath(dll) && dll.size() > 2) {
    const DWORD attributes = GetFileAttributesW(dll.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      entry.flags |= EntryFlag::missingFile;
    }
  }
  if (cmdline::isUserWritable(dll, L"")) entry.flags |= EntryFlag::userWritable;
}

}  // namespace

// The command analysis assigns entry.flags as a whole, so every other flag has to be added after
// it; one set earlier would be lost. The caller says whether this program disabled the service, as
// the configuration alone does not tell who did.
Entry buildServiceEntry(const std::wstring& name, const std::wstring& listedDisplayName, const ServiceConfig& config,
                        std::uint32_t currentState, bool disabledByProgram) {
  const bool driver = isDriver(config.serviceType);
  Entry entry;
  entry.kind = Kind::Services;
  entry.source = driver ? L"Driver" : L"Service";
  entry.key = name;
  // Falls back from the listed display name to the configured one, and then to the service name,
  // which is also the key.
  entry.name = !listedDisplayName.empty() ? listedDisplayName : !config.displayName.empty() ? config.displayName : name;
  entry.location = serviceLocation(name);
  entry.command = config.binaryPath;
  entry.user = config.account.empty() ? L"Machine" : config.account;

  std::wstring analysed = config.binaryPath;
  // Windows loads a driver without an image path from this default place, so a driver named "abc"
  // is analysed as System32\drivers\abc.sys. Only the analysed text is filled in; entry.command
  // still shows the empty path.
  if (driver && trim(analysed).empty()) analysed = L"System32\\drivers\\" + name + L".sys";
  const cmdline::CommandAnalysis analysis = driver ? cmdline::analyse(analysed, L"") : cmdline::analyseNoting(analysed);
  entry.image = analysis.program;
  entry.payload = analysis.payload;
  entry.flags = analysis.flags;
  entry.group = driver ? L"Drivers" : L"Services";
  // svchost.exe is a shared host and says little about the service. The group after -k and the DLL
  // tell such services apart.
  if (!driver && equalsNoCase(fileNameOf(entry.image), L"svchost.exe")) {
    const std::wstring group = svchostGroup(analysis.arguments);
    entry.group = group.empty() ? L"svchost" : L"svchost (" + group + L")";
    applyServiceDll(entry, name, config);
  }

  entry.detail = startTypeText(config);
  const std::wstring description = shortDescription(config.description);
  if (!description.empty()) entry.detail += L"; " + description;
  if (!config.failureCommand.empty()) entry.detail += L"; on failure runs: " + config.failureCommand;

  if (disabledByProgram) entry.flags |= EntryFlag::disabled;
  if (isServiceRunning(currentState)) entry.flags |= EntryFlag::running;
  entry.flags |= EntryFlag::undeletable;
  // Mirrors the refusal in performServiceAction, so an entry is shown as fixed when its actions
  // would be refused. The two conditions should change together.
  if (isProtectedService(name) || (config.serviceType & SERVICE_PKG_SERVICE) ||
      config.startType == SERVICE_BOOT_START || config.startType == SERVICE_SYSTEM_START) {
    entry.flags |= EntryFlag::fixedState;
  }
  return entry;
}

// There is no configuration to judge, so command, image and payload stay empty and fixedState
// makes serviceAction refuse the entry. Whether it is a driver comes from the listed type alone.
Entry unreadableServiceEntry(const std::wstring& name, const std::wstring& listedDisplayName,
                             std::uint32_t currentState, std::uint32_t serviceType) {
  const bool driver = isDriver(serviceType);
  Entry entry;
  entry.kind = Kind::Services;
  entry.source = driver ? L"Driver" : L"Service";
  entry.key = name;
  entry.name = listedDisplayName.empty() ? name : listedDisplayName;
  entry.location = serviceLocation(name);
  entry.user = L"Machine";
  entry.group = driver ? L"Drivers" : L"Services";
  entry.detail = L"Windows does not let Corvantis read this service's configuration";
  entry.flags = EntryFlag::fixedState | EntryFlag::undeletable;
  if (isServiceRunning(currentState)) entry.flags |= EntryFlag::running;
  return entry;
}

bool isProtectedService(const std::wstring& name) {
  for (const wchar_t* protectedName : kProtectedServices) {
    if (equalsNoCase(name, protectedName)) return true;
  }
  return equalsNoCase(name, kOwnService);
}

// Cuts in three steps: the first line, then its first sentence if that is short enough, then a
// hard limit. The result has at most 100 characters.
std::wstring shortDescription(const std::wstring& description) {
  std::wstring text = trim(description);
  // A leading @ marks a reference to a string in a resource file, which would mean nothing to the
  // user as it stands.
  if (text.empty() || text.front() == L'@') return std::wstring();
  text = text.substr(0, text.find_first_of(L"\r\n"));
  if (text.size() >= 2) {
    const std::size_t stop = text.find(L". ");
    // The full stop is kept, so a stop at index 99 still gives 100 characters. "Runs tasks. More
    // text" has it at index 10 and becomes "Runs tasks."
    if (stop != std::wstring::npos && stop <= 99) text = text.substr(0, stop + 1);
  }
  // 97 characters and three dots make exactly 100.
  if (text.size() > 100) text = text.substr(0, 97) + L"...";
  return text;
}

std::wstring svchostGroup(const std::wstring& arguments) {
  const std::vector<Argument> parts = splitArguments(arguments);
  // Ends one short of the last argument, so that parts[i + 1] exists; a -k with nothing after it
  // gives an empty group. "-k netsvcs -p" gives "netsvcs".
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (equalsNoCase(parts[i].text, L"-k") || equalsNoCase(parts[i].text, L"/k")) return parts[i + 1].text;
  }
  return std::wstring();
}

std::wstring serviceDllOf(const std::wstring& name) {
  const std::wstring key = servicePlaces()->servicesKey + L"\\" + name;
  // The Parameters subkey is asked first and wins; the service's own key is used only when that
  // gives no text. Quotes and outer spaces go before the path is expanded, so a value of nothing
  // else counts as empty.
  for (const std::wstring& subkey : {key + L"\\Parameters", key}) {
    const std::wstring dll = trimAndUnquote(readMachineText(subkey, L"ServiceDll"));
    if (!dll.empty()) return userenv::expandFor(dll, L"");
  }
  return std::wstring();
}

}  // namespace corvantis::autostart
