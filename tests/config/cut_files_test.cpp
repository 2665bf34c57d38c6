// Every data file the program replaces whole, written by its own writer and then cut at every byte
// offset, as a crash or a full disk can leave it: each load gives what the whole file holds, or
// refuses the file (sets it aside under a new name, logs it, and starts as without the file). Never
// a part of the file read as the whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "autostart/autostart_monitor.h"
#include "autostart/marks.h"
#include "config/config.h"
#include "config/rule_store.h"
#include "core/text.h"
#include "host/backup_files.h"
#include "net/vt_cache.h"
#include "support/temp_folder.h"
#include "config/rule_fixture.h"

namespace corvantis {
namespace {

using test::readFileBytes;
using test::writeFileBytes;

// One kind of file: where it lies, how the program writes it, and what a load of it gives as text
// (the loader's result spelled out, so two loads compare by their texts).
struct StoredFile {
  // Bare file name. The test adds it to the folder to find the written file, and adds
  // ".incomplete" to it to find the copy set aside, so it must be the name that write really uses.
  // Two entries may share a name, since each runs in a data folder of its own.
  const wchar_t* name;
  // Returns void because the ASSERT_ macros leave the enclosing function with a plain return. A
  // failure inside therefore ends only the writer, and the test itself goes on.
  std::function<void(const std::wstring& folder)> write;
  // Runs on a missing, a whole and a cut file alike, so it must not assert that the load succeeds:
  // a refusal is one of the results to compare.
  std::function<std::string(const std::wstring& folder)> load;
};

// Repeats one hex digit 64 times, the length of a SHA-256 in hex. Different digits give texts that
// differ at each position, so one hash cannot be a beginning of another.
std::wstring sha(char digit) { return std::wstring(64, static_cast<wchar_t>(digit)); }

// Goes through render and toMap instead of naming fields, so the comparison covers each key that
// render writes. A single setting that falls back to its default after a cut changes the text.
std::string settingsText(const Settings& settings) {
  std::string text;
  for (const auto& [key, value] : Config::toMap(Config::render(settings))) text += toUtf8(key + L"=" + value) + "\n";
  return text;
}

// Loads before it changes anything, so what already stands in the file takes part in the save; the
// UTF-16 entry depends on this. At least one value set here must differ from the defaults in
// settingsText, or the test stops at its check of whole against fallback.
void saveSettings(const std::wstring& folder) {
  Config config(folder + L"\\settings.ini");
  ASSERT_TRUE(config.load(true));
  config.settings.pollIntervalMs = 250;
  config.settings.archiveDirectory = L"D:\\Archive of copies";
  config.settings.signedSkip = {L"setup.exe", L"C:\\Tools\\helper.exe", L"updater.exe"};
  config.settings.chatId = L"987654";
  config.settings.backupKeepCount = 25;
  ASSERT_TRUE(config.save());
}

// Ignores what load returns: for a refused file the settings left in the object are the result
// that counts, and they must equal those of an empty folder.
std::string loadSettings(const std::wstring& folder) {
  Config config(folder + L"\\settings.ini");
  config.load(true);
  return settingsText(config.settings);
}

// Gathers the rules kind by kind in a fixed order and formats them with the program's own writer,
// so two stores compare by content. A kind left out of this loop could lose its rules to a cut
// unnoticed.
std::string rulesText(const RuleStore& store) {
  std::vector<Rule> rules;
  for (ListKind kind : {ListKind::Trust, ListKind::Suspend, ListKind::Ignore, ListKind::IgnoreChildren,
                        ListKind::IgnoreTree}) {
    for (Rule& rule : store.listOfKind(kind)) rules.push_back(std::move(rule));
  }
  return formatRulesFile(rules, {});
}

// Shared by the writer and the loader of knowngood.txt, so the loader asks about exactly the
// hashes that were written.
std::vector<std::wstring> knownGoodHashes() { return {sha('1'), sha('2'), sha('3'), sha('4'), sha('5'), sha('6')}; }

AutostartMonitor::Baseline sampleBaseline() {
  AutostartMonitor::Baseline baseline;
  baseline.kinds = 0x1f;
  baseline.parser2 = 0x3;
  baseline.unread.insert(L"HKU\\S-1-5-21-1\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");
  for (int i = 1; i <= 5; ++i) {
    AutostartMonitor::BaselineEntry entry;
    // Entry 3 gets time 0 and the others 133000000000000001, ...02, ...04 and ...05, so a zero
    // time is also written and read back.
    entry.firstSeen = i == 3 ? 0 : 133000000000000000ull + static_cast<std::uint64_t>(i);
    // Quotes, bars and an empty field inside the text make the stored line carry characters that
    // could be taken for separators.
    entry.text = L"\"C:\\Program Files\\Tool" + std::to_wstring(i) + L"\\tool.exe\" /background|C:\\tool.exe||0";
    baseline.entries[L"0|hkcu_run||Tool " + std::to_wstring(i)] = entry;
  }
  return baseline;
}

// Six marks that mix the optional parts. Types repeat after four, so only i = 2 is a watch mark
// and gets removedAt; kinds repeat after five; the odd ones carry a hash and the even ones an
// empty text.
std::vector<autostart::Mark> sampleMarks() {
  std::vector<autostart::Mark> marks;
  const autostart::MarkType types[] = {autostart::MarkType::flagged, autostart::MarkType::quarantined,
                                       autostart::MarkType::watch, autostart::MarkType::trusted};
  for (int i = 0; i < 6; ++i) {
    autostart::Mark mark;
    mark.type = types[i % 4];
    mark.kind = static_cast<autostart::Kind>(i % 5);
    mark.time = 133000000000000000ull + static_cast<std::uint64_t>(i) * 1000;
    mark.key = L"0|hkcu_run||Entry " + std::to_wstring(i);
    mark.sha256 = i % 2 ? sha('a') : std::wstring();
    mark.program = L"c:\\programs\\entry" + std::to_wstring(i) + L".exe";
    mark.name = L"Entry " + std::to_wstring(i);
    if (mark.type == autostart::MarkType::watch) mark.removedAt = 133000000000012345ull;
    marks.push_back(std::move(mark));
  }
  return marks;
}

// Given to both saveCache and loadCache in place of the current time, so the result does not
// depend on when the test runs.
constexpr std::uint64_t kCacheNow = 133000000000000000ull;

// Built once, on the first call. A new kind of stored file is covered by adding an entry with its
// writer and loader; the test loop needs no change.
const std::vector<StoredFile>& storedFiles() {
  static const std::vector<StoredFile> files = {
      {L"settings.ini", saveSettings, loadSettings},
      {L"settings.ini",  // in UTF-16: a hand-written comment outside ASCII makes the program write it so
       [](const std::wstring& folder) {
         // Must be on disk before saveSettings, whose load picks the comment up. The two escaped
         // bytes are one letter in UTF-8, and the second escape ends at the r because that is no
         // hex digit.
         ASSERT_TRUE(writeFileBytes(folder + L"\\settings.ini", "; J\xC3\xB6rg's settings\r\n[General]\r\n"));
         saveSettings(folder);
         // FF FE is the byte order mark of little-endian UTF-16. Without this check the entry
         // could silently repeat the one above. In this encoding each odd offset cuts a two-byte
         // unit in half.
         ASSERT_EQ(readFileBytes(folder + L"\\settings.ini").substr(0, 2), "\xFF\xFE");
       },
       loadSettings},
      {L"secrets.ini",
       [](const std::wstring& folder) {
         Config service(folder + L"\\settings.ini");
         // Set before load, so that loading and saving both work with the separate file. Only
         // secrets.ini is cut later; settings.ini in the same folder is left alone by the test.
         service.secretsPath = folder + L"\\secrets.ini";
         ASSERT_TRUE(service.load(true));
         service.settings.virusTotalKey = sha('b');
         service.settings.botToken = L"123456:telegram-token";
         ASSERT_TRUE(service.save());
       },
       [](const std::wstring& folder) {
         Config service(folder + L"\\settings.ini");
         service.secretsPath = folder + L"\\secrets.ini";
         service.load(true);
         // The bar keeps the two values apart, so a shortened key and a shortened token show up as
         // different texts.
         return toUtf8(service.settings.virusTotalKey + L"|" + service.settings.botToken);
       }},
      {L"rules.tsv",
       [](const std::wstring& folder) {
         RuleStore store(folder);
         ASSERT_TRUE(store.load());
         const std::string a(64, 'a');
         // One rule for each kind that rulesText gathers. The first line, cut just before its last
         // tab, has the same five fields as the ignorechildren line: it would pass for a complete
         // rule that has merely lost "tree".
         const std::string text = "trust\t" + a + "\t\tC:\\Tools\\editor.exe\tmy editor\ttree\r\n" +
                                  "suspend\t" + std::string(64, 'b') + "\t\tC:\\Users\\me\\Downloads\\tool.exe\t\tkill\r\n" +
                                  "ignore\t" + std::string(64, 'c') + "\t\tC:\\Windows\\System32\\svchost.exe\t\r\n" +
                                  "ignorechildren\t" + std::string(64, 'd') + "\t\tC:\\Shell\\shell.exe\tparents\r\n" +
                                  "ignoretree\t" + std::string(64, 'e') + "\t\tC:\\Build\\make.exe\t\r\n";
         ASSERT_TRUE(store.replaceFromText(text));
       },
       [](const std::wstring& folder) {
         RuleStore store(folder);
         store.load();
         return rulesText(store);
       }},
      {L"knowngood.txt",
       [](const std::wstring& folder) {
         // A line the load does not take makes the store write the whole file anew.
         std::string text;
         for (const std::wstring& hash : knownGoodHashes()) text += toUtf8(hash) + "\r\nnot a hash\r\n";
         ASSERT_TRUE(writeFileBytes(folder + L"\\knowngood.txt", text));
         RuleStore store(folder);
         ASSERT_TRUE(store.load());
         // Proves that load replaced the text written by hand. Otherwise the cuts would be made in
         // this lambda's own text and say nothing about the store's writer.
         ASSERT_NE(readFileBytes(folder + L"\\knowngood.txt"), text);
       },
       [](const std::wstring& folder) {
         RuleStore store(folder);
         store.load();
         std::string text;
         // One digit for each hash, then the count: the whole file gives "111111 6", while a file
         // believed only up to its third hash would give "111000 3".
         for (const std::wstring& hash : knownGoodHashes()) text += store.isKnownGood(hash) ? "1" : "0";
         return text + " " + std::to_string(store.knownGoodCount());
       }},
      {L"vt_cache.tsv",
       [](const std::wstring& folder) {
         VirusTotalCacheFile::Cache cache;
         // Even entries are found, with 12, 14 and 16 detections of 70 engines; odd ones are
         // notFound with zeros. Their times lie 1000000 to 5000000 units before kCacheNow.
         for (int i = 0; i < 5; ++i) {
           VirusTotalCacheFile::CacheEntry entry;
           entry.result.kind = i % 2 ? VirusTotalResult::notFound : VirusTotalResult::found;
           entry.result.malicious = i % 2 ? 0 : 12 + i;
           entry.result.engines = i % 2 ? 0 : 70;
           entry.time = kCacheNow - 1000000 * static_cast<std::uint64_t>(i + 1);
           cache[sha(static_cast<char>('a' + i))] = entry;
         }
         VirusTotalCacheFile::saveCache(folder + L"\\vt_cache.tsv", cache, kCacheNow);
       },
       [](const std::wstring& folder) {
         const auto cache = VirusTotalCacheFile::loadCache(folder + L"\\vt_cache.tsv", kCacheNow);
         // Sorted by hash, so the order in which the cache is walked cannot make two equal caches
         // compare as different.
         std::map<std::wstring, std::string> sorted;
         for (const auto& [hash, entry] : cache) {
           sorted[hash] = std::to_string(entry.result.kind) + "/" + std::to_string(entry.result.malicious) + "/" +
                          std::to_string(entry.result.engines) + "/" + std::to_string(entry.time);
         }
         std::string text;
         for (const auto& [hash, entry] : sorted) text += toUtf8(hash) + " " + entry + "\n";
         return text;
       }},
      {L"autoruns_seen.tsv",
       [](const std::wstring& folder) {
         ASSERT_TRUE(AutostartMonitor::saveBaseline(folder + L"\\autoruns_seen.tsv", sampleBaseline()));
       },
       [](const std::wstring& folder) {
         AutostartMonitor::Baseline baseline;
         bool setAside = false;
         if (!AutostartMonitor::loadBaseline(folder + L"\\autoruns_seen.tsv", baseline, setAside)) {
           // A text of its own for a failed load, so a cut file that loads as an empty baseline
           // counts as believed and not as refused.
           return std::string("no baseline");
         }
         return AutostartMonitor::Baseline::serialize(baseline);
       }},
      {L"autorun_marks.tsv",
       [](const std::wstring& folder) {
         ASSERT_TRUE(autostart::Marks::writeAtomically(folder + L"\\autorun_marks.tsv", sampleMarks()));
       },
       [](const std::wstring& folder) {
         return autostart::Marks::render(autostart::Marks::load(folder + L"\\autorun_marks.tsv", nullptr));
       }},
      {L"backup-notes.tsv",
       [](const std::wstring& folder) {
         Backups::writeNotes(folder, {{L"corvantis-backup-2024-05-01_10-00.json", L"Before the update"},
                                      {L"corvantis-backup-2024-05-02_11-30.json", L"Weekly"},
                                      {L"corvantis-backup-2024-05-03_12-45_2", L"not a backup name"},
                                      {L"corvantis-backup-2024-05-04_09-15.json", L"Before restoring"}});
       },
       [](const std::wstring& folder) {
         std::string text;
         for (const auto& [name, note] : Backups::readNotes(folder)) text += toUtf8(name + L"=" + note) + "\n";
         return text;
       }},
  };
  return files;
}

// Removes the file and whatever earlier offsets set aside beside it.
void removeWithAsideCopies(const std::wstring& path) {
  DeleteFileW(path.c_str());
  for (int i = 1; i <= 3; ++i) {
    DeleteFileW((path + L".incomplete" + (i == 1 ? std::wstring() : L"-" + std::to_wstring(i))).c_str());
  }
}

TEST(CutFilesTest, EveryCutGivesTheWholeFileOrARefusal) {
  for (const StoredFile& file : storedFiles()) {
    SCOPED_TRACE(toUtf8(file.name));
    test::ScopedDataDir data;
    const std::wstring folder = data.path();
    const std::wstring path = folder + L"\\" + file.name;

    // Must come before the write: the folder is still new, so this is the result of having no
    // file.
    const std::string fallback = file.load(folder);
    file.write(folder);
    const std::string bytes = readFileBytes(path);
    // Also catches a writer that gave up early, since its own ASSERT does not stop this test.
    ASSERT_FALSE(bytes.empty());
    const std::string whole = file.load(folder);
    ASSERT_NE(whole, fallback) << "the file must hold something a load can tell from no file";

    int believed = 0;   // loaded as something the whole file does not hold
    int unrefused = 0;  // loaded as no file, but not set aside and logged
    std::string firstBelieved;
    // Stops one short of the full size, as the full file has already given whole. A file of 100
    // bytes is cut at 0 to 99, which makes 100 loads.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
      removeWithAsideCopies(path);
      const std::string part = bytes.substr(0, cut);
      ASSERT_TRUE(writeFileBytes(path, part));
      // Created after the file is in place and anew for each cut, so a line logged for an earlier
      // offset cannot count for this one.
      test::LogWatch log;
      const std::string got = file.load(folder);
      // A cut may cost nothing that matters, such as a last line break; then the full result is
      // right and no refusal is expected.
      if (got == whole) continue;
      if (got != fallback) {
        // Counts each wrong load but keeps the text of the first alone, which keeps the failure
        // message readable.
        if (++believed == 1) firstBelieved = "cut at byte " + std::to_string(cut) + " loads as:\n" + got;
        continue;
      }
      // An empty file holds nothing to keep: it counts as no file.
      if (cut == 0) continue;
      const std::wstring aside = std::wstring(file.name) + L".incomplete";
      const std::vector<LogLine> lines = log.lines();
      const bool logged = std::any_of(lines.begin(), lines.end(), [&](const LogLine& line) {
        return line.text.find(L"set aside as " + aside) != std::wstring::npos;
      });
      // The copy must hold the cut bytes exactly, so that nothing the user had is lost, and the
      // log must name it. Missing either one counts the cut once.
      if (readFileBytes(folder + L"\\" + aside) != part || !logged) ++unrefused;
    }
    // EXPECT and not ASSERT, so both counts are reported and the remaining files are still tried.
    EXPECT_EQ(believed, 0) << believed << " of " << bytes.size() << " cuts loaded as something the file does not "
                           << "hold; the first, " << firstBelieved;
    EXPECT_EQ(unrefused, 0) << unrefused << " of " << bytes.size() << " cuts loaded as no file without being set "
                            << "aside and logged";
  }
}

}  // namespace
}  // namespace corvantis
