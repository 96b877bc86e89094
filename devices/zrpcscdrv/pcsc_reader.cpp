#include "pcsc_reader.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

#include "pcsc_api.h"
#include "util.h"

namespace zrpcscdrv {

struct PcscCard::Handles {
  SCARDCONTEXT context = 0;
  bool has_context = false;
  SCARDHANDLE card = 0;
  bool connected = false;
  bool in_transaction = false;
  DWORD protocol = 0;
  // A reader that was opened: its card is reset as its transaction ends.
  bool used = false;
  // Not reset when the card failed: a reset sent to a card that is gone puts pcscd's idea of
  // the reader out of step with a card inserted in its place (and a card another application
  // reset has nothing of this reader's left).
  bool failed = false;

  Handles() = default;
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
  ~Handles() { Release(); }

  void Release() {
    // The reset is the transaction's last act, so it lands inside this reader's own session and
    // never inside another application's, and the disconnect waits for nobody.
    DWORD disposition = used && !failed ? SCARD_RESET_CARD : SCARD_LEAVE_CARD;
    if (in_transaction) {
      const LONG rv = SCardEndTransaction(card, disposition);
      in_transaction = false;
      if (rv == SCARD_S_SUCCESS || rv == SCARD_W_RESET_CARD || rv == SCARD_W_REMOVED_CARD ||
          rv == SCARD_E_NO_SMARTCARD) {
        disposition = SCARD_LEAVE_CARD;  // reset, or nothing of this reader is left on it
      }
    }
    if (connected) {
      SCardDisconnect(card, disposition);
      connected = false;
    }
    if (has_context) {
      SCardReleaseContext(context);
      has_context = false;
    }
  }
};

namespace {

using Handles = PcscCard::Handles;

std::string Quoted(const std::string& reader) {
  return "'" + Printable(reader) + "'";
}

std::string Seconds(std::chrono::milliseconds timeout) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(timeout.count()) / 1000.0);
  return text;
}

// Runs fn(result) on the worker within the time limit. The call owns everything it uses (fn
// by value, the result by shared pointer), so a call that outlives the wait harms nothing.
// PC/SC calls of this process that outlived their wait and have not returned yet. A card such
// a call holds (its reader's transaction) is held by this process, not another application.
std::atomic<int> g_unfinished{0};

struct CallState {
  std::mutex mutex;
  bool done = false;
  bool abandoned = false;
};

template <typename Result, typename Fn>
bool RunBounded(DeadlineWorker& worker, std::chrono::milliseconds timeout, Fn fn, Result* out) {
  auto result = std::make_shared<Result>();
  auto state = std::make_shared<CallState>();
  const auto call = [result, state, fn = std::move(fn)]() mutable {
    fn(*result);
    const std::lock_guard<std::mutex> g(state->mutex);
    state->done = true;
    if (state->abandoned) --g_unfinished;
  };
  if (!worker.Run(call, timeout)) {
    const std::lock_guard<std::mutex> g(state->mutex);
    if (!state->done) {
      state->abandoned = true;
      ++g_unfinished;
    }
    return false;
  }
  *out = std::move(*result);
  return true;
}

bool EstablishContext(Handles& h, std::string* error) {
  const LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &h.context);
  if (rv == SCARD_S_SUCCESS) {
    h.has_context = true;
    return true;
  }
  if (rv == SCARD_E_NO_SERVICE || rv == SCARD_E_SERVICE_STOPPED) {
    *error = "PC/SC: the smart card service is not running (no pcscd; " + PcscResultName(rv) + ")";
  } else {
    *error = "PC/SC: cannot reach the smart card service (" + PcscResultName(rv) + ")";
  }
  return false;
}

// The reader names, in the order the service lists them.
bool ListReaderNames(SCARDCONTEXT context, std::vector<std::string>* names, std::string* error) {
  LONG rv = SCARD_S_SUCCESS;
  std::vector<char> buffer;
  for (int attempt = 0; attempt < 3; ++attempt) {
    DWORD length = 0;
    rv = pcsc::ListReaders(context, nullptr, &length);
    if (rv == SCARD_S_SUCCESS && length > 0) {
      buffer.assign(length, '\0');
      rv = pcsc::ListReaders(context, buffer.data(), &length);
      buffer.resize(rv == SCARD_S_SUCCESS ? length : 0);
    }
    if (rv != SCARD_E_INSUFFICIENT_BUFFER) {
      break;  // a reader attached between the two calls is the only reason to try again
    }
  }
  if (rv == SCARD_E_NO_READERS_AVAILABLE) {
    *error = "PC/SC: no reader is attached";
    return false;
  }
  if (rv != SCARD_S_SUCCESS) {
    *error = "PC/SC: listing the readers failed (" + PcscResultName(rv) + ")";
    return false;
  }
  names->clear();
  std::size_t start = 0;
  for (std::size_t i = 0; i < buffer.size(); ++i) {
    if (buffer[i] == '\0') {
      if (i > start) {
        names->emplace_back(buffer.data() + start, i - start);
      }
      start = i + 1;
    }
  }
  if (names->empty()) {
    *error = "PC/SC: no reader is attached";
    return false;
  }
  return true;
}

std::string NameList(const std::vector<std::string>& names) {
  std::string list;
  for (const auto& n : names) {
    list += (list.empty() ? "" : ", ") + Quoted(n);
  }
  return list;
}

// The reader the choice names, with a card that answers; its state in *chosen when given.
bool Choose(SCARDCONTEXT context, const PcscChoice& choice, std::string* reader, std::string* error,
            PcscReaderState* chosen = nullptr) {
  std::vector<std::string> names;
  if (!ListReaderNames(context, &names, error)) {
    return false;
  }
  std::vector<pcsc::ReaderState> states(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    states[i] = {};
    states[i].szReader = names[i].c_str();
    states[i].dwCurrentState = SCARD_STATE_UNAWARE;
  }
  const LONG rv =
      pcsc::GetStatusChange(context, 0, states.data(), static_cast<DWORD>(states.size()));
  if (rv != SCARD_S_SUCCESS && rv != SCARD_E_TIMEOUT) {
    *error = "PC/SC: reading the readers' state failed (" + PcscResultName(rv) + ")";
    return false;
  }
  const auto has_card = [](const pcsc::ReaderState& s) {
    return (s.dwEventState & SCARD_STATE_PRESENT) != 0 && (s.dwEventState & SCARD_STATE_MUTE) == 0;
  };
  const auto pick = [&](std::size_t i) {
    *reader = names[i];
    if (chosen != nullptr) {
      const pcsc::ReaderState& state = states[i];
      chosen->reader = names[i];
      chosen->events = static_cast<std::uint32_t>(state.dwEventState >> 16) & 0xFFFFu;
      const std::size_t length = std::min<std::size_t>(state.cbAtr, sizeof state.rgbAtr);
      chosen->atr.assign(state.rgbAtr, state.rgbAtr + length);
    }
    return true;
  };

  if (choice.name_part.empty()) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (has_card(states[i])) return pick(i);
    }
    *error = "PC/SC: no reader holds a card (readers: " + NameList(names) + ")";
    return false;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i].find(choice.name_part) == std::string::npos) {
      continue;
    }
    const DWORD state = states[i].dwEventState;
    if ((state & SCARD_STATE_PRESENT) == 0) {
      *error = "PC/SC: reader " + Quoted(names[i]) + " has no card";
      return false;
    }
    if ((state & SCARD_STATE_MUTE) != 0) {
      *error = "PC/SC: the card in reader " + Quoted(names[i]) + " does not answer";
      return false;
    }
    return pick(i);
  }
  *error = "PC/SC: no reader's name contains " + Quoted(choice.name_part) +
           " (readers: " + NameList(names) + ")";
  return false;
}

std::string ConnectFailure(const std::string& reader, LONG rv) {
  const std::string where = "PC/SC: reader " + Quoted(reader);
  if (rv == SCARD_E_NO_SMARTCARD || rv == SCARD_W_REMOVED_CARD) {
    return where + " has no card (" + PcscResultName(rv) + ")";
  }
  if (rv == SCARD_W_UNRESPONSIVE_CARD || rv == SCARD_W_UNPOWERED_CARD) {
    return where + ": the card does not answer (" + PcscResultName(rv) + ")";
  }
  if (rv == SCARD_E_SHARING_VIOLATION) {
    return where + ": the card is held by another application (" + PcscResultName(rv) + ")";
  }
  return where + ": connecting to the card failed (" + PcscResultName(rv) + ")";
}

// held_here: whether calls of this process were left unfinished before the wait began.
std::string Busy(const std::string& reader, std::chrono::milliseconds timeout, bool held_here) {
  const std::string where = "PC/SC: reader " + Quoted(reader);
  if (held_here) {
    return where + ": the card stayed held for " + Seconds(timeout) +
           " by a command of this program that got no answer";
  }
  return where + ": the card stayed in use by another application for " + Seconds(timeout);
}

std::string ExchangeFailure(const std::string& reader, LONG rv) {
  const std::string where = "PC/SC: reader " + Quoted(reader);
  if (rv == SCARD_W_REMOVED_CARD || rv == SCARD_E_NO_SMARTCARD) {
    return where + ": the card was removed (" + PcscResultName(rv) + ")";
  }
  if (rv == SCARD_W_RESET_CARD || rv == SCARD_E_SHARING_VIOLATION) {
    // Only an application that resets the card outside a transaction of its own gets in here.
    return where + ": another application reset or took the card (" + PcscResultName(rv) + ")";
  }
  if (rv == SCARD_E_NO_SERVICE || rv == SCARD_E_SERVICE_STOPPED) {
    return where + ": the smart card service stopped (" + PcscResultName(rv) + ")";
  }
  return where + ": the card did not answer (" + PcscResultName(rv) + ")";
}

using Clock = std::chrono::steady_clock;

// Another application's session: its transaction, or an exclusive connection.
bool HeldElsewhere(LONG rv) {
  return rv == SCARD_E_SHARING_VIOLATION;
}

// Connects (unless connected) and begins this reader's transaction, as PC/SC applications share
// a card: while another application holds it the attempt is made again until the deadline, and
// a reset by another application (which this handle reports until it acknowledges it) is
// acknowledged by reconnecting without a reset. SCARD_S_SUCCESS, SCARD_E_TIMEOUT when the
// card stayed held, or the failure.
LONG BeginSession(Handles& h, const std::string& reader, Clock::time_point deadline) {
  constexpr std::chrono::milliseconds kPause(20);
  for (;;) {
    LONG rv;
    if (!h.connected) {
      rv = pcsc::Connect(h.context, reader.c_str(), SCARD_SHARE_SHARED,
                         SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h.card, &h.protocol);
      h.connected = rv == SCARD_S_SUCCESS;
    } else {
      rv = SCardBeginTransaction(h.card);
      if (rv == SCARD_S_SUCCESS) {
        h.in_transaction = true;
        return rv;
      }
      if (rv == SCARD_W_RESET_CARD) {
        rv = SCardReconnect(h.card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                            SCARD_LEAVE_CARD, &h.protocol);
      }
    }
    if (rv == SCARD_S_SUCCESS) {
      continue;
    }
    if (!HeldElsewhere(rv)) {
      return rv;
    }
    if (Clock::now() + kPause >= deadline) {
      return SCARD_E_TIMEOUT;
    }
    std::this_thread::sleep_for(kPause);
  }
}

}  // namespace

std::string PcscResultName(long code) {
  struct Name {
    LONG code;
    const char* name;
  };
  static const Name kNames[] = {
      {SCARD_E_CANCELLED, "SCARD_E_CANCELLED"},
      {SCARD_E_INVALID_HANDLE, "SCARD_E_INVALID_HANDLE"},
      {SCARD_E_INVALID_PARAMETER, "SCARD_E_INVALID_PARAMETER"},
      {SCARD_E_NO_MEMORY, "SCARD_E_NO_MEMORY"},
      {SCARD_E_INSUFFICIENT_BUFFER, "SCARD_E_INSUFFICIENT_BUFFER"},
      {SCARD_E_UNKNOWN_READER, "SCARD_E_UNKNOWN_READER"},
      {SCARD_E_TIMEOUT, "SCARD_E_TIMEOUT"},
      {SCARD_E_SHARING_VIOLATION, "SCARD_E_SHARING_VIOLATION"},
      {SCARD_E_NO_SMARTCARD, "SCARD_E_NO_SMARTCARD"},
      {SCARD_E_PROTO_MISMATCH, "SCARD_E_PROTO_MISMATCH"},
      {SCARD_E_NOT_TRANSACTED, "SCARD_E_NOT_TRANSACTED"},
      {SCARD_E_READER_UNAVAILABLE, "SCARD_E_READER_UNAVAILABLE"},
      {SCARD_E_NO_SERVICE, "SCARD_E_NO_SERVICE"},
      {SCARD_E_SERVICE_STOPPED, "SCARD_E_SERVICE_STOPPED"},
      {SCARD_E_NO_READERS_AVAILABLE, "SCARD_E_NO_READERS_AVAILABLE"},
      {SCARD_F_COMM_ERROR, "SCARD_F_COMM_ERROR"},
      {SCARD_F_INTERNAL_ERROR, "SCARD_F_INTERNAL_ERROR"},
      {SCARD_W_UNRESPONSIVE_CARD, "SCARD_W_UNRESPONSIVE_CARD"},
      {SCARD_W_UNPOWERED_CARD, "SCARD_W_UNPOWERED_CARD"},
      {SCARD_W_RESET_CARD, "SCARD_W_RESET_CARD"},
      {SCARD_W_REMOVED_CARD, "SCARD_W_REMOVED_CARD"},
  };
  for (const Name& n : kNames) {
    if (n.code == static_cast<LONG>(code)) {
      return n.name;
    }
  }
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(code) & 0xFFFFFFFFul);
  return text;
}

std::unique_ptr<PcscCard> PcscCard::Open(const PcscChoice& choice,
                                         std::chrono::milliseconds timeout, std::string* error) {
  std::unique_ptr<PcscCard> card(new PcscCard);
  card->handles_ = std::make_shared<Handles>();
  card->worker_ = std::make_unique<DeadlineWorker>();
  card->timeout_ = timeout;

  struct Opened {
    bool ok = false;
    std::string reader;
    std::string error;
  };
  Opened opened;
  const auto choose = [h = card->handles_, choice](Opened& r) {
    r.ok = EstablishContext(*h, &r.error) && Choose(h->context, choice, &r.reader, &r.error);
  };
  if (!RunBounded(*card->worker_, timeout, choose, &opened)) {
    *error = "PC/SC: the smart card service did not answer within " + Seconds(timeout);
    return nullptr;
  }
  if (!opened.ok) {
    *error = opened.error;
    return nullptr;
  }
  card->reader_ = opened.reader;

  // Another application's session may hold the card: it is waited for within the time limit
  // (the retries stop a little before it, so the answer is this one's own).
  const bool held_here = g_unfinished.load() > 0;
  LONG began = SCARD_F_INTERNAL_ERROR;
  const auto begin = [h = card->handles_, reader = opened.reader, timeout](LONG& rv) {
    rv = BeginSession(*h, reader, Clock::now() + timeout * 3 / 4);
  };
  if (!RunBounded(*card->worker_, timeout, begin, &began) || began == SCARD_E_TIMEOUT) {
    *error = Busy(card->reader_, timeout, held_here);
    return nullptr;
  }
  if (began != SCARD_S_SUCCESS) {
    *error = ConnectFailure(card->reader_, began);
    return nullptr;
  }
  // The worker is idle: nothing else touches the handles until the next call is queued.
  card->handles_->used = true;
  return card;
}

PcscCard::~PcscCard() {
  if (worker_ == nullptr) {
    return;
  }
  // The handles go on the worker, after any call still running there.
  worker_->Post([h = std::move(handles_)]() mutable { h.reset(); });
  worker_.reset();
}

bool PcscCard::t0() const {
  return handles_->protocol != SCARD_PROTOCOL_T1;
}

bool PcscCard::Reset(std::vector<std::uint8_t>* atr, std::string* error) {
  struct Result {
    LONG rv = SCARD_F_INTERNAL_ERROR;
    std::vector<std::uint8_t> atr;
  };
  Result result;
  const auto reset = [h = handles_, reader = reader_, timeout = timeout_](Result& r) {
    // The card is reset inside this reader's transaction, so no other application's command
    // comes between the reset and this reader's next one; other applications' handles report
    // the reset once (SCARD_W_RESET_CARD) and go on after acknowledging it, as this reader's do.
    r.rv = SCardReconnect(h->card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                          SCARD_RESET_CARD, &h->protocol);
    if (r.rv != SCARD_S_SUCCESS) {
      h->failed = true;
      return;
    }
#if defined(_WIN32)
    // WinSCard ends the transaction with the reconnect (pcsc-lite keeps it): it is begun again.
    h->in_transaction = false;
    r.rv = BeginSession(*h, reader, Clock::now() + timeout * 3 / 4);
    if (r.rv != SCARD_S_SUCCESS) {
      h->failed = true;
      return;
    }
#else
    (void)reader;
    (void)timeout;
#endif
    std::uint8_t buffer[64] = {};
    DWORD length = sizeof buffer;
    DWORD state = 0;
    DWORD protocol = 0;
    r.rv = pcsc::Status(h->card, &state, &protocol, buffer, &length);
    if (r.rv == SCARD_S_SUCCESS) {
      r.atr.assign(buffer, buffer + (length < sizeof buffer ? length : sizeof buffer));
    }
  };
  if (!RunBounded(*worker_, timeout_, reset, &result)) {
    *error =
        "PC/SC: reader " + Quoted(reader_) + ": no answer to the reset within " + Seconds(timeout_);
    return false;
  }
  if (result.rv != SCARD_S_SUCCESS) {
    *error = ConnectFailure(reader_, result.rv);
    return false;
  }
  *atr = std::move(result.atr);
  return true;
}

bool PcscCard::Exchange(std::span<const std::uint8_t> command, std::vector<std::uint8_t>* response,
                        std::string* error) {
  struct Result {
    LONG rv = SCARD_F_INTERNAL_ERROR;
    std::vector<std::uint8_t> data;
    Result() = default;
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    Result(Result&&) = default;
    Result& operator=(Result&&) = default;
    ~Result() { Wipe(data); }
  };
  Result result;
  // The call keeps its own copy of the command, wiped when the call is done with it.
  auto sent = std::make_shared<std::vector<std::uint8_t>>(command.begin(), command.end());
  const auto exchange = [h = handles_, sent](Result& r) {
    r.data.assign(65538, 0);
    DWORD length = static_cast<DWORD>(r.data.size());
    const SCARD_IO_REQUEST* pci = h->protocol == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
    r.rv = SCardTransmit(h->card, pci, sent->data(), static_cast<DWORD>(sent->size()), nullptr,
                         r.data.data(), &length);
    Wipe(*sent);
    r.data.resize(r.rv == SCARD_S_SUCCESS && length <= r.data.size() ? length : 0);
    // vpcd reports a virtual card that went away mid-command as an empty answer. A card reset
    // or taken by another application has lost this session's state: the session fails too,
    // rather than go on with answers (security status not satisfied) that are not the card's.
    h->failed = h->failed || r.rv != SCARD_S_SUCCESS || r.data.size() < 2;
  };
  const bool finished = RunBounded(*worker_, timeout_, exchange, &result);
  if (!finished) {
    *error = "PC/SC: reader " + Quoted(reader_) + ": the card did not answer within " +
             Seconds(timeout_);
    return false;
  }
  if (result.rv != SCARD_S_SUCCESS) {
    *error = ExchangeFailure(reader_, result.rv);
    return false;
  }
  *response = std::move(result.data);
  return true;
}

bool ChoosePcscReader(const PcscChoice& choice, std::chrono::milliseconds timeout,
                      std::string* reader, std::string* error) {
  struct Chosen {
    bool ok = false;
    std::string reader;
    std::string error;
  };
  Chosen chosen;
  DeadlineWorker worker;
  const auto choose = [choice](Chosen& r) {
    Handles h;
    r.ok = EstablishContext(h, &r.error) && Choose(h.context, choice, &r.reader, &r.error);
  };
  if (!RunBounded(worker, timeout, choose, &chosen)) {
    *error = "PC/SC: the smart card service did not answer within " + Seconds(timeout);
    return false;
  }
  if (!chosen.ok) {
    *error = chosen.error;
    return false;
  }
  *reader = chosen.reader;
  return true;
}

bool ReadPcscReaderState(const PcscChoice& choice, std::chrono::milliseconds timeout,
                         PcscReaderState* state, std::string* error) {
  struct Read {
    bool ok = false;
    PcscReaderState state;
    std::string error;
  };
  Read read;
  DeadlineWorker worker;
  const auto look = [choice](Read& r) {
    Handles h;
    std::string reader;
    r.ok = EstablishContext(h, &r.error) && Choose(h.context, choice, &reader, &r.error, &r.state);
  };
  if (!RunBounded(worker, timeout, look, &read)) {
    *error = "PC/SC: the smart card service did not answer within " + Seconds(timeout);
    return false;
  }
  if (!read.ok) {
    *error = read.error;
    return false;
  }
  *state = std::move(read.state);
  return true;
}

}  // namespace zrpcscdrv
