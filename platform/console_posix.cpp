// console_posix.cpp - the terminal on POSIX systems: one key at a time, and the texts shown
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/cleanup_posix.h"
#include "platform/platform.h"

namespace vorl {
namespace {

// The terminal stays open for the whole run, as a console handle would.
int terminal = -2;  // -2: not opened yet; -1: there is none
struct termios saved_mode;

// Codes that a key sent beyond the one read_key returned, handed out by the next calls.
unsigned char pending[16];
int pending_count = 0;
int pending_next = 0;

// True once the terminal is open; false when the process has none.
bool open_terminal() {
  if (terminal == -2) {
    terminal = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal >= 0 && tcgetattr(terminal, &saved_mode) != 0) {
      close(terminal);
      terminal = -1;
    }
  }
  return terminal >= 0;
}

bool bytes_follow(int milliseconds) {
  struct pollfd request = {terminal, POLLIN, 0};
  return poll(&request, 1, milliseconds) > 0;
}

struct KeySequence {
  const char* bytes;  // what the terminal sends after Escape
  unsigned char lead;
  unsigned char code;  // the Windows scan code
};

const KeySequence key_sequences[] = {
    {"[A", 224, 72},    {"[B", 224, 80},  {"[C", 224, 77},  {"[D", 224, 75},  {"OA", 224, 72},
    {"OB", 224, 80},    {"OC", 224, 77},  {"OD", 224, 75},  {"[H", 224, 71},  {"OH", 224, 71},
    {"[1~", 224, 71},   {"[7~", 224, 71}, {"[F", 224, 79},  {"OF", 224, 79},  {"[4~", 224, 79},
    {"[8~", 224, 79},   {"[2~", 224, 82}, {"[3~", 224, 83}, {"[5~", 224, 73}, {"[6~", 224, 81},
    {"OP", 0, 59},      {"OQ", 0, 60},    {"OR", 0, 61},    {"OS", 0, 62},    {"[11~", 0, 59},
    {"[12~", 0, 60},    {"[13~", 0, 61},  {"[14~", 0, 62},  {"[15~", 0, 63},  {"[17~", 0, 64},
    {"[18~", 0, 65},    {"[19~", 0, 66},  {"[20~", 0, 67},  {"[21~", 0, 68},  {"[23~", 224, 133},
    {"[24~", 224, 134},
};

// Reads the rest of a key whose first byte was `first` and returns the code to give now,
// leaving any further codes in `pending`.
int finish_key(unsigned char first) {
  unsigned char rest[sizeof pending];
  int count = 0;
  if (first == 27) {
    // A lone Escape sends nothing more; a cursor or function key sends its sequence at once.
    if (!bytes_follow(40)) return 27;
    const ssize_t got = read(terminal, rest, sizeof rest);
    count = got > 0 ? static_cast<int>(got) : 0;
    for (const KeySequence& key : key_sequences) {
      const std::size_t length = std::strlen(key.bytes);
      if (static_cast<std::size_t>(count) == length && std::memcmp(rest, key.bytes, length) == 0) {
        pending[0] = key.code;
        pending_count = 1;
        pending_next = 0;
        return key.lead;
      }
    }
  } else if (first >= 0xC0) {
    // The further bytes of a UTF-8 character.
    const int expected = first >= 0xF0 ? 3 : first >= 0xE0 ? 2 : 1;
    while (count < expected && bytes_follow(40) && read(terminal, rest + count, 1) == 1) ++count;
  }
  std::memcpy(pending, rest, static_cast<std::size_t>(count));
  pending_count = count;
  pending_next = 0;
  return first;
}

}  // namespace

void write_text(std::FILE* stream, const char* text, std::size_t size) {
  std::fwrite(text, 1, size, stream);
  std::fflush(stream);
}

int read_key() {
  if (pending_next < pending_count) return pending[pending_next++];
  if (!open_terminal()) return -1;

  tcgetattr(terminal, &saved_mode);
  struct termios raw = saved_mode;
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR | ISTRIP);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  int key = -1;
  cleanup::key_wait_began(terminal, saved_mode, raw);
  if (tcsetattr(terminal, TCSANOW, &raw) == 0) {
    unsigned char first;
    ssize_t got;
    do got = read(terminal, &first, 1);
    while (got < 0 && errno == EINTR);
    if (got == 1) key = finish_key(first);
  }
  tcsetattr(terminal, TCSANOW, &saved_mode);
  cleanup::key_wait_ended();
  return key;
}

void discard_typed_keys() {
  if (open_terminal()) tcflush(terminal, TCIFLUSH);
}

bool is_terminal(std::FILE* stream) { return isatty(fileno(stream)) != 0; }

}  // namespace vorl
