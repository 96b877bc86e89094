#include "commands.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "output.h"
#include "pin_input.h"
#include "quorvane.h"
#include "reader_info.h"
#include "result_names.h"
#include "terminal.h"

namespace qvtool {

int Failed(const char* what, std::int32_t code) {
  std::fprintf(stderr, "qvtool: %s failed: %s\n", what, DescribeResult(code).c_str());
  return kExitFailure;
}

int Usage(const char* message) {
  std::fprintf(stderr, "qvtool: %s\n", message);
  return kExitUsage;
}

namespace {

constexpr const char* kStoreName = "quorvane";

// The same failure as a JSON value: {"operation": ..., "code": ..., "name": ..., "message": ...}.
std::string JsonFailure(const char* what, std::int32_t code) {
  return "{\"operation\": " + JsonString(what) + ", \"code\": " + std::to_string(code) +
         ", \"name\": " + JsonString(ResultName(code)) +
         ", \"message\": " + JsonString(ResultSentence(code)) + "}";
}

// A failure of a command that prints JSON: the document {"error": ...} on standard output
// (so that a reader always gets JSON), and the usual line on stderr.
int FailedAs(const Invocation& inv, const char* what, std::int32_t code) {
  if (inv.json) std::fprintf(Out(), "{\"error\": %s}\n", JsonFailure(what, code).c_str());
  return Failed(what, code);
}

// Prints bytes as hex on stdout, or writes them raw to the -o file.
int Emit(const Invocation& inv, const std::uint8_t* data, std::size_t length) {
  if (inv.output) {
    if (!WriteAll(*inv.output, data, length)) return kExitFailure;
    if (*inv.output != "-")
      std::fprintf(Out(), "wrote %zu bytes to %s\n", length, inv.output->c_str());
    return kExitOk;
  }
  std::fprintf(Out(), "%s\n", HexString(data, length).c_str());
  return kExitOk;
}

// The user PIN's state as the card reports it, for people; empty when the card did not say.
std::string PinText(const CardStatus& card) {
  switch (card.pin) {
    case PinState::kBlocked:
      return "blocked (qvtool unlock or set-pin --admin unblocks it)";
    case PinState::kVerified:
      return "verified";
    case PinState::kTriesLeft:
      if (card.pinTriesLeft <= kPinTries) {
        return std::to_string(card.pinTriesLeft) + " of " + std::to_string(kPinTries) +
               " tries left";
      }
      return std::to_string(card.pinTriesLeft) + " tries left";
    default:
      return "";
  }
}

std::string PinJson(const CardStatus& card) {
  if (card.pin == PinState::kUnknown) return "null";
  const std::string left =
      card.pin == PinState::kTriesLeft ? std::to_string(card.pinTriesLeft) : "null";
  return std::string("{\"blocked\": ") + (card.pin == PinState::kBlocked ? "true" : "false") +
         ", \"tries_left\": " + (card.pin == PinState::kBlocked ? "0" : left) +
         ", \"tries\": " + std::to_string(kPinTries) + "}";
}

int RunInfo(const Invocation& inv) {
  const CardStatus card = ProbeReader();
  std::uint8_t name[32] = {};
  std::uint32_t length = sizeof name;
  const std::int32_t r = card.port.empty() ? ERR_NO_READER : QVCA_EnumCerstoreName(name, &length);
  // The name comes from the card: at most the buffer, zero-terminated or not.
  const std::string store =
      r == 0 ? std::string(reinterpret_cast<const char*>(name),
                           strnlen(reinterpret_cast<const char*>(name), sizeof name))
             : "";
  // A card that answers without the key store is not formatted; the library cannot tell that
  // from no card at all.
  const bool blank = r != 0 && card.cardAnswered && !card.storeFound;
  const std::string atr = HexString(card.atr.data(), card.atr.size());
  const char* failed = card.port.empty() ? "opening the reader"
                       : r != 0          ? "reading the key store name"
                                         : nullptr;
  const std::string pin = PinText(card);
  if (inv.json) {
    // A failure is part of the one document: what was found, and the error.
    const std::string error =
        failed != nullptr ? ", \"error\": " + JsonFailure(failed, r) : std::string();
    const char* formatted = !card.cardAnswered ? "null" : card.storeFound ? "true" : "false";
    std::fprintf(Out(),
                 "{\"reader\": %s, \"atr\": %s, \"store\": %s, \"formatted\": %s, "
                 "\"pin\": %s%s}\n",
                 card.port.empty() ? "null" : JsonString(card.port).c_str(),
                 card.cardAnswered ? JsonString(atr).c_str() : "null",
                 r == 0 ? JsonString(store).c_str() : "null", formatted, PinJson(card).c_str(),
                 error.c_str());
  } else {
    std::fprintf(Out(), "reader: %s\n", card.port.empty() ? "none" : card.port.c_str());
    std::fprintf(Out(), "answer to reset: %s\n", card.cardAnswered ? atr.c_str() : "no card");
    if (r == 0) std::fprintf(Out(), "key store: %s\n", DisplayText(store).c_str());
    if (blank) std::fprintf(Out(), "key store: none (the card is not formatted: qvtool format)\n");
    if (!pin.empty()) std::fprintf(Out(), "PIN: %s\n", pin.c_str());
  }
  return failed != nullptr ? Failed(failed, r) : kExitOk;
}

int RunFormat(const Invocation&) {
  const std::int32_t r = QVCA_Format(0, 0);
  if (r != 0) return Failed("format", r);
  std::fprintf(Out(), "card formatted\n");
  return kExitOk;
}

int RunLogin(const Invocation& inv) {
  qv::clients::Pin pin;
  if (const int status = ObtainPin(inv, pin, "no PIN on standard input")) return status;
  const std::int32_t r = QVCA_Login(1, pin.c_str());
  if (r != 0) return Failed("login", r);
  std::fprintf(Out(), "PIN verified\n");
  return kExitOk;
}

int RunLogout(const Invocation&) {
  const std::int32_t r = QVCA_Logout();
  if (r != 0) return Failed("logout", r);
  std::fprintf(Out(), "logged out\n");
  return kExitOk;
}

int RunSetPin(const Invocation& inv) {
  if (inv.admin) {
    // Setting the PIN with the card's unblock key needs no current PIN.
    if (!inv.pinStdin) return Usage("set-pin --admin reads the new PIN with --pin-stdin");
    qv::clients::Pin next;
    if (const int status = ObtainPin(inv, next, "no new PIN on standard input")) return status;
    const std::int32_t r = QVCA_SetPin(1, next.c_str());
    if (r != 0) return Failed("setting the PIN", r);
    std::fprintf(Out(), "PIN set\n");
    return kExitOk;
  }
  qv::clients::Pin current;
  qv::clients::Pin next;
  if (const int status = ObtainPinChange(
          inv, current, next,
          "set-pin --pin-stdin reads two lines: the current PIN, then the new PIN")) {
    return status;
  }
  const ByteBlob cur = PinBlob(current);
  const ByteBlob nxt = PinBlob(next);
  const std::int32_t r = QV_SetPVKEnabelData(kStoreName, &cur, &nxt, PIN_MODE_GIVEN);
  if (r != 0) return Failed("changing the PIN", r);
  std::fprintf(Out(), "PIN changed\n");
  return kExitOk;
}

int RunUnlock(const Invocation&) {
  const std::int32_t r = QVCA_UnLock(0, 0);
  if (r != 0) return Failed("unlock", r);
  std::fprintf(Out(), "PIN unblocked and reset to the default PIN\n");
  return kExitOk;
}

int RunFileList(const Invocation& inv) {
  // The library writes at most 300 bytes of labels; leave room to spare.
  std::uint8_t buffer[512] = {};
  std::uint32_t count = 0;
  const std::int32_t r = QVCA_ReadLabelList(inv.kind, buffer, &count);
  if (r != 0) return FailedAs(inv, "listing the files", r);
  std::vector<std::string> labels;
  std::size_t at = 0;
  for (std::uint32_t i = 0; i < count && at < sizeof buffer; ++i) {
    const char* label = reinterpret_cast<const char*>(buffer + at);
    const std::size_t n = strnlen(label, sizeof buffer - at);
    if (n == 0 && i + 1 < count && at + 1 >= sizeof buffer) break;
    labels.emplace_back(label, n);
    at += n + 1;
  }
  if (inv.json) {
    std::fprintf(Out(), "{\"kind\": %u, \"count\": %u, \"labels\": [", inv.kind, count);
    for (std::size_t i = 0; i < labels.size(); ++i) {
      std::fprintf(Out(), "%s%s", i == 0 ? "" : ", ", JsonString(labels[i]).c_str());
    }
    std::fprintf(Out(), "]}\n");
  } else {
    for (const auto& l : labels) std::fprintf(Out(), "%s\n", DisplayText(l).c_str());
    if (labels.size() < count) {
      std::fprintf(stderr, "qvtool: %u files in all; only %zu labels were returned\n", count,
                   labels.size());
    }
  }
  return kExitOk;
}

int RunFilePut(const Invocation& inv) {
  const auto data = ReadAll(inv.args[1]);
  if (!data) return kExitFailure;
  if (data->size() > 0xFFFFFFFFu) return Usage("file too large");
  const std::int32_t r = QVCA_ImportFile(inv.args[0].c_str(), inv.kind, data->data(),
                                         static_cast<std::uint32_t>(data->size()));
  if (r != 0) return Failed("storing the file", r);
  std::fprintf(Out(), "stored %s (kind %u, %zu bytes)\n", DisplayText(inv.args[0]).c_str(),
               inv.kind, data->size());
  return kExitOk;
}

int RunFileGet(const Invocation& inv) {
  const char* label = inv.args[0].c_str();
  std::uint32_t size = 0;
  std::int32_t r = QVCA_ExportFile(label, inv.kind, nullptr, &size);
  if (r != 0) return Failed("reading the file", r);
  std::vector<std::uint8_t> data(size == 0 ? 1 : size);
  std::uint32_t length = size;
  if (size != 0) {
    r = QVCA_ExportFile(label, inv.kind, data.data(), &length);
    if (r != 0) return Failed("reading the file", r);
  }
  return Emit(inv, data.data(), length);
}

int RunFileRemove(const Invocation& inv) {
  const std::int32_t r = QVCA_DeleteFile(inv.args[0].c_str(), inv.kind);
  if (r != 0) return Failed("deleting the file", r);
  std::fprintf(Out(), "deleted %s (kind %u)\n", DisplayText(inv.args[0]).c_str(), inv.kind);
  return kExitOk;
}

int RunDigest(const Invocation& inv) {
  const std::string& alg = inv.args[0];
  std::uint32_t algId;
  std::size_t size;
  if (alg == "md5") {
    algId = CALG_MD5;
    size = 16;
  } else if (alg == "sha1") {
    algId = CALG_SHA1;
    size = 20;
  } else {
    return Usage("digest takes md5 or sha1");
  }
  const auto data = ReadAll(inv.args.size() > 1 ? inv.args[1] : "-");
  if (!data) return kExitFailure;
  if (data->size() > 0xFFFFFFFFu) return Usage("input too large");
  std::uint8_t out[20] = {};
  std::uint32_t length = sizeof out;
  const std::int32_t r =
      QV_Digest(out, &length, data->data(), static_cast<std::uint32_t>(data->size()), algId);
  if (r != 0) return FailedAs(inv, "digest", r);
  if (inv.json && !inv.output) {
    std::fprintf(Out(), "{\"algorithm\": %s, \"digest\": %s}\n", JsonString(alg).c_str(),
                 JsonString(HexString(out, size)).c_str());
    return kExitOk;
  }
  return Emit(inv, out, size);
}

int RunRandom(const Invocation& inv) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long n = std::strtoull(inv.args[0].c_str(), &end, 10);
  if (inv.args[0].empty() || *end != 0 || errno != 0 || inv.args[0][0] == '-') {
    return Usage("random takes a byte count");
  }
  FILE* out = Out();
  if (inv.output && *inv.output != "-") {
    out = std::fopen(inv.output->c_str(), "wb");
    if (out == nullptr) {
      std::fprintf(stderr, "qvtool: cannot create %s: %s\n", inv.output->c_str(),
                   std::strerror(errno));
      return kExitFailure;
    }
  }
  const bool raw = inv.output.has_value();
  int status = kExitOk;
  std::uint8_t block[16];
  for (unsigned long long done = 0; done < n;) {
    const auto chunk =
        static_cast<std::uint32_t>(n - done < sizeof block ? n - done : sizeof block);
    ByteBlob request{chunk, block};
    const std::int32_t r = QV_GenRandom(&request);
    if (r != 0) {
      status = Failed("random", r);
      break;
    }
    if (raw) {
      if (std::fwrite(block, 1, chunk, out) != chunk) {
        std::fprintf(stderr, "qvtool: cannot write the output\n");
        status = kExitFailure;
        break;
      }
    } else {
      std::fputs(HexString(block, chunk).c_str(), out);
    }
    done += chunk;
  }
  if (!raw) std::fputc('\n', out);
  if (out != Out() && std::fclose(out) != 0) status = kExitFailure;
  return status;
}

}  // namespace

const std::vector<Command>& Commands() {
  static const std::vector<Command> kCommands = {
      {"info", "", "show the reader, the card's answer to reset, the key store and the PIN",
       "Opens the reader as the library does (USB1, then COM1, COM2), shows the card's answer\n"
       "to reset, whether the card holds the key store (a card without one is not formatted)\n"
       "and the user PIN's tries left or that it is blocked, as the card reports them without\n"
       "a PIN being sent; then asks the library for the key store's name.\n",
       kOptJson, 0, 0, RunInfo},
      {"format", "", "format the card into the library's layout (erases everything on it)",
       "Erases the card and builds the key store, key files and an empty file store with the\n"
       "default user PIN.\n",
       kBindsCard, 0, 0, RunFormat},
      {"login", "[--pin-stdin]", "verify the user PIN",
       "Verifies the user PIN: asked for at the terminal, else through pinentry, unless\n"
       "--pin-stdin is given, which reads one line from standard input. The PIN is kept only\n"
       "for this process.\n",
       kOptPinStdin | kBindsCard, 0, 0, RunLogin},
      {"logout", "", "forget the cached PIN", "Forgets the PIN cached in this process.\n", 0, 0, 0,
       RunLogout},
      {"set-pin", "[--pin-stdin] [--admin]", "change the user PIN",
       "Changes the user PIN. By default the current PIN and the new one (twice) are asked for\n"
       "at the terminal, else through pinentry; with --pin-stdin they are read as two lines\n"
       "from standard input (current, then new).\n"
       "With --admin the PIN is set with the card's unblock key: one line, the new PIN.\n"
       "PINs are 6 characters.\n",
       kOptPinStdin | kOptAdmin | kBindsCard, 0, 0, RunSetPin},
      {"unlock", "", "unblock the PIN and reset it to the default PIN",
       "Reloads the user PIN with the unblock key, which also clears a blocked PIN.\n", kBindsCard,
       0, 0, RunUnlock},
      {"file ls", "[--kind K] [--json]", "list the labels of the stored files of one kind",
       "Lists the labels of the files stored with kind K (default 0), one a line, escaped as\n"
       "'qvtool --help' says. With --json: {\"kind\": K, \"count\": N, \"labels\": [...]}.\n",
       kOptKind | kOptJson, 0, 0, RunFileList},
      {"file put", "LABEL [--kind K] FILE", "store FILE on the card under LABEL",
       "Stores the contents of FILE (- for standard input) under LABEL and kind K (default 0),\n"
       "replacing a file of the same label and kind. Labels have at most 31 characters.\n",
       kOptKind | kBindsCard, 2, 2, RunFilePut},
      {"file get", "LABEL [--kind K] [-o FILE]", "read a stored file",
       "Reads the file stored under LABEL and kind K (default 0): hex on standard output, or\n"
       "the raw bytes into FILE with -o.\n",
       kOptKind | kOptOutput, 1, 1, RunFileGet},
      {"file rm", "LABEL [--kind K]", "delete a stored file",
       "Deletes the file stored under LABEL and kind K (default 0).\n", kOptKind | kBindsCard, 1, 1,
       RunFileRemove},
      {"digest", "md5|sha1 [FILE] [-o OUT]", "hash a file (or standard input) in software",
       "Computes the MD5 or SHA-1 digest of FILE, or of standard input when no FILE is given:\n"
       "hex on standard output, or raw bytes into OUT with -o. No card is needed.\n",
       kOptOutput | kOptJson, 1, 2, RunDigest},
      {"random", "N [-o FILE]", "draw N random bytes from the library's generator",
       "Draws N bytes from the library's random generator: hex on standard output, or raw\n"
       "bytes into FILE with -o. No card is needed.\n",
       kOptOutput, 1, 1, RunRandom},
      {"encrypt", "ALG (--key FILE | --new-key FILE) [FILE] [-o OUT]",
       "encrypt with triple-DES, RC4 or the card's SSF33", kEncryptDetails, kOptOutput | kOptOwn, 1,
       8, RunEncrypt},
      {"decrypt", "ALG --key FILE [FILE] [-o OUT]", "decrypt with triple-DES, RC4 or SSF33",
       kDecryptDetails, kOptOutput | kOptOwn, 1, 8, RunDecrypt},
  };
  static const std::vector<Command> kAll = [] {
    std::vector<Command> all = kCommands;
    for (auto group : {CertCommands, KeyCommands}) {
      for (const Command& c : group()) all.push_back(c);
    }
    return all;
  }();
  return kAll;
}

}  // namespace qvtool
