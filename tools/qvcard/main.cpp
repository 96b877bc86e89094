// qvcard: creates and describes emulated card images.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "cardos/image.h"
#include "dump.h"
#include "layout.h"
#if defined(QVCARD_HAVE_SERVE)
#include "serve.h"
#endif

namespace {

constexpr int kOk = 0;
constexpr int kFailure = 1;
constexpr int kUsage = 2;

constexpr char kMainHelp[] =
    "usage: qvcard COMMAND [OPTIONS] IMAGE\n"
    "\n"
    "Creates, describes and serves the image files of emulated cards.\n"
    "\n"
    "commands:\n"
    "  create   make a new card image (blank, or in the library's formatted layout)\n"
    "  dump     describe a card image: files, installed keys, PIN tries, file-store records\n"
    "  serve    offer the card to pcscd's vpcd reader driver, as a card in a reader\n"
    "\n"
    "Run 'qvcard COMMAND --help' for a command's options.\n"
    "Exit status: 0 success, 1 failure, 2 bad usage.\n";

constexpr char kCreateHelp[] =
    "usage: qvcard create (--blank | --formatted) [--no-ssf33] [--force] IMAGE\n"
    "\n"
    "  --blank       a card without a file system that accepts the configured transport key\n"
    "  --formatted   a card in the library's layout: configured keys, default PIN, the two\n"
    "                key-pair file sets and an empty file store\n"
    "  --no-ssf33    a card without the SSF33 cipher (a formatted one then has no SSF33 key)\n"
    "  --force       replace an existing image (refused while the image is in use)\n"
    "\n"
    "The image is created with permissions 0600.\n";

constexpr char kDumpHelp[] =
    "usage: qvcard dump IMAGE\n"
    "\n"
    "Prints the card's serial, its file tree with identifiers, types and sizes, the keys\n"
    "installed by type (never their values), the tries left of the PIN, the unlock key and the\n"
    "external-authentication keys, and the file-system and attribute records of the key\n"
    "store's file store, with a line saying what is wrong when the file-system record is not\n"
    "valid.\n";

constexpr char kServeHelp[] =
    "usage: qvcard serve [--vpcd HOST:PORT] IMAGE\n"
    "\n"
    "Serves the card image as a virtual card to the vpcd reader driver of pcscd (Debian's\n"
    "vsmartcard-vpcd), so that every PC/SC application sees it as a card in the reader\n"
    "'Virtual PCD 00 00'. The card connects to vpcd, answers power on and off, reset, the\n"
    "answer-to-reset request and commands, and connects again whenever the connection drops\n"
    "(pcscd restarted). It runs until SIGINT or SIGTERM.\n"
    "\n"
    "  --vpcd HOST:PORT   where vpcd listens ([ADDRESS]:PORT for IPv6); default\n"
    "                     127.0.0.1:35963, vpcd's first reader (its second is port 35964).\n"
    "                     Anyone who can reach vpcd's port can talk to the reader: name another\n"
    "                     host only on a network you trust.\n"
    "\n"
    "The image must exist (qvcard create). Status lines go to standard output.\n";

int Usage(const char* message, const char* help) {
  std::cerr << "qvcard: " << message << "\n\n" << help;
  return kUsage;
}

bool IsHelp(const std::string& a) {
  return a == "--help" || a == "-h";
}

int Create(const std::vector<std::string>& args) {
  bool blank = false, formatted = false, no_ssf33 = false, force = false;
  std::string path;
  for (const auto& a : args) {
    if (IsHelp(a)) {
      std::cout << kCreateHelp;
      return kOk;
    }
    if (a == "--blank") {
      blank = true;
    } else if (a == "--formatted") {
      formatted = true;
    } else if (a == "--no-ssf33") {
      no_ssf33 = true;
    } else if (a == "--force") {
      force = true;
    } else if (!a.empty() && a[0] == '-') {
      return Usage(("unknown option " + a).c_str(), kCreateHelp);
    } else if (path.empty()) {
      path = a;
    } else {
      return Usage("more than one image given", kCreateHelp);
    }
  }
  if (blank == formatted) return Usage("give exactly one of --blank and --formatted", kCreateHelp);
  if (path.empty()) return Usage("no image given", kCreateHelp);

  std::string why;
  const std::string real = cardos::ResolveImagePath(path, &why);
  if (real.empty()) {
    std::cerr << "qvcard: " << path << ": " << why << "\n";
    return kFailure;
  }
  const int exists = cardos::PathExists(real, &why);
  if (exists < 0) {
    std::cerr << "qvcard: " << path << ": " << why << "\n";
    return kFailure;
  }
  if (exists == 1 && !force) {
    std::cerr << "qvcard: " << path << " already exists (use --force to replace it)\n";
    return kFailure;
  }
  // The image is not replaced under a card that is open on it; the command lock keeps a card
  // being opened from reading it halfway.
  const auto replace =
      cardos::ImageLock::Acquire(real, cardos::ImageLock::Mode::kReplace, false, &why);
  const auto lock = replace != nullptr ? cardos::ImageLock::Acquire(
                                             real, cardos::ImageLock::Mode::kCommand, true, &why)
                                       : nullptr;
  if (lock == nullptr) {
    std::cerr << "qvcard: " << path << ": " << why << "\n";
    return kFailure;
  }
  cardos::RemoveStaleTemporaries(real);
  cardos::CardState card;
  if (blank ? !qvcard::BlankCard(!no_ssf33, &card) : !qvcard::FormattedCard(!no_ssf33, &card)) {
    std::cerr << "qvcard: building the " << (blank ? "blank card" : "formatted layout")
              << " failed\n";
    return kFailure;
  }
  const cardos::Bytes image = cardos::SerializeImage(card);
  if (image.empty() || !cardos::WriteImageFile(real, image, &why)) {
    std::cerr << "qvcard: " << path << ": " << why << "\n";
    return kFailure;
  }
  std::cout << "created " << (blank ? "blank" : "formatted") << " card image " << path
            << (no_ssf33 ? " (without SSF33)" : "") << "\n";
  return kOk;
}

int Dump(const std::vector<std::string>& args) {
  std::string path;
  for (const auto& a : args) {
    if (IsHelp(a)) {
      std::cout << kDumpHelp;
      return kOk;
    }
    if (!a.empty() && a[0] == '-') return Usage(("unknown option " + a).c_str(), kDumpHelp);
    if (!path.empty()) return Usage("more than one image given", kDumpHelp);
    path = a;
  }
  if (path.empty()) return Usage("no image given", kDumpHelp);
  cardos::CardState card;
  std::string why;
  std::uint16_t version = 0;
  if (!cardos::LoadImageFile(path, &card, &why, &version)) {
    std::cerr << "qvcard: " << path << ": " << why << "\n";
    return kFailure;
  }
  // The first line names the card (its image and serial); the rest describes its content, so
  // two cards built alike differ in that line only.
  std::cout << "card image " << path << "  serial " << qvcard::SerialText(card.serial) << "\n";
  qvcard::DumpCard(card, version, std::cout);
  std::cout.flush();
  return std::cout ? kOk : kFailure;
}

int ServeCommand(const std::vector<std::string>& args) {
#if defined(QVCARD_HAVE_SERVE)
  qvcard::ServeOptions options;
  bool address_given = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (IsHelp(a)) {
      std::cout << kServeHelp;
      return kOk;
    }
    if (a == "--vpcd") {
      if (address_given) return Usage("--vpcd given twice", kServeHelp);
      if (i + 1 >= args.size()) return Usage("--vpcd needs HOST:PORT", kServeHelp);
      std::string why;
      if (!qvcard::ParseVpcdAddress(args[++i], &options, &why)) {
        return Usage(why.c_str(), kServeHelp);
      }
      address_given = true;
    } else if (!a.empty() && a[0] == '-') {
      return Usage(("unknown option " + a).c_str(), kServeHelp);
    } else if (!options.image.empty()) {
      return Usage("more than one image given", kServeHelp);
    } else {
      options.image = a;
    }
  }
  if (options.image.empty()) return Usage("no image given", kServeHelp);
  return qvcard::Serve(options);
#else
  (void)args;
  std::cerr << "qvcard: serve is not available on this platform\n";
  return kFailure;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc < 2) return Usage("no command given", kMainHelp);
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (IsHelp(command)) {
      std::cout << kMainHelp;
      return kOk;
    }
    if (command == "create") return Create(args);
    if (command == "dump") return Dump(args);
    if (command == "serve") return ServeCommand(args);
    return Usage(("unknown command " + command).c_str(), kMainHelp);
  } catch (const std::exception& e) {
    std::cerr << "qvcard: " << e.what() << "\n";
    return kFailure;
  }
}
