/*
 * Builds the data and helper objects that the whole-query benchmark runs on, and measures the size
 * of one search on the wire. MakeQueryRecords lays out the forecast file's records in memory, and
 * RunDirectory gives the programs a directory to run in and ends their daemon. BareClient then
 * opens that file on the daemon and asks for a symbol's latest key, the same lookup without the
 * viewer.
 */
#include "bench/query_world.h"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

#include "recordmanager/contract/protocol.h"

namespace bench {

namespace rm = recordmanager;

std::vector<rm::Record> MakeQueryRecords(const std::string& sampleDataPath) {
  std::ifstream in(sampleDataPath);
  std::vector<std::string> bodies;
  std::string line;
  while (std::getline(in, line)) {
    // Lines of another length are skipped, so every kept body has exactly the bytes a record holds
    // after its key.
    if (line.size() == rm::kRecordLength) {
      bodies.push_back(line.substr(rm::kKeyLength));
    }
  }
  // The loop below takes a remainder by bodies.size(), which must not be zero.
  if (bodies.empty()) {
    throw std::runtime_error("no records in " + sampleDataPath);
  }
  std::vector<rm::Record> records;
  records.reserve(kRecords);
  for (std::size_t i = 0; i < kSymbols; ++i) {
    const std::string symbol = rm::testing::ScatteredSymbol(i);
    for (std::size_t d = 0; d < kDateCount; ++d) {
      // Bodies are dealt out in turn and reused: with 5 bodies, symbol 1 and date 2 give (1 * 4 +
      // 2) % 5 = 1, the second body.
      const std::string text = symbol + kDates[d] + bodies[(i * kDateCount + d) % bodies.size()];
      rm::Record record{};
      std::memcpy(record.data(), text.data(), record.size());
      records.push_back(record);
    }
  }
  return records;
}

SearchFrameSizes SearchFrames() {
  rm::Record record{};
  rm::Key key{};
  rm::PositionBlock position{};
  const rm::ParameterBlock block{.dataBuffer = record,
                                 .dataLength = rm::kRecordLength,
                                 .positionBlock = position,
                                 .operation = rm::kOperationGetLessThanOrEqual,
                                 .keyBuffer = key};
  std::vector<std::uint8_t> frame;
  rm::EncodeCall(block, key, frame);
  SearchFrameSizes sizes;
  sizes.call = frame.size();
  rm::ReplyView reply;
  reply.data = record;
  reply.key = key;
  rm::EncodeReply(reply, frame);
  sizes.reply = frame.size();
  return sizes;
}

RunDirectory::RunDirectory(const std::string& btrievePath, const std::string& butilPath) {
  if (::symlink(btrievePath.c_str(), files.File("Btrieve").c_str()) != 0 ||
      ::symlink(butilPath.c_str(), files.File("Butil").c_str()) != 0) {
    throw std::runtime_error("cannot link the record manager's programs");
  }
}

// The body runs before the members are destroyed, so the manager directory still exists while its
// daemon is being ended.
RunDirectory::~RunDirectory() {
  rm::testing::KillProgramDaemon(managerDirectory.path());
}

BareClient::BareClient(const std::string& dataFile) {
  if (caller_.Open(dataFile) != rm::kStatusSuccess) {
    throw std::runtime_error("the bare client could not open " + dataFile);
  }
}

BareClient::~BareClient() {
  caller_.Close();
}

std::string BareClient::FindLatest(const std::string& symbol) {
  // 999999 sorts after every date in kDates, so the search lands on the symbol's last record,
  // dated 260116. For a symbol without records it could land on an earlier symbol's key, so the
  // caller has to compare what comes back.
  if (caller_.Find(symbol + "999999") != rm::kStatusSuccess) {
    throw std::runtime_error("GetLE failed for " + symbol);
  }
  return caller_.Found();
}

}  // namespace bench
