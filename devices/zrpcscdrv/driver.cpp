#include "driver.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <csignal>

#include <unistd.h>
#endif

#include "backend.h"
#include "settings.h"
#include "trace.h"
#include "util.h"

namespace zrpcscdrv {
namespace {

// A process that dies between two commands, for tearing tests: nothing runs after this.
[[noreturn]] void KillThisProcess() {
#if defined(_WIN32)
  TerminateProcess(GetCurrentProcess(), 137);
#else
  ::kill(::getpid(), SIGKILL);
#endif
  std::abort();
}

}  // namespace

namespace {

// The serial reader's reset command: it resets the card and answers the answer to reset.
constexpr std::uint8_t kSerialReset[] = {0x00, 0x12, 0x00, 0x00, 0x00};
constexpr std::size_t kMaxLength = kMaxAnswerData;

struct Reader {
  int handle = 0;
  bool serial = false;
  std::string port;
  unsigned char nad = 0;
  std::unique_ptr<Backend> backend;
  FaultRules faults;
  Trace trace;
  std::optional<std::vector<std::uint8_t>> bound;  // the card this reader was opened for
};

struct State {
  std::mutex mutex;
  std::unique_ptr<Reader> reader;
  int last_handle = 0;
  // Commands sent since load, counted for the N=SW fault rules; restarts whenever the rules
  // text differs from the one seen at the previous open.
  std::uint64_t commands = 0;
  std::string faults_text;
};

// The card a client beside the library bound the driver to (ICC_bind_card). Apart from the
// reader's mutex, which an open holds while it waits for another program's session.
struct Binding {
  std::mutex mutex;
  std::optional<std::vector<std::uint8_t>> identity;
};

Binding& Bound() {
  static Binding* const binding = new Binding;
  return *binding;
}

std::optional<std::vector<std::uint8_t>> BoundIdentity() {
  Binding& b = Bound();
  std::lock_guard lock(b.mutex);
  return b.identity;
}

// Never destroyed: a reader still open when the process exits must not be torn down after
// libcrypto's own exit handlers have run. The card has every change on disk already, and the
// operating system releases the image lock with the process.
State& Global() {
  static State* const state = new State;
  return *state;
}

Reader* OpenReader(State& s, int handle) {
  if (handle <= 0 || s.reader == nullptr || s.reader->handle != handle) {
    return nullptr;
  }
  return s.reader.get();
}

void CloseReader(State& s) {
  if (s.reader == nullptr) {
    return;
  }
  s.reader->trace.Comment("close");
  s.reader.reset();  // releases the card (and the image lock)
}

int NextHandle(State& s) {
  s.last_handle = s.last_handle == INT_MAX ? 1 : s.last_handle + 1;
  return s.last_handle;
}

// The answer to reset as the reader reports it, with the fault rules applied.
bool ResetWithFaults(Reader& r, std::vector<std::uint8_t>* atr) {
  if (!r.backend->Reset(atr)) {
    return false;
  }
  if (r.bound.has_value() && !r.backend->Holds(*r.bound)) {
    // Another card answered (its image replaced under the open reader): as if none had.
    r.trace.Comment("reset: another card than the one the reader was opened for");
    atr->clear();
    return false;
  }
  if (r.faults.atr.has_value()) {
    *atr = *r.faults.atr;
  }
  return atr->size() <= kMaxLength;
}

}  // namespace

int Open(const char* port) {
  State& s = Global();
  std::lock_guard lock(s.mutex);
  CloseReader(s);
  if (port == nullptr) {
    return 0;
  }

  Settings settings;
  std::string error;
  if (!ReadSettings(&settings, &error)) {
    Complain(error);
    return 0;
  }
  if (settings.faults_text != s.faults_text) {
    s.faults_text = settings.faults_text;
    s.commands = 0;
  }

  std::optional<std::vector<std::uint8_t>> bound = BoundIdentity();
  settings.bound = bound.has_value();
  std::unique_ptr<Backend> backend = OpenBackend(settings, port, &error);
  if (backend == nullptr) {
    if (!error.empty()) {
      Complain(error);
    }
    return 0;
  }
  if (bound.has_value() && !backend->Holds(*bound)) {
    Complain("the card in the reader is not the one its caller looked at: the reader stays closed");
    return 0;
  }

  auto reader = std::make_unique<Reader>();
  if (!reader->trace.Start(settings.trace_path, settings.trace_secrets, &error)) {
    Complain(error);
    return 0;
  }
  reader->port = port;
  reader->serial = reader->port.starts_with("COM");
  reader->backend = std::move(backend);
  reader->faults = std::move(settings.faults);
  reader->bound = std::move(bound);
  reader->handle = NextHandle(s);
  reader->trace.Comment("open " + reader->port);
  s.reader = std::move(reader);
  return s.last_handle;
}

int Close(int handle) {
  State& s = Global();
  std::lock_guard lock(s.mutex);
  if (OpenReader(s, handle) == nullptr) {
    return kNoReader;
  }
  CloseReader(s);
  return 0;
}

int ResetCard(int handle, unsigned char* length, unsigned char* buffer) {
  if (length != nullptr) {
    *length = 0;
  }
  if (length == nullptr || buffer == nullptr) {
    return kBadArguments;
  }
  State& s = Global();
  std::lock_guard lock(s.mutex);
  Reader* r = OpenReader(s, handle);
  if (r == nullptr || r->serial) {
    return kNoReader;
  }

  std::vector<std::uint8_t> atr;
  if (!ResetWithFaults(*r, &atr)) {
    r->trace.Comment("reset: no answer");
    return kNoReader;
  }
  r->trace.Reset(atr);
  std::copy(atr.begin(), atr.end(), buffer);
  *length = static_cast<unsigned char>(atr.size());
  return kSwOk;
}

int SetNodeAddress(int handle, unsigned char nad) {
  State& s = Global();
  std::lock_guard lock(s.mutex);
  Reader* r = OpenReader(s, handle);
  if (r == nullptr || !r->serial) {
    return kNoReader;
  }
  r->nad = nad;
  static constexpr char kDigits[] = "0123456789ABCDEF";
  r->trace.Comment(std::string("nad ") + kDigits[nad >> 4] + kDigits[nad & 0x0F]);
  return 0;
}

int Exchange(int handle, unsigned char command_length, const unsigned char* command,
             unsigned char* response_length, unsigned char* response) {
  if (response_length != nullptr) {
    *response_length = 0;
  }
  if (response_length == nullptr || response == nullptr || command == nullptr ||
      command_length == 0) {
    return kBadArguments;
  }
  State& s = Global();
  std::lock_guard lock(s.mutex);
  Reader* r = OpenReader(s, handle);
  if (r == nullptr) {
    return kNoReader;
  }

  const std::span<const std::uint8_t> apdu(command, command_length);
  const std::uint64_t ordinal = ++s.commands;
  r->trace.Command(apdu);

  if (r->faults.Kills(ordinal)) {
    r->trace.Comment("kill");
    KillThisProcess();
  }
  if (const auto fault = r->faults.Match(ordinal, apdu)) {
    r->trace.Comment("fault");
    r->trace.Response(apdu, {}, *fault);
    return *fault;
  }

  if (r->serial && std::ranges::equal(apdu, kSerialReset)) {
    std::vector<std::uint8_t> atr;
    if (!ResetWithFaults(*r, &atr)) {
      r->trace.Comment("reset: no answer");
      return kNoReader;
    }
    r->trace.Response(apdu, atr, kSwOk);
    r->trace.CardReset();
    std::copy(atr.begin(), atr.end(), response);
    *response_length = static_cast<unsigned char>(atr.size());
    return kSwOk;
  }

  CardAnswer answer = r->backend->Transmit(apdu);
  if (answer.data.size() > kMaxLength) {
    // The length byte cannot report it; better no answer than a cut one.
    r->trace.Comment("response of " + std::to_string(answer.data.size()) + " bytes refused");
    Wipe(answer.data);
    return kNoReader;
  }
  r->trace.Response(apdu, answer.data, answer.sw);
  std::copy(answer.data.begin(), answer.data.end(), response);
  *response_length = static_cast<unsigned char>(answer.data.size());
  Wipe(answer.data);
  return answer.sw;
}

int BindCard(const unsigned char* identity, unsigned char length) {
  if (identity == nullptr && length != 0) {
    return kBadArguments;
  }
  Binding& b = Bound();
  std::lock_guard lock(b.mutex);
  if (length == 0) {
    b.identity.reset();
  } else {
    b.identity.emplace(identity, identity + length);
  }
  return kSwOk;
}

}  // namespace zrpcscdrv
