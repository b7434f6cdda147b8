/*
 * Relays bytes between the masters of two pseudo-terminal pairs on one thread, altering listed
 * positions on the way. Start opens both pairs and launches the relay, which polls both masters
 * and passes ready data through Carry until Stop raises a shared flag. The owner's thread changes
 * the flip list and the descriptors only while no relay runs, so they need no lock.
 */
#include "testing/ymodem_flip_line.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace pelmora::testing {

namespace {

constexpr int POLL_MILLISECONDS = 20;
constexpr std::size_t CHUNK = 4096;

// Runs on the owner's thread: one raw pseudo-terminal pair; false when it cannot be opened.
bool OpenPair(int& master, int& slave, std::string& path) {
  char name[256] = {};
  if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) return false;
  termios settings{};
  ::tcgetattr(slave, &settings);
  ::cfmakeraw(&settings);
  ::tcsetattr(slave, TCSANOW, &settings);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  path = name;
  return true;
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

CYModemFlipLine::~CYModemFlipLine() { Stop(); }

bool CYModemFlipLine::Start(const std::vector<CYModemFlip>& wanted) {
  if (relay.joinable()) return false;
  flips = wanted;
  if (!OpenPair(masterA, slaveA, deviceA) || !OpenPair(masterB, slaveB, deviceB)) {
    // Closes whichever pair did open; there is no relay to join yet.
    Stop();
    return false;
  }
  stopping = false;
  relay = std::thread([this] { Relay(); });
  return true;
}

void CYModemFlipLine::Stop() {
  stopping = true;
  // The relay must end before its descriptors are closed; its poll timeouts let it notice the flag
  // without traffic.
  if (relay.joinable()) relay.join();
  CloseFd(masterA);
  CloseFd(masterB);
  CloseFd(slaveA);
  CloseFd(slaveB);
}

void CYModemFlipLine::Relay() {
  while (!stopping.load()) {
    pollfd fds[2] = {{masterA, POLLIN, 0}, {masterB, POLLIN, 0}};
    if (::poll(fds, 2, POLL_MILLISECONDS) <= 0) continue;
    if ((fds[0].revents & POLLIN) != 0 && !Carry(masterA, masterB, true, countAtoB)) return;
    if ((fds[1].revents & POLLIN) != 0 && !Carry(masterB, masterA, false, countBtoA)) return;
    // A hangup (no user on that end just now) is looked at again after a pause.
    if (((fds[0].revents | fds[1].revents) & (POLLHUP | POLLERR)) != 0) {
      ::usleep(POLL_MILLISECONDS * 1000);
    }
  }
}

bool CYModemFlipLine::Carry(int from, int to, bool aToB, std::atomic<std::uint64_t>& count) {
  std::uint8_t chunk[CHUNK];
  const ssize_t got = ::read(from, chunk, sizeof chunk);
  // EIO, as from a master whose slave side is closed, and EAGAIN keep the relay running; other
  // errors end it.
  if (got <= 0) return got == 0 || errno == EAGAIN || errno == EIO || errno == EINTR;
  const std::uint64_t first = count.load();
  for (const CYModemFlip& flip : flips) {
    // Offsets count from the direction's start: with first 4096 and got 10, a flip at 4100 changes
    // chunk[4].
    if (flip.aToB == aToB && flip.offset >= first && flip.offset < first + got) {
      chunk[flip.offset - first] ^= flip.mask;
    }
  }
  // Counted before the write, so bytes lost to a failed write still advance later positions.
  count += static_cast<std::uint64_t>(got);
  ssize_t done = 0;
  while (done < got && !stopping.load()) {
    const ssize_t put = ::write(to, chunk + done, static_cast<std::size_t>(got - done));
    if (put > 0) {
      done += put;
    } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
      return true;  // nobody reads that end: the bytes are lost, as on a cable without a peer
    } else {
      pollfd out = {to, POLLOUT, 0};
      ::poll(&out, 1, POLL_MILLISECONDS);
    }
  }
  return true;
}

}  // namespace pelmora::testing
