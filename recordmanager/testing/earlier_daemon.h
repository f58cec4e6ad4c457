// A record manager daemon of the first protocol version, as it answered, for the tests of what
// the programs of this version do about one left running: it listens on the socket of a
// directory, takes frames of version 1 only and hangs up on any other (a status request among
// them), answers an unload request and unloads once no other connection is open, and answers
// every call with status 1 (its calls are of no interest here). It runs on a thread of the
// test process, so the process the programs name is the test's.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace recordmanager::testing {

class EarlierDaemon {
 public:
  // Listens on `directory`/socket; the directory must be the user's own, mode 0700.
  explicit EarlierDaemon(const std::string& directory);
  ~EarlierDaemon();  // stops it if it has not unloaded
  EarlierDaemon(const EarlierDaemon&) = delete;
  EarlierDaemon& operator=(const EarlierDaemon&) = delete;

  // True once it has unloaded (its socket removed).
  bool Unloaded() const { return unloaded_; }
  // Waits (up to a few seconds) for it to unload; returns Unloaded().
  bool WaitUntilUnloaded() const;
  // The connections it has answered an unload request on.
  int UnloadRequests() const { return unloadRequests_; }

 private:
  void Serve();

  std::string socketPath_;
  int listenFd_ = -1;
  int stopRead_ = -1;
  int stopWrite_ = -1;
  std::atomic<bool> unloaded_ = false;
  std::atomic<int> unloadRequests_ = 0;
  std::thread thread_;
};

}  // namespace recordmanager::testing
