// qvtool: the command-line client of the quorvane library.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "clients/card_identity.h"
#include "commands.h"
#include "output.h"

namespace {

using qvtool::Command;
using qvtool::Invocation;

void PrintOverview(FILE* out) {
  std::fprintf(out,
               "usage: qvtool [--help] COMMAND [ARGS]\n\n"
               "Manages a smart-card token through the quorvane library.\n\n"
               "commands:\n");
  for (const auto& c : qvtool::Commands()) {
    std::fprintf(out, "  %-10s %s\n", c.name, c.summary);
  }
  std::fprintf(out,
               "\nRun 'qvtool COMMAND --help' for a command's options. PINs are asked for at the\n"
               "terminal (echo off), else through pinentry, unless --pin-stdin is given; no\n"
               "option takes a PIN itself. A PIN that cannot be asked for (no terminal and no\n"
               "pinentry that can show its dialog, or the entry cancelled) is never replaced:\n"
               "the command sends nothing to the card and fails with the cause.\n"
               "\n"
               "Text from the card (labels, the store name) is shown as UTF-8; control\n"
               "characters, DEL and bytes that are not valid UTF-8 are shown as \\xNN, and a\n"
               "backslash as \\\\. With --json standard output carries exactly one JSON document\n"
               "(the library's own messages go to stderr); a failure of the library is reported\n"
               "in it as {\"error\": ...}. Strings keep valid UTF-8; control characters are\n"
               "escaped, and each byte that is not valid UTF-8 is written as \\u00NN.\n"
               "\n"
               "Exit status: 0 success, 1 the library reported a failure, 2 bad usage.\n");
}

void PrintCommandHelp(const Command& c) {
  std::printf("usage: qvtool %s %s\n\n%s", c.name, c.synopsis, c.details);
  if ((c.options & (qvtool::kOptJson | qvtool::kOptPinStdin | qvtool::kOptOutput |
                    qvtool::kOptKind | qvtool::kOptAdmin)) != 0) {
    std::printf("\noptions:\n");
  }
  if ((c.options & qvtool::kOptKind) != 0) std::printf("  --kind K      file kind (default 0)\n");
  if ((c.options & qvtool::kOptOutput) != 0)
    std::printf("  -o FILE       write raw bytes to FILE\n");
  if ((c.options & qvtool::kOptPinStdin) != 0) {
    std::printf("  --pin-stdin   read the PIN(s) from standard input, one per line\n");
  }
  if ((c.options & qvtool::kOptAdmin) != 0) {
    std::printf("  --admin       set the PIN with the unblock key (no current PIN)\n");
  }
  if ((c.options & qvtool::kOptJson) != 0) std::printf("  --json        print JSON\n");
  std::printf("  --help        show this help\n");
}

int UsageError(const std::string& message) {
  std::fprintf(stderr, "qvtool: %s (try 'qvtool --help')\n", message.c_str());
  return qvtool::kExitUsage;
}

bool ParseKind(const char* text, std::uint32_t* kind) {
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(text, &end, 0);
  if (*text == 0 || *text == '-' || *end != 0 || errno != 0 || v > 0xFFFFFFFFul) return false;
  *kind = static_cast<std::uint32_t>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    PrintOverview(stderr);
    return qvtool::kExitUsage;
  }
  const std::string_view first = argv[1];
  if (first == "--help" || first == "-h" || first == "help") {
    PrintOverview(stdout);
    return qvtool::kExitOk;
  }

  // Find the command: one word, or "file" and a second word.
  const Command* command = nullptr;
  int next = 2;
  for (const auto& c : qvtool::Commands()) {
    const std::string_view name = c.name;
    const auto space = name.find(' ');
    if (space == std::string_view::npos) {
      if (name == first) command = &c;
    } else if (name.substr(0, space) == first && argc > 2 && name.substr(space + 1) == argv[2]) {
      command = &c;
      next = 3;
    }
  }
  if (command == nullptr) {
    // A group of two-word commands ("file ls", "cert import", ...) named without its second word.
    const std::string group = std::string(first) + " ";
    std::string words;
    for (const auto& c : qvtool::Commands()) {
      if (std::strncmp(c.name, group.c_str(), group.size()) == 0) {
        words += (words.empty() ? "" : ", ") + std::string(c.name + group.size());
      }
    }
    if (!words.empty()) {
      if (argc > 2 &&
          (std::string_view(argv[2]) == "--help" || std::string_view(argv[2]) == "-h")) {
        for (const auto& c : qvtool::Commands()) {
          if (std::strncmp(c.name, group.c_str(), group.size()) == 0)
            std::printf("qvtool %s %s\n", c.name, c.synopsis);
        }
        return qvtool::kExitOk;
      }
      return UsageError(std::string(first) + " needs one of: " + words);
    }
    return UsageError("unknown command '" + std::string(first) + "'");
  }

  Invocation inv;
  for (int i = next; i < argc; ++i) {
    const std::string_view a = argv[i];
    const auto needs = [&](unsigned option) { return (command->options & option) != 0; };
    if (a == "--help" || a == "-h") {
      PrintCommandHelp(*command);
      return qvtool::kExitOk;
    }
    if (a == "--json" && needs(qvtool::kOptJson)) {
      inv.json = true;
    } else if (a == "--pin-stdin" && needs(qvtool::kOptPinStdin)) {
      inv.pinStdin = true;
    } else if (a == "--admin" && needs(qvtool::kOptAdmin)) {
      inv.admin = true;
    } else if ((a == "-o" || a == "--output") && needs(qvtool::kOptOutput)) {
      if (++i >= argc) return UsageError(std::string(a) + " needs a file name");
      inv.output = argv[i];
    } else if (a == "--kind" && needs(qvtool::kOptKind)) {
      if (++i >= argc || !ParseKind(argv[i], &inv.kind)) {
        return UsageError("--kind needs a number from 0 to 4294967295");
      }
    } else if (a.size() > 1 && a[0] == '-' && a != "-" && !needs(qvtool::kOptOwn)) {
      return UsageError("unknown option '" + std::string(a) + "' for " + command->name);
    } else {
      inv.args.emplace_back(a);
    }
  }
  if (inv.args.size() < command->minArgs) {
    return UsageError(std::string(command->name) + " needs " + command->synopsis);
  }
  if (inv.args.size() > command->maxArgs) {
    return UsageError(std::string("too many arguments for ") + command->name);
  }
  qvtool::OutputChannel output;
  if (inv.json && !output.SeparateFromLibrary()) return qvtool::kExitFailure;
  // A command that changes the card or hands the library a PIN binds the reader driver to the
  // card in the reader now: a card put in while this process waits for the reader (another
  // program's session) gets nothing of it, a PIN above all, and the command fails.
  std::optional<qv::clients::CardBinding> binding;
  if ((command->options & qvtool::kBindsCard) != 0) {
    binding.emplace(qv::clients::ReadCardIdentity());
  }
  return output.Close(command->run(inv));
}
