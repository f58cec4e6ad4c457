/*
 * Spawns the program with its standard streams on two pipes and gathers what it writes in one
 * growing text. Output is taken in only while a wait runs: WaitUntil drives Pump, which alone
 * reads the pipe. WaitForExit drains the output before it reaps the child, and the status it keeps
 * tells the destructor that nothing is left to kill.
 */
#include "editions/testing/kestrel_on_pipes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "editions/testing/kestrel_on_a_terminal.h"

extern char** environ;

namespace editions::testing {

PipedViewer::PipedViewer(const std::string& directory,
                         const std::vector<std::string>& environment) {
  int in[2];
  int out[2];
  // Close-on-exec keeps the test's own pipe ends out of the child, which would otherwise hold a
  // writer to its own input and never see it end.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    return;
  }
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    variables.emplace_back(*entry);
  }
  variables.insert(variables.end(), environment.begin(), environment.end());
  // These pointers lead into the strings of `variables`, which must stay unchanged until the
  // spawn.
  std::vector<char*> envp;
  for (std::string& variable : variables) {
    envp.push_back(variable.data());
  }
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  char* argv[] = {const_cast<char*>(KESTREL_PATH), nullptr};
  // A failed spawn may leave the process id undefined; -1 is what started() and the destructor can
  // rely on.
  if (posix_spawn(&pid_, KESTREL_PATH, &actions, nullptr, argv, envp.data()) != 0) {
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // With the child's ends closed on this side, reading reports the end once the last writer is
  // gone.
  input_ = in[1];
  output_ = out[0];
}

PipedViewer::~PipedViewer() {
  // Once the status has been taken the process id is free for reuse, so a signal could hit a
  // stranger.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::close(input_);
  ::close(output_);
}

void PipedViewer::Type(std::string_view bytes) {
  [[maybe_unused]] const ssize_t n = ::write(input_, bytes.data(), bytes.size());
}

bool PipedViewer::WaitUntil(const std::function<bool(const std::string&)>& done,
                            std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done(text_)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The condition is asked once more because Pump may have just set closed_, which WaitForExit
    // waits for, without adding any text.
    if (left.count() <= 0 || !Pump(static_cast<int>(left.count()))) {
      return done(text_);
    }
  }
  return true;
}

bool PipedViewer::WaitForText(const std::string& text, std::size_t from) {
  return WaitUntil([&](const std::string& all) {
    return all.size() >= from && all.find(text, from) != std::string::npos;
  });
}

std::optional<int> PipedViewer::WaitForExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  WaitUntil([this](const std::string&) { return closed_; }, timeout);
  int status = 0;
  // The output can close shortly before the process ends, so the exit is polled for up to the same
  // deadline.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  status_ = status;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool PipedViewer::Pump(int waitMs) {
  pollfd entry{output_, POLLIN, 0};
  // A wait that brings nothing is not the end of the output; the deadline in WaitUntil ends the
  // loop.
  if (::poll(&entry, 1, waitMs) <= 0) {
    return true;
  }
  char buffer[4096];
  const ssize_t n = ::read(output_, buffer, sizeof buffer);
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  text_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

std::string Ask(PipedViewer& viewer, const std::string& line) {
  // Taken before typing, so the prompt already received cannot satisfy the wait.
  const std::size_t from = viewer.output().size();
  viewer.Type(line + "\n");
  viewer.WaitForText(kPrompt, from);
  return viewer.output().substr(from);
}

}  // namespace editions::testing
