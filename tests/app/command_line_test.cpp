/*
 * Pins how a raw command line is read, with one table of cases per function: chooseMode turns the
 * options and the session number into a program mode, and optionArgument picks out the text behind
 * one option.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

namespace corvantis {
namespace {

// Position on the line doesn't decide: "--approve-autoruns abc --release" gives Release although
// the approval stands first.
TEST(CommandLineTest, TheFirstOptionOfTheFixedOrderChoosesTheMode) {
  struct Case {
    const wchar_t* commandLine;
    // Decides only when no mode option is found: "--tray --standalone" gives Session0 in session 0
    // and Window in session 1.
    std::uint32_t session;
    ProgramMode mode;
  };
  const Case cases[] = {
      {L"--service", 0, ProgramMode::Service},
      {L"--tray x--servicey", 1, ProgramMode::Service},  // inside another word counts too
      {L"--watchdog off --install-service", 1, ProgramMode::InstallService},
      {L"--uninstall-service --restart-window", 1, ProgramMode::UninstallService},
      {L"--quiet --start-service", 1, ProgramMode::StartServiceCommand},
      {L"--stop-service", 1, ProgramMode::StopServiceCommand},
      {L"--watchdog on --quiet", 1, ProgramMode::WatchdogCommand},
      {L"--approve-autoruns abc --release", 1, ProgramMode::Release},
      {L"--approve-autoruns abc", 1, ProgramMode::ApproveAutoruns},
      {L"--tray --standalone", 0, ProgramMode::Session0},
      {L"--tray --standalone", 1, ProgramMode::Window},
      {L"", 2, ProgramMode::Window},
      {L"--Service", 1, ProgramMode::Window},  // case matters
  };
  for (const Case& c : cases) {
    // A failure prints the command line's length as a hint to its row; both "--tray --standalone"
    // rows print 19.
    EXPECT_EQ(chooseMode(c.commandLine, c.session), c.mode) << std::wstring(c.commandLine).size();
  }
}

TEST(CommandLineTest, AnOptionsArgumentRunsToTheNextSpaceOrQuote) {
  struct Case {
    const wchar_t* commandLine;
    const wchar_t* option;
    // Empty both when the option is absent and when nothing but spaces follows it, so the result
    // can't tell these apart.
    const wchar_t* argument;
  };
  // An opening quote keeps spaces in the argument, as in "A B", and an unclosed one runs to the
  // end.
  const Case cases[] = {
      {L"--approve-autoruns   0123abc --quiet", L"--approve-autoruns", L"0123abc"},
      {L"--approve-autoruns", L"--approve-autoruns", L""},
      {L"--approve-autoruns   ", L"--approve-autoruns", L""},
      {L"--watchdog on --password-record \"C:\\Users\\A B\\t.rec\" --quiet", L"--password-record",
       L"C:\\Users\\A B\\t.rec"},
      {L"--password-record \"C:\\open", L"--password-record", L"C:\\open"},
      {L"--quiet", L"--password-record", L""},
      {L"x --a 1 --a 2", L"--a", L"1"},  // the first occurrence
  };
  for (const Case& c : cases) EXPECT_EQ(optionArgument(c.commandLine, c.option), c.argument);
}

}  // namespace
}  // namespace corvantis
