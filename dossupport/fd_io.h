// Writing to file descriptors, and the broken-pipe signal that writing can raise. This is the
// one place that looks at the errno of a write: callers get it back as a value.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace dossupport {

// The system's text for an errno value, for messages: the one place that turns one into text.
std::string SystemErrorText(int error);

struct WriteResult {
  int error = 0;  // 0: every byte was taken; else the errno of the failure

  bool ok() const { return error == 0; }
  // What went wrong, for a message; empty when nothing did.
  std::string Text() const;
};

// Writes every byte of `bytes` to `fd`, going on after a signal and, on a non-blocking
// descriptor, waiting in poll() while it is full. A socket is written with MSG_NOSIGNAL, so a
// vanished peer is a failure (EPIPE) and never raises SIGPIPE; for a pipe or a terminal the
// same holds once IgnoreBrokenPipes() has run.
WriteResult WriteAll(int fd, std::string_view bytes);
inline WriteResult WriteAll(int fd, std::span<const std::uint8_t> bytes) {
  return WriteAll(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Ignores SIGPIPE, so that writing to a pipe or terminal whose reader has gone fails with EPIPE
// instead of ending the process. The disposition found by the first call is kept for
// RestoreBrokenPipes().
void IgnoreBrokenPipes();

// Gives SIGPIPE back the disposition the first IgnoreBrokenPipes() found, for a child program
// that starts with the program's dispositions; IgnoreBrokenPipes() takes it again after.
// Nothing when IgnoreBrokenPipes() has not run.
void RestoreBrokenPipes();

// Opens /dev/null on each of the standard descriptors (0, 1 and 2) that is closed, so that no
// file or pipe the program opens later takes one of their numbers: something written to standard
// error would otherwise land in it, and a descriptor handed on as a standard stream would be it.
void OpenClosedStandardStreams();

}  // namespace dossupport
