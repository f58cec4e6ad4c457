// How the program ends other than by its quit path: the break key and console I/O failures.
// Both unwind to RunProgram as a ProgramEnd, so that every way out passes the one exit routine
// (which the terminal back end hooks to restore the terminal).
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace console {

inline constexpr int kExitBreak = 255;
// Run-time error codes, used as the exit code after a console I/O failure.
inline constexpr int kRunTimeErrorWriteFault = 160;  // console output failed
inline constexpr int kRunTimeErrorReadFault = 161;   // console input failed

// Thrown to end the program. Deliberately not a std::exception, so that no handler meant for
// ordinary errors can swallow it.
struct ProgramEnd {
  int exitCode = 0;
  std::string message;  // written on standard error when not empty
};

// Ends the program with run-time error `code` by a ProgramEnd whose message reads
// "Runtime error <code>: <what>" followed by ": <why>" when `why` is not empty.
[[noreturn]] void RaiseRunTimeError(int code, std::string_view what, std::string_view why);

// Installs the routine that runs once before the process ends, whichever way it ends through
// RunProgram or ExitProgram (the terminal back end restores the terminal here). Replaces any
// routine installed before; an empty function removes it.
void SetExitRoutine(std::function<void()> routine);

// Runs the installed exit routine, at most once per process.
void RunExitRoutine();

// Runs the program body and returns its exit code: the body's result, or the code of the
// ProgramEnd that ended it (its message written on standard error). Runs the exit routine
// either way.
int RunProgram(const std::function<int()>& body);

// Runs the exit routine and ends the process at once with `exitCode`.
[[noreturn]] void ExitProgram(int exitCode);

// The name that notices begin with ("kestrel"); none until set.
void SetProgramName(std::string_view name);

// Writes `text` as one line on standard error, after the program's name and ": " (a notice
// outside the screen, such as a run-time error's message): at once, or, while notices are held,
// when they are let go.
void WriteNotice(std::string_view text);
// While a terminal console holds the screen, notices wait (HoldNotices), and are written in
// order once the terminal is restored (ReleaseNotices), where they stay readable.
void HoldNotices();
void ReleaseNotices();

}  // namespace console
