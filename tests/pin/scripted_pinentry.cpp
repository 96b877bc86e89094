#include "pin/scripted_pinentry.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "qv_config.h"

extern char** environ;

namespace qv::test {

ScriptedPinentry::ScriptedPinentry() {
  char tmpl[] = "/tmp/qvpinentry-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  script_ = dir_ + "/script";
  const std::string program = qv::config::kPinentryProgram;
  usable_ = program.find('/') == std::string::npos;
  std::filesystem::create_symlink(QV_FAKE_PINENTRY, dir_ + "/" + program);
  const char* path = std::getenv("PATH");
  had_path_ = path != nullptr;
  if (had_path_) old_path_ = path;
  setenv("PATH", (dir_ + (had_path_ ? ":" + old_path_ : std::string())).c_str(), 1);
  setenv("QV_FAKE_PINENTRY_SCRIPT", script_.c_str(), 1);
  Script({});
}

ScriptedPinentry::~ScriptedPinentry() {
  if (had_path_) {
    setenv("PATH", old_path_.c_str(), 1);
  } else {
    unsetenv("PATH");
  }
  unsetenv("QV_FAKE_PINENTRY_SCRIPT");
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void ScriptedPinentry::Script(const std::vector<std::string>& steps) const {
  std::ofstream out(script_, std::ios::trunc);
  for (const auto& s : steps) out << s << '\n';
  out.close();
  std::filesystem::remove(script_ + ".pos");
  std::filesystem::remove(script_ + ".log");
  std::filesystem::remove(script_ + ".env");
}

void ScriptedPinentry::Remove() {
  const std::string empty = dir_ + "/empty";
  std::filesystem::create_directory(empty);
  setenv("PATH", empty.c_str(), 1);
}

std::vector<std::string> ScriptedPinentry::Log() const {
  std::vector<std::string> lines;
  std::ifstream in(script_ + ".log");
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

int ScriptedPinentry::Starts() const {
  int n = 0;
  for (const auto& l : Log()) n += l.rfind("START ", 0) == 0 ? 1 : 0;
  return n;
}

int ScriptedPinentry::Count(const std::string& command) const {
  int n = 0;
  for (const auto& l : Log()) n += l == command ? 1 : 0;
  return n;
}

bool ScriptedPinentry::Logged(const std::string& prefix) const {
  for (const auto& l : Log()) {
    if (l.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

std::string ScriptedPinentry::Environment() const {
  std::ifstream in(script_ + ".env");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace qv::test

namespace qv::test {

std::vector<std::string> ScriptedPinentry::AddedEnvironment() const {
  std::set<std::string> own;
  for (char** e = environ; *e != nullptr; ++e) own.insert(*e);
  std::vector<std::string> added;
  std::istringstream entries(Environment());
  std::string line;
  while (std::getline(entries, line, '\0')) {
    if (own.count(line) == 0) added.push_back(line);
  }
  return added;
}

}  // namespace qv::test

namespace qv::test {

bool NoChildren() {
  int status = 0;
  return waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

}  // namespace qv::test
