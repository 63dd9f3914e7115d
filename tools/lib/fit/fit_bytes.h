// Reading the fixed layouts of this room out of outside bytes.
#pragma once
#include <cstdint>
#include <cstring>
#include <span>

namespace fit {

// The T at At in Bytes, when all of it is there.
template <typename T>
bool LoadAt(std::span<const uint8_t> Bytes, uint64_t At, T& Out) {
  if (At > Bytes.size() || Bytes.size() - At < sizeof(T)) return false;
  std::memcpy(&Out, Bytes.data() + At, sizeof(T));
  return true;
}

}  // namespace fit
