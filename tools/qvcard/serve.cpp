#include "serve.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "cardos/cardos.h"

namespace qvcard {
namespace {

// vpcd's control messages.
constexpr std::uint8_t kPowerOff = 0x00;
constexpr std::uint8_t kPowerOn = 0x01;
constexpr std::uint8_t kReset = 0x02;
constexpr std::uint8_t kAtrRequest = 0x04;

// How often a blocked wait looks at the stop flag, and the pause between connection attempts.
constexpr int kPollMs = 200;
constexpr int kRetryMs = 250;

std::atomic<bool> g_stop{false};

extern "C" void OnStopSignal(int) {
  g_stop.store(true);
}

void InstallSignalHandlers() {
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocking call returns EINTR and the loop looks
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);
}

void Say(const std::string& line) {
  std::printf("qvcard serve: %s\n", line.c_str());
  std::fflush(stdout);
}

class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_;
};

// Connects to vpcd, trying each address the name resolves to. -1 when none answers.
int Connect(const ServeOptions& o, std::string* why) {
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int rc = getaddrinfo(o.host.c_str(), o.port.c_str(), &hints, &found); rc != 0) {
    *why = gai_strerror(rc);
    return -1;
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
  *why = "no address";
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      *why = std::strerror(errno);
      continue;
    }
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    *why = std::strerror(errno);
    ::close(fd);
  }
  return -1;
}

enum class Io { kOk, kClosed, kStopped };

// Reads exactly size bytes, looking at the stop flag while it waits.
Io ReadAll(int fd, std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    if (g_stop.load()) return Io::kStopped;
    pollfd p = {fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, kPollMs);
    if (ready < 0 && errno != EINTR) return Io::kClosed;
    if (ready <= 0) continue;
    const ssize_t n = ::recv(fd, data + done, size - done, 0);
    if (n == 0) return Io::kClosed;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Io::kClosed;
    }
    done += static_cast<std::size_t>(n);
    // vpcd sends small messages back to back (a reset, then the request for the answer to
    // reset) on a socket without TCP_NODELAY: each waits for the acknowledgement of the one
    // before, which Linux would otherwise delay by some 40 ms when serve has nothing to send.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  }
  return Io::kOk;
}

bool SendFrame(int fd, const std::vector<std::uint8_t>& payload) {
  if (payload.size() > 0xFFFF) return false;
  std::vector<std::uint8_t> frame;
  frame.reserve(payload.size() + 2);
  frame.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
  frame.push_back(static_cast<std::uint8_t>(payload.size() & 0xFF));
  frame.insert(frame.end(), payload.begin(), payload.end());
  std::size_t done = 0;
  bool ok = true;
  while (done < frame.size()) {
    const ssize_t n = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  OPENSSL_cleanse(frame.data(), frame.size());
  return ok;
}

// Answers vpcd on one connection until it closes or a stop signal arrives.
Io ServeConnection(int fd, cardos::Card& card, std::vector<std::uint8_t>& atr) {
  for (;;) {
    std::uint8_t header[2];
    if (const Io io = ReadAll(fd, header, sizeof header); io != Io::kOk) return io;
    const std::size_t size = static_cast<std::size_t>(header[0]) << 8 | header[1];
    std::vector<std::uint8_t> message(size);
    if (const Io io = ReadAll(fd, message.data(), size); io != Io::kOk) {
      OPENSSL_cleanse(message.data(), message.size());
      return io;
    }
    if (size == 1) {
      switch (message[0]) {
        case kPowerOff:  // the card's security state ends with its power
        case kPowerOn:
        case kReset:
          atr = card.Reset();
          break;
        case kAtrRequest:
          if (!SendFrame(fd, atr)) return Io::kClosed;
          break;
        default:
          break;  // a control message of a later vpcd: nothing to answer
      }
      continue;
    }
    if (size < 4) continue;  // not a command; vpcd expects no answer to it
    cardos::Response r = card.Transmit(message);
    OPENSSL_cleanse(message.data(), message.size());
    r.data.push_back(static_cast<std::uint8_t>(r.sw >> 8));
    r.data.push_back(static_cast<std::uint8_t>(r.sw & 0xFF));
    const bool sent = SendFrame(fd, r.data);
    OPENSSL_cleanse(r.data.data(), r.data.size());
    if (!sent) return Io::kClosed;
  }
}

// Waits ms milliseconds, or less when a stop signal arrives.
void Pause(int ms) {
  for (int waited = 0; waited < ms && !g_stop.load(); waited += 50) {
    ::poll(nullptr, 0, 50);
  }
}

}  // namespace

bool ParseVpcdAddress(const std::string& text, ServeOptions* options, std::string* error) {
  std::string host;
  std::string port;
  if (!text.empty() && text[0] == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      *error = "--vpcd: expected [ADDRESS]:PORT";
      return false;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
      *error = "--vpcd: expected HOST:PORT";
      return false;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty()) {
    *error = "--vpcd: no host before the port";
    return false;
  }
  unsigned long value = 0;
  bool digits = !port.empty() && port.size() <= 5;
  for (const char c : port) {
    digits = digits && c >= '0' && c <= '9';
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (!digits || value == 0 || value > 65535) {
    *error = "--vpcd: the port must be a number from 1 to 65535";
    return false;
  }
  options->host = host;
  options->port = std::to_string(value);
  return true;
}

int Serve(const ServeOptions& options) {
  InstallSignalHandlers();
  std::string why;
  const cardos::BlankCardOptions unused;  // the image must exist: nothing is created
  std::unique_ptr<cardos::Card> card = cardos::Card::Open(options.image, false, unused, &why);
  if (card == nullptr) {
    std::fprintf(stderr, "qvcard: %s: %s\n", options.image.c_str(),
                 why.empty() ? "cannot be opened" : why.c_str());
    return 1;
  }
  std::vector<std::uint8_t> atr = card->Reset();
  const std::string where = options.host + ":" + options.port;

  bool said_waiting = false;
  while (!g_stop.load()) {
    Socket socket(Connect(options, &why));
    if (socket.fd() < 0) {
      if (!said_waiting) {
        std::string line = "waiting for vpcd at ";
        line += where;
        line += " (" + why + ")";
        Say(line);
      }
      said_waiting = true;
      Pause(kRetryMs);
      continue;
    }
    said_waiting = false;
    Say("card inserted into vpcd at " + where);
    if (ServeConnection(socket.fd(), *card, atr) == Io::kStopped) break;
    // The card is out of the reader: whatever it was granted ends here.
    atr = card->Reset();
    Say("vpcd closed the connection; connecting again");
  }
  Say("stopped");
  return 0;
}

}  // namespace qvcard
