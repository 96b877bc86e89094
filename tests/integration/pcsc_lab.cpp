#include "pcsc_lab.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <winscard.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr const char* kSocket = "/run/pcscd/pcscd.comm";
// vpcd's port in the lab's own network namespace: nothing else can be on it.
constexpr int kVpcdPort = 45963;

std::string Errno(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  return static_cast<bool>(f);
}

// Starts argv with standard output and error appended to log (or to out/err files); the
// child dies with the test process.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& in_path,
            const std::string& out_path, const std::string& err_path) {
  // Everything the child needs is made before the fork: the tests spawn from several threads at
  // once, and a child of a threaded process may only make async-signal-safe calls until it
  // execs (an allocation there can wait for ever on a lock another thread held at the fork, as
  // the sanitizers' allocator does).
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const char* in_name = in_path.empty() ? "/dev/null" : in_path.c_str();
  const pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  const int in = open(in_name, O_RDONLY);
  const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (in < 0 || out < 0 || err < 0) _exit(126);
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  execv(args[0], args.data());
  _exit(127);
}

// Waits for pid at most limit; true with *status when it exited.
bool WaitFor(pid_t pid, milliseconds limit, int* status) {
  const auto end = Clock::now() + limit;
  for (;;) {
    const pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 || Clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

void Stop(pid_t* pid, int signal) {
  if (*pid <= 0) return;
  kill(*pid, SIGCONT);
  kill(*pid, signal);
  int status = 0;
  if (!WaitFor(*pid, milliseconds(3000), &status)) {
    kill(*pid, SIGKILL);
    waitpid(*pid, &status, 0);
  }
  *pid = -1;
}

bool BringLoopbackUp(std::string* why) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *why = Errno("socket");
    return false;
  }
  ifreq request = {};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  if (!ok) *why = Errno("bringing up lo");
  close(fd);
  return ok;
}

// A mount and network namespace of the test's own: as root directly, as another user inside a
// user namespace where it is root.
bool EnterNamespaces(std::string* why) {
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (geteuid() == 0) {
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
      *why = Errno("unshare(CLONE_NEWNS | CLONE_NEWNET)");
      return false;
    }
  } else {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0) {
      *why = Errno("unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET)");
      return false;
    }
    if (!WriteText("/proc/self/setgroups", "deny") ||
        !WriteText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      *why = "cannot map the user into its namespace";
      return false;
    }
  }
  // Nothing mounted here may reach the machine's own mount table.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    *why = Errno("making the mounts private");
    return false;
  }
  return BringLoopbackUp(why);
}

bool ServiceAnswers(std::vector<std::string>* readers) {
  SCARDCONTEXT context = 0;
  if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS) {
    return false;
  }
  DWORD length = 0;
  LONG rv = SCardListReaders(context, nullptr, nullptr, &length);
  std::vector<char> names(length + 1, '\0');
  if (rv == SCARD_S_SUCCESS) rv = SCardListReaders(context, nullptr, names.data(), &length);
  readers->clear();
  if (rv == SCARD_S_SUCCESS) {
    for (const char* p = names.data(); *p != '\0'; p += std::strlen(p) + 1) readers->push_back(p);
  }
  SCardReleaseContext(context);
  return rv == SCARD_S_SUCCESS || rv == SCARD_E_NO_READERS_AVAILABLE;
}

}  // namespace

std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string BuildProgram(const std::string& name) {
  const char* dir = std::getenv("QV_BUILD_DIR");
  return std::string(dir != nullptr ? dir : QV_BUILD_DIR) + "/" + name;
}

std::string FindProgram(const std::string& name) {
  std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/local/sbin";
  std::stringstream parts(path);
  for (std::string dir; std::getline(parts, dir, ':');) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

ProgramRun RunProgram(const std::vector<std::string>& argv, const std::string& input,
                      std::chrono::seconds timeout) {
  char tmpl[] = "/tmp/qv-run-XXXXXX";
  ProgramRun run;
  if (mkdtemp(tmpl) == nullptr) return run;
  const std::string dir = tmpl;
  WriteText(dir + "/in", input);
  const pid_t pid = Spawn(argv, dir + "/in", dir + "/out", dir + "/err");
  int status = 0;
  if (pid > 0 && WaitFor(pid, timeout, &status)) {
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  } else if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  run.out = ReadText(dir + "/out");
  run.err = ReadText(dir + "/err");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return run;
}

std::string PcscLab::Prepare() {
  const std::string pcscd = FindProgram("pcscd");
  if (pcscd.empty()) return "pcscd is not installed (Debian package pcscd)";
  std::string driver;
  for (const char* candidate : {"/usr/lib/pcsc/drivers/serial/libifdvpcd.so",
                                "/usr/local/lib/pcsc/drivers/serial/libifdvpcd.so"}) {
    if (access(candidate, R_OK) == 0) {
      driver = candidate;
      break;
    }
  }
  if (driver.empty()) return "the vpcd reader driver is not installed (vsmartcard-vpcd)";

  char tmpl[] = "/tmp/qv-pcsc-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return Errno("mkdtemp");
  dir_ = tmpl;
  vpcd_driver_ = dir_ + "/libifdvpcd.so";
  std::error_code ec;
  fs::copy_file(driver, vpcd_driver_, ec);
  if (ec) return "copying " + driver + ": " + ec.message();

  std::string why;
  if (!EnterNamespaces(&why)) return "no private namespaces for pcscd: " + why;
  // pcscd's socket and pid file, in a /run/pcscd of this namespace only.
  if (fs::is_directory("/run/pcscd")) {
    if (mount("tmpfs", "/run/pcscd", "tmpfs", 0, "mode=0755") != 0)
      return Errno("mount /run/pcscd");
  } else {
    if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return Errno("mount /run");
    if (mkdir("/run/pcscd", 0755) != 0) return Errno("mkdir /run/pcscd");
  }
  // The machine's reader drivers are hidden from the lab's pcscd (it would open real USB
  // readers beside a system pcscd); vpcd alone is put back, from the copy, in their place.
  const fs::path drivers = fs::path(driver).parent_path().parent_path();
  if (mount("tmpfs", drivers.c_str(), "tmpfs", 0, "mode=0755") != 0) {
    return Errno("hiding " + drivers.string());
  }
  fs::create_directories(fs::path(driver).parent_path(), ec);
  fs::copy_file(vpcd_driver_, driver, ec);
  if (ec) return "putting vpcd back: " + ec.message();
  vpcd_driver_ = driver;

  port_ = kVpcdPort;
  char channel[16];
  std::snprintf(channel, sizeof channel, "0x%04X", port_);
  fs::create_directories(dir_ + "/reader.conf.d");
  fs::create_directories(dir_ + "/empty.conf.d");
  const std::string conf = std::string("FRIENDLYNAME \"Virtual PCD\"\n") +
                           "DEVICENAME   /dev/null:" + channel + "\n" + "LIBPATH      " +
                           vpcd_driver_ + "\n" + "CHANNELID    " + channel + "\n";
  if (!WriteText(dir_ + "/reader.conf.d/vpcd", conf)) return "cannot write reader.conf.d";
  setenv("PCSCLITE_CSOCK_NAME", kSocket, 1);
  return {};
}

PcscLab::~PcscLab() {
  Stop(&serve_, SIGKILL);
  StopPcscd();
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

bool PcscLab::StartPcscd(bool with_vpcd) {
  StopPcscd();
  const std::string log = dir_ + "/pcscd.log";
  pcscd_ = Spawn({FindProgram("pcscd"), "--foreground", "--config",
                  dir_ + (with_vpcd ? "/reader.conf.d" : "/empty.conf.d")},
                 "", log, log);
  const auto end = Clock::now() + std::chrono::seconds(10);
  std::vector<std::string> readers;
  while (Clock::now() < end) {
    if (ServiceAnswers(&readers) && (!with_vpcd || !readers.empty())) return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return false;
}

void PcscLab::StopPcscd() {
  Stop(&pcscd_, SIGTERM);
}

bool PcscLab::StartServe(const std::string& image) {
  const std::string log = dir_ + "/serve.log";
  serve_ = Spawn(
      {BuildProgram("qvcard"), "serve", "--vpcd", "127.0.0.1:" + std::to_string(port_), image}, "",
      log, log);
  return WaitForCard(true, std::chrono::seconds(10));
}

void PcscLab::KillServe(int signal) {
  if (signal == SIGKILL) {
    Stop(&serve_, SIGKILL);
  } else if (serve_ > 0) {
    kill(serve_, signal);
  }
}

void PcscLab::UsePcscReader(const char* reader) const {
  setenv("ZRPCSCDRV_READER", reader, 1);
  setenv("ZRPCSCDRV_PCSC_TIMEOUT", std::to_string(kTimeoutSeconds).c_str(), 1);
  setenv("ZRPCSCDRV_TRACE", trace().c_str(), 1);
  for (const char* name : {"ZRPCSCDRV_FAULTS", "ZRPCSCDRV_PORT", "ZRPCSCDRV_CARD"}) {
    unsetenv(name);
  }
}

bool PcscLab::WaitForCard(bool present, milliseconds limit) const {
  const auto end = Clock::now() + limit;
  do {
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) == SCARD_S_SUCCESS) {
      SCARD_READERSTATE state = {};
      state.szReader = kReader;
      state.dwCurrentState = SCARD_STATE_UNAWARE;
      const LONG rv = SCardGetStatusChange(context, 0, &state, 1);
      SCardReleaseContext(context);
      const bool has = rv == SCARD_S_SUCCESS && (state.dwEventState & SCARD_STATE_PRESENT) != 0;
      if (has == present) return true;
    }
    std::this_thread::sleep_for(milliseconds(50));
  } while (Clock::now() < end);
  return false;
}

std::string PcscLab::Logs() const {
  return "--- pcscd\n" + ReadText(dir_ + "/pcscd.log") + "--- qvcard serve\n" +
         ReadText(dir_ + "/serve.log");
}

std::string PcscLab::CreateImage(const std::string& name, bool formatted) const {
  const std::string path = dir_ + "/" + name;
  const ProgramRun r =
      RunProgram({BuildProgram("qvcard"), "create", formatted ? "--formatted" : "--blank", path});
  return r.status == 0 ? path : std::string();
}

}  // namespace qv::test
