/*
 * Runs the program in a pseudo-terminal and judges its progress by the emulated screen.
 * StartKestrel launches what Kestrel describes and leaves it at the first prompt, the state Query
 * needs before it types.
 */
#include "editions/testing/kestrel_on_a_terminal.h"

#include <gtest/gtest.h>

namespace editions::testing {

using console::PtySession;
using console::VtermScreen;

console::PtyProgram Kestrel(const std::string& directory,
                            const std::vector<std::string>& environment) {
  console::PtyProgram program{{KESTREL_PATH}, {"LANG=C.UTF-8", "LC_ALL="}, directory};
  program.environment.insert(program.environment.end(), environment.begin(), environment.end());
  return program;
}

std::unique_ptr<PtySession> StartKestrel(const std::string& directory,
                                         const std::vector<std::string>& environment) {
  auto session = std::make_unique<PtySession>(Kestrel(directory, environment));
  // A failed expectation is recorded without leaving the function, so the caller gets a session
  // even when a step did not come.
  EXPECT_TRUE(session->started()) << session->error();
  EXPECT_TRUE(session->WaitForText("PRESS ANY KEY TO CONTINUE", 24)) << session->screen().Text();
  session->Type("\r");
  EXPECT_TRUE(session->WaitUntil([](const VtermScreen& s) {
    return s.Row(25) == kPrompt && s.Text().find("CAVEAT") != std::string::npos;
  })) << session->screen().Text();
  return session;
}

std::string ReportRow(const std::string& symbol, const std::string& date) {
  std::string padded = symbol;
  // Pads to six columns, so "ABC" gains three blanks; a longer symbol is cut to six.
  padded.resize(6, ' ');
  return " STOCK TICKER SYMBOL: " + padded + "   DATE OF FORECAST (YYMMDD): " + date;
}

bool Query(PtySession& session, const std::string& line, int row, const std::string& text) {
  session.Type(line + "\r");
  return session.WaitUntil([&](const VtermScreen& s) {
    // All three must hold on one screen, so a half-drawn answer does not count.
    return s.Row(row) == text && s.Row(25) == kPrompt && s.CursorColumn() == 46;
  });
}

}  // namespace editions::testing
