// byte_buffer_bench: CByteBuffer's cost per byte for 1 K ... 1 M bytes, for appending one byte
// at a time, removing one byte at a time from the front, and a receive stream (chunks of 115
// bytes appended, 142-byte frames taken from the front). A flat column means linear cost.
// Prints figures; it is not a pass/fail test.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "serial/byte_buffer.h"

namespace {

using Clock = std::chrono::steady_clock;
using pelmora::CByteBuffer;

volatile std::uint32_t sink = 0;  // keeps the loops from being optimised away

double NanosecondsPerByte(Clock::time_point begin, std::int32_t bytes) {
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - begin).count();
  return ns / bytes;
}

double Append(std::int32_t bytes) {
  const auto begin = Clock::now();
  CByteBuffer buffer;
  for (std::int32_t i = 0; i < bytes; ++i) buffer.Append(i);
  sink = sink + buffer.GetAt(bytes - 1);
  return NanosecondsPerByte(begin, bytes);
}

double RemoveFront(std::int32_t bytes) {
  CByteBuffer buffer;
  for (std::int32_t i = 0; i < bytes; ++i) buffer.Append(i);
  const auto begin = Clock::now();
  while (buffer.GetLength() > 0) {
    sink = sink + buffer.GetAt(0);
    buffer.RemoveFront(1);
  }
  return NanosecondsPerByte(begin, bytes);
}

double Stream(std::int32_t bytes) {
  constexpr std::int32_t CHUNK = 115;  // what 10 ms at 115200 bit/s bring
  constexpr std::int32_t FRAME = 142;
  std::vector<std::uint8_t> chunk(CHUNK, 0x41);
  const auto begin = Clock::now();
  CByteBuffer buffer;
  for (std::int32_t fed = 0; fed < bytes; fed += CHUNK) {
    buffer.AppendBytes(chunk.data(), CHUNK);
    while (buffer.GetLength() >= FRAME) {
      sink = sink + buffer.GetAt(FRAME - 1);
      buffer.RemoveFront(FRAME);
    }
  }
  return NanosecondsPerByte(begin, bytes);
}

}  // namespace

int main() {
  std::printf("%10s %14s %14s %14s\n", "bytes", "append ns/B", "front ns/B", "stream ns/B");
  for (std::int32_t bytes = 1024; bytes <= 1024 * 1024; bytes *= 4) {
    std::printf("%10d %14.2f %14.2f %14.2f\n", bytes, Append(bytes), RemoveFront(bytes),
                Stream(bytes));
  }
  std::printf("%10d %14.2f %14.2f %14.2f\n", 1000000, Append(1000000), RemoveFront(1000000),
              Stream(1000000));
  return 0;
}
