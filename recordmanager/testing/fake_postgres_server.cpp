/*
 * Plays a PostgreSQL server for tests: it speaks the server's side of the wire protocol on a
 * loopback port or a Unix socket, without any database behind it. The constructor binds the socket
 * and starts Accept, which gives each connection a thread running Serve. For each statement it is
 * to answer, Serve asks the test's script first and falls back to Default; ForecastSet builds a
 * script that answers the engine's own queries from records in memory. The threads share the
 * statement list under mutex_, and the wake_ pipe: the destructor writes one byte that nobody
 * reads, so each wait in every thread ends.
 */
#include "recordmanager/testing/fake_postgres_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "recordmanager/engine/postgresql/server_format.h"
#include "recordmanager/engine/record_checksum.h"
#include "recordmanager/engine/storage_engine.h"

namespace recordmanager::testing {

namespace wire {

// High byte first, as the protocol sends integers, whatever the host's own order: 0x1234 becomes
// the bytes 0x12, 0x34.
std::string Int16(std::uint16_t value) {
  return {static_cast<char>(value >> 8), static_cast<char>(value & 0xff)};
}

std::string Int32(std::uint32_t value) {
  return Int16(static_cast<std::uint16_t>(value >> 16)) +
         Int16(static_cast<std::uint16_t>(value & 0xffff));
}

// The length counts its own four bytes and the body but not the type byte, so an empty body is
// announced as 4 and the one-byte body "I" as 5, six bytes on the wire.
std::string Message(char type, std::string_view body) {
  std::string message(1, type);
  message.append(Int32(static_cast<std::uint32_t>(body.size() + 4)));
  message.append(body);
  return message;
}

// Names the columns c0, c1 and so on and gives them all the same type. After each name come table
// 0, column 0, the type, size -1 (varying), modifier -1 and format 1, so clients read the fields
// as binary.
std::string RowDescription(std::size_t columns, std::uint32_t type) {
  std::string body = Int16(static_cast<std::uint16_t>(columns));
  for (std::size_t i = 0; i < columns; ++i) {
    body.append("c").append(std::to_string(i)).push_back('\0');
    body += Int32(0) + Int16(0) + Int32(type) + Int16(0xffff) + Int32(0xffffffff) + Int16(1);
  }
  return Message('T', body);
}

// A field's length comes from its string, so an empty string is sent as a value of length 0; a
// NULL, which would need length -1, cannot be expressed here.
std::string DataRow(const std::vector<std::string>& fields) {
  std::string body = Int16(static_cast<std::uint16_t>(fields.size()));
  for (const std::string& field : fields) {
    body += Int32(static_cast<std::uint32_t>(field.size())) + field;
  }
  return Message('D', body);
}

std::string CommandComplete(std::string_view tag) {
  return Message('C', std::string(tag) + std::string(1, '\0'));
}

std::string NoData() {
  return Message('n', "");
}

// Each field is a one-byte code and a zero-ended text, and a lone zero byte ends the list. The
// texts must therefore hold no zero byte themselves.
std::string ErrorResponse(std::string_view sqlstate, std::string_view message) {
  std::string body;
  for (const auto& [field, text] :
       {std::pair<char, std::string_view>{'S', "ERROR"}, {'C', sqlstate}, {'M', message}}) {
    body.push_back(field);
    body.append(text);
    body.push_back('\0');
  }
  body.push_back('\0');
  return Message('E', body);
}

namespace {
// The two COPY responses differ in their type byte alone: an overall format byte, the column
// count, then format 1 (binary) for each column.
std::string CopyResponse(char type, std::size_t columns) {
  std::string body(1, '\1');  // binary
  body += Int16(static_cast<std::uint16_t>(columns));
  for (std::size_t i = 0; i < columns; ++i) {
    body += Int16(1);
  }
  return Message(type, body);
}
}  // namespace

std::string CopyInResponse(std::size_t columns) {
  return CopyResponse('G', columns);
}

std::string CopyOutResponse(std::size_t columns) {
  return CopyResponse('H', columns);
}

}  // namespace wire

namespace {

// The caller makes sure that four bytes follow `at`. The cast to unsigned char matters: a byte
// such as 0xff would otherwise be sign-extended and overwrite the higher bytes already gathered.
std::uint32_t ReadInt32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

std::uint16_t ReadInt16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) |
                                    static_cast<unsigned char>(bytes[at + 1]));
}

// A zero-ended string at `at`, `at` moved past it.
std::string ReadString(std::string_view bytes, std::size_t& at) {
  // Without a closing zero, substr cuts the oversized count down to what is left, so the text is
  // the rest of the bytes and `at` ends at their size.
  const std::size_t end = bytes.find('\0', at);
  std::string text(bytes.substr(at, end - at));
  at = end == std::string_view::npos ? bytes.size() : end + 1;
  return text;
}

// Gives the low `bytes` bytes of the value, highest first, and drops the rest: BigEndian(1, 4) is
// 00 00 00 01. It serves the binary integer fields of the rows.
std::string BigEndian(std::uint64_t value, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) {
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  }
  return out;
}

// Waits until `socket` is ready for `events` or `wake` is written; false for the latter.
bool WaitFor(int socket, short events, int wake) {
  for (;;) {
    pollfd descriptors[] = {{.fd = socket, .events = events, .revents = 0},
                            {.fd = wake, .events = POLLIN, .revents = 0}};
    const int ready = ::poll(descriptors, 2, -1);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    // The wake pipe wins even when the socket is ready too. An error or hang-up on the socket also
    // counts as ready, and the recv or send that follows then reports it.
    return ready > 0 && descriptors[1].revents == 0;
  }
}

// Loops because recv may hand over fewer bytes than asked for. A size of 0 succeeds at once
// without waiting, which a message with no body relies on; end of stream, an error or the wake
// byte gives false.
bool ReadExactly(int socket, std::size_t size, std::string& out, int wake) {
  out.resize(size);
  std::size_t done = 0;
  while (done < size) {
    if (!WaitFor(socket, POLLIN, wake)) {
      return false;
    }
    const ssize_t got = ::recv(socket, out.data() + done, size - done, 0);
    if (got <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// The word ends at the first space, or with the text if there is none: "update t set" gives
// "UPDATE".
std::string FirstWord(const std::string& sql) {
  std::string word = sql.substr(0, sql.find(' '));
  std::transform(word.begin(), word.end(), word.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return word;
}

}  // namespace

FakePostgresServer::FakePostgresServer(Script script, Listen listen) : script_(std::move(script)) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  if (listen == Listen::kTcp) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, which asks the kernel for a free one; getsockname
    // then reads back the port it chose, so servers running side by side do not collide.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("cannot bind a port of 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
  } else {
    std::string pattern = "/tmp/fakepg-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place. The directory is new for each server,
    // so the fixed socket name below cannot clash.
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    directory_ = pattern;
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The name libpq looks for when the host is a directory: the port is part of the file name, so
    // 5432 here must match ConnectionString.
    const std::string path = directory_ + "/.s.PGSQL.5432";
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      throw std::runtime_error("cannot bind " + path);
    }
  }
  if (::listen(listener_, 16) != 0) {
    throw std::runtime_error("listen failed");
  }
  // Started last, because Accept uses the listener and the wake pipe at once.
  acceptor_ = std::thread([this] { Accept(); });
}

// The order matters. The acceptor is joined first, so threads_ and sockets_ can no longer grow and
// are read here without the lock; the connection threads are joined next, and only then are
// descriptors closed, so no thread can be left using one.
FakePostgresServer::~FakePostgresServer() {
  stopping_ = true;
  [[maybe_unused]] const ssize_t woken = ::write(wake_[1], "x", 1);
  if (acceptor_.joinable()) {
    acceptor_.join();
  }
  for (std::thread& thread : threads_) {
    thread.join();
  }
  // Serve does not close its socket when it returns, so a client sees no hang-up from this side
  // before this point.
  for (const int socket : sockets_) {
    ::close(socket);
  }
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  if (!directory_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
}

std::string FakePostgresServer::ConnectionString() const {
  if (port_ != 0) {
    return "host=127.0.0.1 port=" + std::to_string(port_) +
           " user=fake dbname=fake sslmode=disable";
  }
  return "host=" + directory_ + " port=5432 user=fake dbname=fake";
}

// Returns a copy taken under the lock, since connection threads may be appending. Statements of
// several connections stand in the order they were recorded.
std::vector<std::string> FakePostgresServer::Statements() const {
  std::lock_guard lock(mutex_);
  return statements_;
}

void FakePostgresServer::Accept() {
  while (WaitFor(listener_, POLLIN, wake_[0])) {
    const int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket < 0) {
      continue;
    }
    std::lock_guard lock(mutex_);
    sockets_.push_back(socket);
    threads_.emplace_back([this, socket] { Serve(socket); });
  }
}

// Sends in as many pieces as the socket takes. MSG_NOSIGNAL turns a client that has gone away into
// a false result instead of a SIGPIPE that would end the test process.
bool FakePostgresServer::Send(int socket, std::string_view bytes) {
  while (!bytes.empty()) {
    if (!WaitFor(socket, POLLOUT, wake_[0])) {
      return false;
    }
    const ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

void FakePostgresServer::Serve(int socket) {
  // Start-up: refuse encryption, take the start-up packet, let the client in.
  std::string bytes;
  // Start-up packets have no type byte, only a length that counts itself and then a code, hence
  // the minimum of 8. After "N" the client goes on over the same connection with another packet,
  // so the loop reads again.
  for (;;) {
    if (!ReadExactly(socket, 4, bytes, wake_[0])) {
      return;
    }
    const std::uint32_t length = ReadInt32(bytes, 0);
    if (length < 8 || length > 10000 || !ReadExactly(socket, length - 4, bytes, wake_[0])) {
      return;
    }
    const std::uint32_t code = ReadInt32(bytes, 0);
    if (code == 80877103 || code == 80877104) {  // SSLRequest, GSSENCRequest
      if (!Send(socket, "N")) {
        return;
      }
      continue;
    }
    break;
  }
  // Authentication succeeds without a password. The settings, the key data and the closing
  // ReadyForQuery go out in one piece, and the client may send statements once it has them.
  std::string hello = wire::Message('R', wire::Int32(0));
  for (const auto& [name, value] : {std::pair<const char*, const char*>{"server_version", "15.0"},
                                    {"client_encoding", "UTF8"},
                                    {"standard_conforming_strings", "on"},
                                    {"integer_datetimes", "on"},
                                    {"in_hot_standby", "off"},
                                    {"default_transaction_read_only", "off"}}) {
    hello +=
        wire::Message('S', std::string(name) + std::string(1, '\0') + value + std::string(1, '\0'));
  }
  hello += wire::Message('K', wire::Int32(4242) + wire::Int32(1));
  hello += wire::Message('Z', "I");
  if (!Send(socket, hello)) {
    return;
  }
  std::vector<std::pair<std::string, std::string>> prepared;  // name, text
  FakeStatement bound;
  bool skipping = false;  // after an error, until Sync
  bool copying = false;
  FakeAnswer copy;
  std::uint64_t copied = 0;
  // The state letter ReadyForQuery reports: 'I' outside a transaction, 'T' inside one, 'E' inside
  // one that has failed.
  char transaction = 'I';
  for (;;) {
    std::string head;
    if (!ReadExactly(socket, 5, head, wake_[0])) {
      return;
    }
    const char type = head[0];
    const std::uint32_t length = ReadInt32(head, 1);
    std::string body;
    if (length < 4 || !ReadExactly(socket, length - 4, body, wake_[0])) {
      return;
    }
    std::string reply;
    std::size_t at = 0;
    switch (type) {
      case 'P': {
        std::string name = ReadString(body, at);
        std::string text = ReadString(body, at);
        prepared.emplace_back(std::move(name), std::move(text));
        reply = skipping ? "" : wire::Message('1', "");
        break;
      }
      case 'B': {
        ReadString(body, at);  // the portal
        const std::string name = ReadString(body, at);
        bound = {};
        // Runs to the end without stopping at a match, so the latest text prepared under a name
        // wins; the unnamed statement is reused this way. An unknown name leaves the text empty.
        for (const auto& [known, text] : prepared) {
          if (known == name) {
            bound.sql = text;
          }
        }
        // The parameters' formats, then the parameters: a count, each one's length (or -1)
        // and bytes.
        const std::uint16_t formats = ReadInt16(body, at);
        // Steps over the format codes without looking at them: two formats move `at` by 6 bytes.
        // The script gets the parameters as the raw bytes sent.
        at += 2 + 2 * static_cast<std::size_t>(formats);
        const std::uint16_t values = ReadInt16(body, at);
        at += 2;
        for (std::uint16_t i = 0; i < values; ++i) {
          const std::uint32_t size = ReadInt32(body, at);
          at += 4;
          // A NULL has no bytes after its length. It is kept as an empty entry, so that the later
          // parameters keep their index.
          if (size == 0xffffffff) {
            bound.parameters.emplace_back();
            continue;
          }
          bound.parameters.push_back(body.substr(at, size));
          at += size;
        }
        reply = skipping ? "" : wire::Message('2', "");
        break;
      }
      case 'D':
      case 'H':
        break;  // a portal's description goes with its rows, at Execute
      case 'E':
      case 'Q': {
        if (skipping) {
          break;
        }
        FakeStatement statement = bound;
        if (type == 'Q') {
          statement = {.sql = ReadString(body, at), .parameters = {}};
        }
        {
          // Recorded before it is answered, so a test that has the answer also finds the
          // statement. The lock is released before the script runs: a script may call
          // Statements(), but connections can call it at the same time, so its own state needs its
          // own guard.
          std::lock_guard lock(mutex_);
          statements_.push_back(statement.sql);
        }
        FakeAnswer answer;
        const std::string word = FirstWord(statement.sql);
        // As in PostgreSQL, a failed transaction refuses everything until it is ended; the script
        // is not asked about the refused statements.
        if (transaction == 'E' && word != "ROLLBACK" && word != "COMMIT") {
          answer.answer = wire::ErrorResponse(
              "25P02",
              "current transaction is aborted, commands ignored until end of transaction "
              "block");
        } else if (!script_ || !script_(statement, answer)) {
          answer = Default(statement);
        }
        // Leaves the client waiting with the connection open until the server object is destroyed.
        if (answer.silent) {
          pollfd end{.fd = wake_[0], .events = POLLIN, .revents = 0};
          while (::poll(&end, 1, -1) < 0 && errno == EINTR) {
          }
          return;
        }
        if (answer.delay.count() > 0) {
          pollfd wake{.fd = wake_[0], .events = POLLIN, .revents = 0};
          // A sleep that the destructor can cut short: 0 means the delay has passed.
          if (::poll(&wake, 1, static_cast<int>(answer.delay.count())) != 0) {
            return;
          }
        }
        if (!Send(socket, answer.answer)) {
          return;
        }
        // Sent in pieces so that a huge answer needs little memory: 150000 bytes go as 65536,
        // 65536 and 18928. These are raw bytes with no header, so the stream stays well-formed
        // only if the answer ends in a message header whose length covers them.
        for (std::uint64_t left = answer.padding; left > 0;) {
          const std::string piece(std::min<std::uint64_t>(left, 65536), 'x');
          if (!Send(socket, piece)) {
            return;
          }
          left -= piece.size();
        }
        // Only the first byte is looked at, so an error counts when the answer opens with it.
        // After a failed Execute the client's messages are skipped until Sync; a failed Query
        // needs no skipping. The state goes from 'T' to 'E' and otherwise stays.
        if (!answer.answer.empty() && answer.answer[0] == 'E') {
          skipping = type == 'E';
          transaction = transaction == 'I' ? 'I' : 'E';
        } else if (word == "BEGIN") {
          transaction = 'T';
        } else if ((word == "COMMIT" || word == "ROLLBACK") &&
                   statement.sql.find(" TO ") == std::string::npos) {
          // A ROLLBACK TO a savepoint does not get here, since it does not end the transaction.
          transaction = 'I';
        }
        copying = answer.copy;
        // Kept past this message, because the reply to the end of the copy is taken from it.
        copy = answer;
        copied = 0;
        // A Query gets its ReadyForQuery together with its answer; after an Execute it waits for
        // the client's Sync.
        if (type == 'Q' && !copying) {
          reply = wire::Message('Z', std::string(1, transaction));
        }
        break;
      }
      case 'S':
        // A client sends Sync right behind the Execute that starts a COPY, before any data.
        // Answering that one would end the exchange too early, so it is ignored and the Sync after
        // the copy is answered.
        if (!copying) {
          skipping = false;
          reply = wire::Message('Z', std::string(1, transaction));
        }
        break;
      case 'd':
        // Counts the data messages, not the rows in them, and drops their content: three messages
        // give "COPY 3" unless the script set its own reply.
        ++copied;
        break;
      case 'c':
        copying = false;
        reply = copy.copied.empty() ? wire::CommandComplete("COPY " + std::to_string(copied))
                                    : copy.copied;
        break;
      case 'f':
        copying = false;
        skipping = true;
        reply = wire::ErrorResponse("57014", "COPY from stdin failed");
        break;
      default:  // Terminate ('X'), or a message this server does not take
        return;
    }
    if (!reply.empty() && !Send(socket, reply)) {
      return;
    }
  }
}

FakeAnswer FakePostgresServer::Default(const FakeStatement& statement) {
  const std::string word = FirstWord(statement.sql);
  FakeAnswer answer;
  // One row with one text column. Serve sends nothing for a Describe, so each answer here has to
  // open with the row description or with NoData in its place.
  if (word == "SELECT") {
    answer.answer =
        wire::RowDescription(1, 25) + wire::DataRow({"x"}) + wire::CommandComplete("SELECT 1");
  } else if (word == "COPY") {
    answer.answer = wire::NoData() + wire::CopyInResponse(4);
    answer.copy = true;
  } else {
    // An UPDATE reports one row changed and a DELETE none; for other statements the first word
    // serves as the tag, as in "BEGIN".
    answer.answer = wire::NoData() + wire::CommandComplete(word == "UPDATE"   ? "UPDATE 1"
                                                           : word == "DELETE" ? "DELETE 0"
                                                                              : word);
  }
  return answer;
}

FakePostgresServer::Script FakePostgresServer::ForecastSet(std::vector<Record> records,
                                                           Script then) {
  // Sorted so that the search below can walk from the greatest record down. The lambda owns the
  // records and only reads them, so several connections can use it at once.
  std::sort(records.begin(), records.end());
  return [records = std::move(records), then = std::move(then)](const FakeStatement& statement,
                                                                FakeAnswer& answer) {
    // `then` comes first, so a test can replace any of the answers below, for instance to make one
    // query fail.
    if (then && then(statement, answer)) {
      return true;
    }
    namespace format = postgresql::format;
    // Matched on the exact text of the engine's own constant, so a reworded query there is still
    // recognised here.
    if (statement.sql == format::kFindSet.sql) {
      answer.answer =
          wire::RowDescription(6, 23) +
          wire::DataRow({BigEndian(1, 4), BigEndian(static_cast<std::uint64_t>(kFormatVersion), 4),
                         BigEndian(kRecordLength, 4), BigEndian(0, 4), BigEndian(kKeyLength, 4),
                         std::string(1, '\0')}) +
          wire::CommandComplete("SELECT 1");
      return true;
    }
    if (statement.sql == format::kLockSet.sql) {
      answer.answer = wire::RowDescription(1, 23) + wire::DataRow({BigEndian(1, 4)}) +
                      wire::CommandComplete("SELECT 1");
      return true;
    }
    if (statement.sql == format::kSearch.sql && statement.parameters.size() == 2) {
      const std::string& key = statement.parameters[1];
      // Walking backwards, the first record whose key is not above the wanted one is the greatest
      // such record: with keys 10, 20 and 30, a search for 25 finds 20, and one for 05 finds
      // nothing. Only the bytes given are compared, so a short key finds the last record that
      // starts with it, if there is one.
      const auto found = std::find_if(records.rbegin(), records.rend(), [&](const Record& r) {
        return std::memcmp(r.data(), key.data(), std::min(key.size(), kKeyLength)) <= 0;
      });
      answer.answer = wire::RowDescription(3);
      // With nothing found the client still gets the row description and "SELECT 0", an empty
      // result and not an error.
      if (found != records.rend()) {
        const std::string record(found->begin(), found->end());
        answer.answer +=
            wire::DataRow({record.substr(0, kKeyLength), record,
                           BigEndian(static_cast<std::uint64_t>(RecordChecksum(*found)), 8)});
      }
      answer.answer += wire::CommandComplete(found != records.rend() ? "SELECT 1" : "SELECT 0");
      return true;
    }
    // Leaves the statement to Default.
    return false;
  };
}

}  // namespace recordmanager::testing
