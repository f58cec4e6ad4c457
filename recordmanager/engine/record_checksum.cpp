/*
 * Chains two zlib CRC-32 calls, the key's result seeding the whole record's, so nothing is
 * concatenated first.
 */
#include "recordmanager/engine/record_checksum.h"

#include <zlib.h>

namespace recordmanager {

std::int64_t RecordChecksum(std::span<const std::uint8_t, kRecordLength> record) {
  const uLong crc = crc32_z(crc32_z(0, record.data(), kKeyLength), record.data(), kRecordLength);
  return static_cast<std::int64_t>(crc);
}

}  // namespace recordmanager
