// The checksum every engine keeps beside each record and checks at every read: zlib's CRC-32 of
// the record's key (its first 12 bytes, as the key column holds them) followed by the whole
// record. Part of each engine's stored format.
#pragma once

#include <cstdint>
#include <span>

#include "recordmanager/contract/contract.h"

namespace recordmanager {

std::int64_t RecordChecksum(std::span<const std::uint8_t, kRecordLength> record);

}  // namespace recordmanager
