#include "settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#ifndef _WIN32
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "util.h"

namespace zrpcscdrv {
namespace {

std::optional<std::string> Env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    return std::nullopt;
  }
  return std::string(value);
}

std::string HomeDirectory() {
  if (auto home = Env("HOME")) {
    return *home;
  }
#ifndef _WIN32
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
#else
  if (auto profile = Env("USERPROFILE")) return *profile;
#endif
  return {};
}

// Creates dir and any missing parents, each readable by the user only.
bool MakePrivateDirectories(const std::filesystem::path& dir, std::string* error) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) {
    return true;
  }
  if (dir.has_parent_path() && dir.parent_path() != dir &&
      !MakePrivateDirectories(dir.parent_path(), error)) {
    return false;
  }
#ifndef _WIN32
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot create directory " + Printable(dir.string()) + ": " + std::strerror(errno);
    return false;
  }
#else
  if (!std::filesystem::create_directory(dir, ec) && ec) {
    *error = "cannot create directory " + Printable(dir.string()) + ": " + ec.message();
    return false;
  }
#endif
  return true;
}

// A number of whole seconds from min to 3600 in the variable, as milliseconds in *ms; *ms is
// left as it is when the variable is unset.
bool ReadSeconds(const char* name, int min, int* ms, std::string* error) {
  const auto value = Env(name);
  if (!value) {
    return true;
  }
  int seconds = 0;
  bool ok = !value->empty() && value->size() <= 4;
  for (const char c : *value) {
    ok = ok && c >= '0' && c <= '9';
    if (!ok) break;  // at most four digits are added up, so the sum cannot overflow
    seconds = seconds * 10 + (c - '0');
  }
  if (!ok || seconds < min || seconds > 3600) {
    *error = std::string(name) + ": '" + Printable(*value) + "' is not a number of seconds from " +
             std::to_string(min) + " to 3600";
    return false;
  }
  *ms = seconds * 1000;
  return true;
}

}  // namespace

bool ReadSettings(Settings* out, std::string* error) {
  Settings s;
  if (auto reader = Env("ZRPCSCDRV_READER")) {
    s.reader = *reader;
  }
  if (s.reader != "emulator") {
    std::string why;
    const bool pcsc = ParsePcscChoice(s.reader, &s.pcsc, &why);
    if (!pcsc) {
      *error = "ZRPCSCDRV_READER: unknown reader '" + Printable(s.reader) +
               "' (use emulator, pcsc or pcsc:NAME)";
      return false;
    }
    if (!why.empty()) {
      *error = why;
      return false;
    }
    if (!HavePcsc()) {
      *error = "ZRPCSCDRV_READER: PC/SC readers are not supported by this build";
      return false;
    }
  }

  // Whole seconds up to 3600: long enough for a real card's key generation, and for a person
  // typing a PIN in another program's session.
  if (!ReadSeconds("ZRPCSCDRV_PCSC_TIMEOUT", 1, &s.pcsc_timeout_ms, error) ||
      !ReadSeconds("ZRPCSCDRV_CARD_WAIT", 0, &s.card_wait_ms, error)) {
    return false;
  }

  if (!ParseLatency(Env("ZRPCSCDRV_LATENCY").value_or(""), &s.latency, error)) return false;

  if (auto card = Env("ZRPCSCDRV_CARD")) {
    s.card_path = *card;
  }

  if (auto port = Env("ZRPCSCDRV_PORT")) {
    s.port = *port;
  }
  if (s.port != "USB1" && s.port != "COM1" && s.port != "COM2" && s.port != "none") {
    *error =
        "ZRPCSCDRV_PORT: unknown port '" + Printable(s.port) + "' (use USB1, COM1, COM2 or none)";
    return false;
  }

  if (auto trace = Env("ZRPCSCDRV_TRACE")) {
    s.trace_path = *trace;
  }
  s.trace_secrets = Env("ZRPCSCDRV_TRACE_SECRETS") == std::optional<std::string>("1");

  if (auto faults = Env("ZRPCSCDRV_FAULTS")) {
    s.faults_text = *faults;
  }
  if (!ParseFaultRules(s.faults_text, &s.faults, error)) {
    return false;
  }

  *out = std::move(s);
  return true;
}

bool ParsePcscChoice(std::string_view value, PcscChoice* out, std::string* error) {
  if (value == "pcsc") {
    out->name_part.clear();
    return true;
  }
  if (!value.starts_with("pcsc:")) {
    return false;
  }
  value.remove_prefix(5);
  if (value.empty()) {
    *error = "ZRPCSCDRV_READER: 'pcsc:' needs a part of a reader name after the colon";
  }
  out->name_part = std::string(value);
  return true;
}

bool HavePcsc() {
#if defined(ZRPCSCDRV_HAVE_PCSC)
  return true;
#else
  return false;
#endif
}

std::string DefaultCardPath(std::string* error) {
  std::filesystem::path base;
  if (auto xdg = Env("XDG_DATA_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) {
    base = *xdg;
  } else {
#ifdef _WIN32
    if (auto local = Env("LOCALAPPDATA")) base = *local;
#endif
    if (base.empty()) {
      const std::string home = HomeDirectory();
      if (home.empty()) {
        *error = "no home directory for the card image; set ZRPCSCDRV_CARD";
        return {};
      }
      base = std::filesystem::path(home) / ".local" / "share";
    }
  }
  const std::filesystem::path dir = base / "quorvane";
  if (!MakePrivateDirectories(dir, error)) {
    return {};
  }
  return (dir / "card.img").string();
}

}  // namespace zrpcscdrv
