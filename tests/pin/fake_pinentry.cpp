// A scripted stand-in for a pinentry program, for the dialog tests. It speaks the Assuan
// protocol on standard input and output like the real program and answers each PIN request
// with the next line of a script shared by every start (the position is kept beside it):
//
//   pin TEXT        answer TEXT (sent as it stands, so %XX escapes may be written)
//   repeated TEXT   answer TEXT as an entry the program confirmed itself (S PIN_REPEATED)
//   empty           answer an empty PIN
//   cancel          the user pressed Cancel
//   error           fail with a timeout error
//   die             exit without answering
//   hang            never answer
//   die-at-start    (when it is the next line at start) exit before the greeting
//   silent-at-start (likewise) never greet
//
// QV_FAKE_PINENTRY_SCRIPT names the script. Beside it the program appends to SCRIPT.log one
// line "START argc=N" per start and each command it receives, and writes its environment to
// SCRIPT.env (each entry ended by a zero byte, as a value may hold line feeds). A script that
// runs out answers Cancel and logs "EXHAUSTED".
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string g_script;

void Log(const std::string& line) {
  std::ofstream(g_script + ".log", std::ios::app) << line << '\n';
}

std::vector<std::string> ScriptLines() {
  std::vector<std::string> lines;
  std::ifstream in(g_script);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::size_t Position() {
  std::ifstream in(g_script + ".pos");
  std::size_t pos = 0;
  in >> pos;
  return pos;
}

void SetPosition(std::size_t pos) {
  std::ofstream(g_script + ".pos", std::ios::trunc) << pos;
}

// The next script line without consuming it; empty when the script ran out.
std::string Peek() {
  const auto lines = ScriptLines();
  const std::size_t pos = Position();
  return pos < lines.size() ? lines[pos] : std::string();
}

std::string Next() {
  const auto lines = ScriptLines();
  const std::size_t pos = Position();
  if (pos >= lines.size()) return {};
  SetPosition(pos + 1);
  return lines[pos];
}

void Reply(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

[[noreturn]] void Hang() {
  for (;;) pause();
}

void AnswerGetPin() {
  const std::string step = Next();
  if (step.empty()) {
    Log("EXHAUSTED");
    Reply("ERR 83886179 Operation cancelled <Pinentry>");
  } else if (step.rfind("pin ", 0) == 0) {
    Reply("D " + step.substr(4));
    Reply("OK");
  } else if (step.rfind("repeated ", 0) == 0) {
    Reply("S PIN_REPEATED");
    Reply("D " + step.substr(9));
    Reply("OK");
  } else if (step == "empty") {
    Reply("OK");
  } else if (step == "cancel") {
    Reply("ERR 83886179 Operation cancelled <Pinentry>");
  } else if (step == "error") {
    Reply("ERR 83886142 Timeout <Pinentry>");
  } else if (step == "die") {
    std::_Exit(1);
  } else if (step == "hang") {
    Hang();
  } else {
    Reply("ERR 83886080 Unknown script step");
  }
}

}  // namespace

int main(int argc, char** /*argv*/) {
  const char* script = std::getenv("QV_FAKE_PINENTRY_SCRIPT");
  if (script == nullptr) return 2;
  g_script = script;
  Log("START argc=" + std::to_string(argc));
  {
    std::ofstream env(g_script + ".env", std::ios::app);
    for (char** e = environ; *e != nullptr; ++e) env << *e << '\0';
  }
  const std::string first = Peek();
  if (first == "die-at-start") {
    Next();
    return 1;
  }
  if (first == "silent-at-start") {
    Next();
    Hang();
  }
  Reply("OK Pleased to meet you");
  char buf[1100];
  while (std::fgets(buf, sizeof buf, stdin) != nullptr) {
    std::string line(buf);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    Log(line);
    if (line == "GETPIN") {
      AnswerGetPin();
    } else if (line == "BYE") {
      Reply("OK closing connection");
      return 0;
    } else if (line.rfind("OPTION bogus", 0) == 0) {
      Reply("ERR 83886254 Unknown option");
    } else {
      Reply("OK");
    }
  }
  return 0;
}
