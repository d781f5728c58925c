// A caller record seen as its raw bytes, so that a test can fill it with a sentinel and compare every byte of
// it, alignment gaps included, with what an oracle wrote.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

template <typename Record>
using RecordBytes = std::array<uint8_t, sizeof(Record)>;

template <typename Record>
RecordBytes<Record> FilledRecord(uint8_t sentinel) {
  RecordBytes<Record> bytes;
  bytes.fill(sentinel);
  return bytes;
}

// Runs `decode` on a record holding `bytes` and puts what it left back into `bytes`; returns decode's result.
template <typename Record, typename Decode>
auto DecodeOverBytes(RecordBytes<Record>& bytes, Decode decode) {
  Record record;
  std::memcpy(&record, bytes.data(), sizeof record);
  auto result = decode(&record);
  std::memcpy(bytes.data(), &record, sizeof record);
  return result;
}
