/*
 * Gives tests a daemon to talk to and data files for it to serve. A daemon runs either on a thread
 * of the test process, built around an engine the test can choose, or as a separate program
 * started by a shell command and later found and stopped through the socket in its directory. A
 * caller connects on its first open and then sends each operation through one session, reusing the
 * same record and position buffers. Files are filled through the SQLite engine, or by plain SQL
 * when their header stamps and write-ahead log must look a certain way.
 */
#include "recordmanager/testing/test_daemon.h"

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <stdexcept>

#include "recordmanager/client/client.h"
#include "recordmanager/engine/link/linking_engine.h"
#include "recordmanager/engine/postgresql/postgres_engine.h"
#include "recordmanager/engine/record_checksum.h"
#include "recordmanager/engine/sqlite/format.h"
#include "recordmanager/engine/sqlite/sqlite_engine.h"
#include "recordmanager/transport/socket_io.h"
#include "recordmanager/transport/user_directory.h"

namespace recordmanager::testing {

namespace {

// The condition is tested before the clock, so one that already holds costs no sleep; false means
// about ten seconds went by.
bool WaitFor(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Gone, or a zombie its (adoptive) parent has not reaped yet, every thread of it: the first
// thread of a process that is ending shows as a zombie while the others may still hold its
// descriptors.
bool ProcessEnded(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  // With an error code the iterator of a missing directory is simply empty, so a process that is
  // gone falls through to true.
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream stat(task.path() / "stat");
    std::string text;
    // A thread can vanish between the listing and this read; it then counts as ended.
    if (!std::getline(stat, text)) {
      continue;
    }
    // The command name stands in parentheses and may itself hold spaces or ")", so the state is
    // looked for after the last one: "7 (a) b) Z 1" is a zombie.
    const std::size_t close = text.rfind(')');
    if (close != std::string::npos && text.compare(close, 4, ") Z ") != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

TemporaryDirectory::TemporaryDirectory() {
  // mkdtemp replaces the XXXXXX in place, so it needs a writable string, which afterwards holds
  // the real path.
  std::string pattern =
      (std::filesystem::temp_directory_path() / "record-manager-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// The variable belongs to the whole process, so objects that overlap must end in reverse order for
// the right value to come back. An empty earlier value is told apart from an unset one by
// hadPrevious_.
RecordManagerDirectory::RecordManagerDirectory() {
  if (const char* previous = std::getenv("RECORD_MANAGER_DIR")) {
    previous_ = previous;
    hadPrevious_ = true;
  }
  ::setenv("RECORD_MANAGER_DIR", directory_.path().c_str(), 1);
}

RecordManagerDirectory::~RecordManagerDirectory() {
  if (hadPrevious_) {
    ::setenv("RECORD_MANAGER_DIR", previous_.c_str(), 1);
  } else {
    ::unsetenv("RECORD_MANAGER_DIR");
  }
}

std::string RecordManagerDirectory::SocketPath() const {
  return path() + "/" + std::string(kSocketName);
}

TestDaemon::TestDaemon(std::chrono::milliseconds idleUnload,
                       std::chrono::milliseconds partialFrameLimit)
    : TestDaemon(MakeLinkingEngine(MakeSqliteEngine(), MakePostgresEngine({}, kResidentCopies)),
                 idleUnload, partialFrameLimit) {}

TestDaemon::TestDaemon(std::unique_ptr<StorageEngine> engine, std::chrono::milliseconds idleUnload,
                       std::chrono::milliseconds partialFrameLimit)
    : engine_(std::move(engine)),
      server_(std::make_unique<Server>(directory_.path(), *engine_, idleUnload, partialFrameLimit)),
      finished_(std::make_shared<std::atomic<bool>>(false)) {
  // Listening happens before the thread starts, so a failure is thrown to the test, with no
  // running thread left to join.
  if (const Outcome listening = server_->Listen(); !listening.ok()) {
    throw std::runtime_error("test daemon: " + listening.detail);
  }
  // The thread uses the server by plain pointer, which holds because the destructor joins before
  // the members go. The flag is set only once Run has returned.
  thread_ = std::thread([server = server_.get(), finished = finished_] {
    server->Run();
    *finished = true;
  });
}

TestDaemon::~TestDaemon() {
  // Shutdown must come first, as join waits for as long as Run goes on.
  server_->Shutdown();
  thread_.join();
}

bool TestDaemon::Unloaded() const {
  return *finished_;
}

bool TestDaemon::WaitUntilUnloaded() const {
  return WaitFor([this] { return Unloaded(); });
}

// Returns -1 when the call itself did not get through, else the status in the block. The length
// that comes back replaces dataLength and is what the next call sends.
Status Caller::Call(std::int16_t operation, std::span<std::uint8_t> key) {
  ParameterBlock block{.dataBuffer = record,
                       .dataLength = dataLength,
                       .positionBlock = position,
                       .operation = operation,
                       .keyBuffer = key};
  if (!session.Call(block, processId)) {
    return -1;
  }
  dataLength = block.dataLength;
  return block.status;
}

Status Caller::Open(const std::string& name) {
  if (!session.Connected() && !session.Connect()) {
    return -1;
  }
  // The name travels in the key buffer, ended by a zero byte; dataLength is set anew because an
  // earlier call may have changed it.
  std::vector<std::uint8_t> nameKey(name.begin(), name.end());
  nameKey.push_back(0);
  dataLength = kRecordLength;
  return Call(kOperationOpen, nameKey);
}

Status Caller::Find(std::string_view key) {
  std::memcpy(searchKey.data(), key.data(), std::min(key.size(), searchKey.size()));
  return Call(kOperationGetLessThanOrEqual, searchKey);
}

Status Caller::Close() {
  return Call(kOperationClose, searchKey);
}

// Means something only after a call that filled the record, such as a successful Find.
std::string Caller::Found() const {
  return std::string(record.begin(), record.begin() + kKeyLength);
}

// Asks the kernel who serves the socket; 0 when nobody answers or the daemon runs as another user.
pid_t DaemonPid(const std::string& directory) {
  int fd = -1;
  if (ConnectToSocket(directory + "/" + std::string(kSocketName), fd) !=
      ConnectResult::kConnected) {
    return 0;
  }
  uid_t uid = 0;
  pid_t pid = 0;
  const bool known = PeerCredentials(fd, uid, pid);
  CloseFd(fd);
  return known && uid == ::getuid() ? pid : 0;
}

bool WaitUntilEnded(pid_t pid) {
  return WaitFor([&] { return ProcessEnded(pid); });
}

// Looks once, without waiting. Unlike in ProcessEnded, an unreadable thread or a missing process
// makes the answer false.
bool AllThreadsStopped(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  bool any = false;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream in(task.path() / "stat");
    std::string text;
    std::getline(in, text);
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos || text.compare(close, 4, ") T ") != 0) {
      return false;
    }
    any = true;
  }
  return any && !error;
}

void KillProgramDaemon(const std::string& directory) {
  // The pid has to be learned before the signal, since it comes from the live socket.
  const pid_t pid = DaemonPid(directory);
  // A daemon served by the test process itself (a fake) is not a program's.
  if (pid <= 0 || pid == ::getpid()) {
    return;
  }
  ::kill(pid, SIGTERM);
  const std::string socket = directory + "/" + std::string(kSocketName);
  // Waits for the socket file to go as well as the process, so that neither is in the way of a
  // next daemon here; a timeout is passed over.
  WaitFor([&] {
    struct stat info {};
    return ProcessEnded(pid) && ::lstat(socket.c_str(), &info) != 0;
  });
}

ProgramDaemon::ProgramDaemon(const std::string& btrieve) {
  const int status = std::system(btrieve.c_str());
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    pid_ = DaemonPid(directory_.path());
  }
}

ProgramDaemon::~ProgramDaemon() {
  // Goes by the directory, not pid_, so a daemon is stopped even when the command that started it
  // failed.
  KillProgramDaemon(directory_.path());
}

std::string ScatteredSymbol(std::size_t i) {
  // The modulus is 26 to the 6th and shares no factor with the multiplier, so different i below it
  // give different symbols. The digits in base 26 become letters, last one first: 0 gives 12345,
  // "AAASGV"; 1 gives 60616, "AADLRK".
  std::uint64_t value = (i * 48271u + 12345u) % 308915776u;
  std::string symbol(6, 'A');
  for (int position = 5; position >= 0; --position) {
    symbol[static_cast<std::size_t>(position)] = static_cast<char>('A' + value % 26);
    value /= 26;
  }
  return symbol;
}

Record MakeRecord(std::string_view key, char fill) {
  Record record{};
  record.fill(static_cast<std::uint8_t>(fill));
  // The key is padded with blanks, or cut, to kKeyLength; the bytes after it keep `fill`.
  for (std::size_t i = 0; i < kKeyLength; ++i) {
    record[i] = i < key.size() ? static_cast<std::uint8_t>(key[i]) : ' ';
  }
  return record;
}

std::vector<Record> ScanAll(StorageFile& file, Status& status) {
  std::vector<Record> records;
  status = file.Scan([&](const Record& record) {
    records.push_back(record);
    return true;
  });
  return records;
}

// The pointers lead into the caller's vector, which must outlive them and not grow meanwhile.
std::vector<const Record*> PointersTo(const std::vector<Record>& records) {
  std::vector<const Record*> pointers;
  pointers.reserve(records.size());
  for (const Record& record : records) {
    pointers.push_back(&record);
  }
  return pointers;
}

void MakeForecastFile(const std::string& path, const std::vector<Record>& records) {
  auto engine = MakeSqliteEngine();
  if (engine->Create(path) != kStatusSuccess) {
    throw std::runtime_error("cannot create " + path);
  }
  // In key order, as Butil -load inserts, which is much faster than any other order.
  std::vector<const Record*> sorted = PointersTo(records);
  std::sort(sorted.begin(), sorted.end(), [](const Record* a, const Record* b) { return *a < *b; });
  // Declared after the engine, so the file is closed before its engine goes.
  std::unique_ptr<StorageFile> file;
  std::size_t failed = 0;
  if (engine->Open(path, OpenMode::kMaintenance, file).status != kStatusSuccess ||
      !file->InsertAll(sorted, failed, {}).ok()) {
    throw std::runtime_error("cannot fill " + path);
  }
}

void MakeEarlierBuildFile(const std::string& path, const std::vector<Record>& records,
                          const std::vector<Record>& inLog, int pageSize) {
  sqlite3* db = nullptr;
  // A state of its own, as those builds drew one at random.
  std::uint32_t state = std::random_device()() & 0x3fffffff;
  // The message is copied before the close, since it belongs to the connection.
  const auto run = [&](const std::string& sql) {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      const std::string failure = "cannot make " + path + ": " + sqlite3_errmsg(db);
      sqlite3_close(db);
      throw std::runtime_error(failure);
    }
  };
  // Each commit as those builds made it: the header stamped with a new state.
  const auto commit = [&](const std::vector<Record>& added) {
    std::string sql = "BEGIN;";
    for (const Record& record : added) {
      sql += InsertRecordSql(record);
    }
    // The stamp is in the same transaction as the records, so both land or neither. The state
    // starts below 2^30, which keeps it positive in the signed 32-bit user_version.
    run(sql + "PRAGMA user_version = " + std::to_string(++state) + "; COMMIT;");
  };
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // The page size has to be set first: it cannot change once the database is in WAL mode.
  if (pageSize != 0) {
    run("PRAGMA page_size = " + std::to_string(pageSize));
  }
  run("PRAGMA journal_mode = WAL; BEGIN;" + sqlite::format::Schema(kFormatVersion) + "COMMIT;");
  commit(records);
  // Moves everything into the main file and empties the log, so that later commits are all the log
  // holds.
  run("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!inLog.empty()) {
    // A load committed the state the file had first, then its records, and was killed before it
    // gave its log back: the log is the file's own.
    run("PRAGMA wal_autocheckpoint = 0; PRAGMA user_version = " + std::to_string(state));
    commit(inLog);
    // Closing the last connection would otherwise checkpoint and delete the log.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  }
  sqlite3_close(db);
}

// Gives two statements, one for each table, both ended by a semicolon so that records can be
// strung together. Bytes are written as hex literals (0x4f as "4f"), so no value needs quoting.
std::string InsertRecordSql(const Record& record) {
  const auto blob = [](std::span<const std::uint8_t> bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text = "x'";
    for (const std::uint8_t byte : bytes) {
      text += kHex[byte >> 4];
      text += kHex[byte & 0xf];
    }
    return text + "'";
  };
  const std::string key = blob(std::span(record).first(kKeyLength));
  // The row's columns in the order of format.h: the key, the record, its checksum.
  return "INSERT INTO " + std::string(sqlite::format::kRecordsTable) + " VALUES(" + key + ", " +
         blob(record) + ", " + std::to_string(RecordChecksum(record)) + "); INSERT INTO " +
         std::string(sqlite::format::kKeysTable) + " VALUES(" + key + ");";
}

}  // namespace recordmanager::testing
