// Puts the scripted pinentry (fake_pinentry.cpp) first on PATH under the name the library
// starts, and reads back what it was asked. One per test; restores PATH when destroyed.
#pragma once

#include <string>
#include <vector>

namespace qv::test {

// No child of this process is left running or unreaped (every pinentry started was reaped).
bool NoChildren();

class ScriptedPinentry {
 public:
  ScriptedPinentry();
  ~ScriptedPinentry();
  ScriptedPinentry(const ScriptedPinentry&) = delete;
  ScriptedPinentry& operator=(const ScriptedPinentry&) = delete;

  // False when the build starts its pinentry by a path, which PATH cannot redirect.
  [[nodiscard]] bool usable() const { return usable_; }

  // The answers to the coming PIN requests, in order, across every start of the program.
  void Script(const std::vector<std::string>& steps) const;

  // No pinentry at all: PATH holds only an empty directory.
  void Remove();

  [[nodiscard]] int Starts() const;                            // programs started
  [[nodiscard]] std::vector<std::string> Log() const;          // every line the program logged
  [[nodiscard]] int Count(const std::string& command) const;   // log lines equal to command
  [[nodiscard]] bool Logged(const std::string& prefix) const;  // a log line starting so
  // The environments it was given, each entry ended by a zero byte.
  [[nodiscard]] std::string Environment() const;
  // The entries of those environments that this process's own environment does not hold: what
  // the program's starter added or changed (the machine's own variables are not looked at).
  [[nodiscard]] std::vector<std::string> AddedEnvironment() const;

 private:
  std::string dir_;
  std::string script_;
  std::string old_path_;
  bool had_path_ = false;
  bool usable_ = true;
};

}  // namespace qv::test
