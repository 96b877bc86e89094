// The subcommands of qvtool and their table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvtool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Options a subcommand may accept.
enum Option : unsigned {
  kOptJson = 1u << 0,
  kOptPinStdin = 1u << 1,
  kOptOutput = 1u << 2,
  kOptKind = 1u << 3,
  kOptAdmin = 1u << 4,
  kOptOwn = 1u << 5,  // other options are passed on in args for the command to read
  // Not an option: the command changes the card or hands the library a PIN for it, so the
  // reader driver is bound to the card in the reader when it starts (a card put in while it
  // waits for the reader gets nothing of it).
  kBindsCard = 1u << 6,
};

struct Invocation {
  bool json = false;
  bool pinStdin = false;
  bool admin = false;
  std::optional<std::string> output;
  std::uint32_t kind = 0;
  std::vector<std::string> args;
};

struct Command {
  const char* name;      // "info", "file put", ...
  const char* synopsis;  // arguments after the name
  const char* summary;   // one line for the overview
  const char* details;   // the rest of the subcommand's --help
  unsigned options;
  std::size_t minArgs;
  std::size_t maxArgs;
  int (*run)(const Invocation&);
};

const std::vector<Command>& Commands();

// The key subcommands (key_commands.cpp).
std::vector<Command> KeyCommands();
// encrypt and decrypt (cipher_commands.cpp).
int RunEncrypt(const Invocation& inv);
int RunDecrypt(const Invocation& inv);
extern const char* const kEncryptDetails;
extern const char* const kDecryptDetails;

// Reports a failure the library returned (its name and sentence) on stderr: kExitFailure.
int Failed(const char* what, std::int32_t code);
// A usage mistake found by a command itself: the message on stderr, kExitUsage.
int Usage(const char* message);
inline int Usage(const std::string& message) {
  return Usage(message.c_str());
}

// The command groups kept in their own files.
std::vector<Command> CertCommands();
// keypair --software (softkey_commands.cpp), reached through the keypair command.
int RunSoftwareKeypair(const Invocation& inv);

}  // namespace qvtool
