// A scripted YModem receiver of one file, as a bootloader's: it asks with C once a second,
// takes one file (its data to OUT-FILE, cut to the announced size), acknowledges the next
// block 0 as well and then goes back to its prompt, which echoes what it gets and answers each
// burst with an error line. It logs each burst it got at the prompt as "MS FIRST-BYTE LENGTH"
// (milliseconds since the prompt began, the burst's first byte in hex) to LOG, and ends after
// PROMPT-SECONDS at the prompt or once the sender's cancel has come and passed.
// Usage: prompt_receiver DEVICE OUT-FILE LOG PROMPT-SECONDS
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ymodem/ymodem_frame.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

int line = -1;

// Waits at most ms for one byte; -1 when none came.
int ReadByte(int ms) {
  pollfd ready{line, POLLIN, 0};
  if (::poll(&ready, 1, ms) <= 0) return -1;
  std::uint8_t byte = 0;
  return ::read(line, &byte, 1) == 1 ? byte : -1;
}

void Write(const Bytes& bytes) {
  if (::write(line, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    std::exit(3);
  }
}
void Write(const std::string& text) { Write(Bytes(text.begin(), text.end())); }

// A whole block that begins with lead: its data, or empty when it is damaged or stops short.
Bytes ReadBlock(int lead) {
  const std::int32_t n = pelmora::YModemDataLength(static_cast<std::uint8_t>(lead));
  Bytes block{static_cast<std::uint8_t>(lead)};
  while (static_cast<std::int32_t>(block.size()) < n + pelmora::YMODEM_BLOCK_OVERHEAD) {
    const int byte = ReadByte(1000);
    if (byte < 0) return {};
    block.push_back(static_cast<std::uint8_t>(byte));
  }
  if (!pelmora::CheckYModemFrame(block.data(), n)) return {};
  return block;
}

// Polls with C until a good block 0 has come; its header.
pelmora::CYModemHeader ReceiveHeader(bool poll) {
  for (;;) {
    if (poll) Write(Bytes{pelmora::YMODEM_C});
    const int lead = ReadByte(1000);
    if (lead < 0 || pelmora::YModemDataLength(static_cast<std::uint8_t>(lead)) == 0) continue;
    const Bytes block = ReadBlock(lead);
    if (!block.empty() && block[1] == 0) {
      return pelmora::ParseYModemHeader(block.data(), static_cast<std::int32_t>(block.size()) - 5);
    }
  }
}

// The data blocks up to the EOT, acknowledged; the content cut to size.
Bytes ReceiveData(std::int32_t size) {
  Bytes content;
  std::uint8_t expected = 1;
  for (;;) {
    const int lead = ReadByte(10000);
    if (lead < 0) std::exit(4);
    if (lead == pelmora::YMODEM_EOT) break;
    if (pelmora::YModemDataLength(static_cast<std::uint8_t>(lead)) == 0) continue;
    const Bytes block = ReadBlock(lead);
    if (block.empty()) {
      Write(Bytes{pelmora::YMODEM_NAK});
      continue;
    }
    if (block[1] == expected) {
      content.insert(content.end(), block.begin() + 3, block.end() - 2);
      ++expected;
    }
    Write(Bytes{pelmora::YMODEM_ACK});
  }
  Write(Bytes{pelmora::YMODEM_ACK, pelmora::YMODEM_C});
  if (static_cast<std::int32_t>(content.size()) > size) content.resize(size);
  return content;
}

// The prompt: echoes each burst, answers it with an error line and logs it.
void Prompt(int seconds, std::FILE* log) {
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  bool cancelSeen = false;
  while (Clock::now() < end) {
    const int first = ReadByte(cancelSeen ? 1000 : 100);
    if (first < 0) {
      if (cancelSeen) return;
      continue;
    }
    const auto at = Clock::now();
    Bytes burst{static_cast<std::uint8_t>(first)};
    for (int byte = ReadByte(100); byte >= 0; byte = ReadByte(100)) {
      burst.push_back(static_cast<std::uint8_t>(byte));
    }
    for (std::size_t i = 1; i < burst.size(); ++i) {
      if (burst[i - 1] == pelmora::YMODEM_CAN && burst[i] == pelmora::YMODEM_CAN) cancelSeen = true;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - start).count();
    std::fprintf(log, "%lld %02X %zu\n", static_cast<long long>(ms), first, burst.size());
    std::fflush(log);
    Write(burst);
    Write("\r\nUnknown command 'C' - try 'help'\r\n=> ");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: prompt_receiver DEVICE OUT-FILE LOG PROMPT-SECONDS\n");
    return 2;
  }
  line = ::open(argv[1], O_RDWR | O_NOCTTY);
  if (line < 0) return 2;
  termios settings{};
  ::tcgetattr(line, &settings);
  ::cfmakeraw(&settings);
  ::tcsetattr(line, TCSANOW, &settings);
  std::FILE* log = std::fopen(argv[3], "w");
  if (log == nullptr) return 2;

  const pelmora::CYModemHeader first = ReceiveHeader(true);
  Write(Bytes{pelmora::YMODEM_ACK, pelmora::YMODEM_C});
  const Bytes content = ReceiveData(first.size);
  std::FILE* out = std::fopen(argv[2], "wb");
  if (out == nullptr) return 2;
  std::fwrite(content.data(), 1, content.size(), out);
  std::fclose(out);
  ReceiveHeader(false);  // the second file's header: taken, then back to the prompt
  Write(Bytes{pelmora::YMODEM_ACK});
  Write("\r\n## Total Size = 0x00000bb8 = 3000 Bytes\r\n=> ");
  Prompt(std::atoi(argv[4]), log);
  std::fclose(log);
  ::close(line);
  return 0;
}
