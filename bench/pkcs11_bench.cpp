// The PKCS #11 module against SoftHSM2 (Debian's softhsm2) on the same work, in one run:
//   - pkcs11-tool --sign (SHA256-RSA-PKCS, a 1024-bit key) as a whole process through each
//     module, the two in turn, wall time: the median of the pairs' ratios (a pair is one run of
//     each, side by side, so the machine's drift between pairs does not enter a ratio);
//   - C_Sign in process through each module (Google Benchmark, repetitions interleaved).
// Each side gets a fresh token of its own in a temporary folder ($QV_BENCH_DIR, else /tmp): the
// emulated card for the module, a SoftHSM2 token directory for the peer. Ends with the lines
//   ratio module/softhsm2 <measure>: <x>
// where x is the module's time over SoftHSM2's (below 1 the module is faster).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <p11-kit-1/p11-kit/pkcs11.h>  // NOLINT: last, it defines lower-case macros

extern char** environ;

namespace {

constexpr char kPin[] = "123456";
constexpr char kSoftHsmModule[] = "/usr/lib/softhsm/libsofthsm2.so";

std::string gDir, gModule, gQvcard;
std::map<std::string, double> gMedianSeconds;

int Run(const std::vector<std::string>& words, bool quiet = true) {
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> SignCommand(const std::string& module) {
  return {"pkcs11-tool",
          "--module",
          module,
          "--login",
          "--pin",
          kPin,
          "--sign",
          "--mechanism",
          "SHA256-RSA-PKCS",
          "--id",
          "02",
          "-i",
          gDir + "/message",
          "-o",
          gDir + "/signature"};
}

bool SetUpTokens() {
  // $QV_BENCH_DIR, else the temporary directory: each PIN verification makes the emulated card
  // write its image twice, each write flushed, which a disk pays for in real time and a memory
  // file system (/dev/shm) hardly at all.
  const char* base = std::getenv("QV_BENCH_DIR");
  std::string tmpl = (base != nullptr && *base != 0 ? std::string(base) : std::string("/tmp")) +
                     "/qvbench-p11-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return false;
  gDir = tmpl;
  std::ofstream(gDir + "/message") << std::string(1000, 'm');
  // The emulated card, with a signature key pair made on the card through the module.
  setenv("ZRPCSCDRV_CARD", (gDir + "/card.img").c_str(), 1);
  setenv("ZRPCSCDRV_READER", "emulator", 1);
  unsetenv("ZRPCSCDRV_TRACE");
  if (Run({gQvcard, "create", "--formatted", gDir + "/card.img"}) != 0) return false;
  if (Run({"pkcs11-tool", "--module", gModule, "--login", "--pin", kPin, "--keypairgen",
           "--key-type", "rsa:1024", "--id", "02"}) != 0) {
    std::fprintf(stderr, "pkcs11_bench: the card's key pair could not be made\n");
    return false;
  }
  // SoftHSM2 with a token of its own.
  std::filesystem::create_directories(gDir + "/softhsm");
  std::ofstream(gDir + "/softhsm2.conf") << "directories.tokendir = " << gDir << "/softhsm\n"
                                         << "objectstore.backend = file\n";
  setenv("SOFTHSM2_CONF", (gDir + "/softhsm2.conf").c_str(), 1);
  if (Run({"softhsm2-util", "--init-token", "--free", "--label", "bench", "--pin", kPin, "--so-pin",
           "12345678"}) != 0 ||
      Run({"pkcs11-tool", "--module", kSoftHsmModule, "--login", "--pin", kPin, "--keypairgen",
           "--key-type", "rsa:1024", "--id", "02"}) != 0) {
    std::fprintf(stderr, "pkcs11_bench: the SoftHSM2 token could not be made\n");
    return false;
  }
  return true;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Whole processes, the two modules in turn so that a busy neighbour slows both alike.
void WholeProcessSign(int runs) {
  std::vector<double> ours, peer, ratios;
  for (int i = 0; i < runs + 1; ++i) {
    for (int side = 0; side < 2; ++side) {
      const auto start = std::chrono::steady_clock::now();
      const int rc = Run(SignCommand(side == 0 ? gModule : kSoftHsmModule));
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (rc != 0) {
        std::fprintf(stderr, "pkcs11_bench: pkcs11-tool --sign failed through %s\n",
                     side == 0 ? "the module" : "SoftHSM2");
        return;
      }
      if (i > 0) (side == 0 ? ours : peer).push_back(seconds);  // the first run warms up
    }
    if (i > 0 && peer.back() > 0) ratios.push_back(ours.back() / peer.back());
  }
  gMedianSeconds["process/ratio"] = Median(ratios);
  gMedianSeconds["process/module"] = Median(ours);
  gMedianSeconds["process/softhsm2"] = Median(peer);
  std::printf("pkcs11-tool --sign, whole process, median of %d: module %.2f ms, SoftHSM2 %.2f ms\n",
              runs, Median(ours) * 1e3, Median(peer) * 1e3);
}

// One module loaded in process, logged in, with its signature key found.
struct Loaded {
  CK_FUNCTION_LIST* p11 = nullptr;
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE key = 0;
};

bool Load(const std::string& path, Loaded* out) {
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return false;
  auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
  if (get == nullptr || get(&out->p11) != CKR_OK || out->p11->C_Initialize(nullptr) != CKR_OK) {
    return false;
  }
  CK_SLOT_ID slots[4];
  CK_ULONG n = 4;
  if (out->p11->C_GetSlotList(CK_TRUE, slots, &n) != CKR_OK || n == 0) return false;
  if (out->p11->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &out->session) !=
      CKR_OK) {
    return false;
  }
  if (out->p11->C_Login(out->session, CKU_USER,
                        reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(kPin)), 6) != CKR_OK) {
    return false;
  }
  CK_OBJECT_CLASS klass = CKO_PRIVATE_KEY;
  CK_BYTE id = 0x02;
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &klass, sizeof klass}, {CKA_ID, &id, 1}};
  CK_ULONG found = 0;
  out->p11->C_FindObjectsInit(out->session, tmpl, 2);
  out->p11->C_FindObjects(out->session, &out->key, 1, &found);
  out->p11->C_FindObjectsFinal(out->session);
  return found == 1;
}

Loaded gOurs, gPeer;

void SignInProcess(benchmark::State& state, const Loaded& side) {
  static const std::string message(1000, 'm');
  CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
  CK_BYTE sig[256];
  for (auto _ : state) {
    CK_ULONG n = sizeof sig;
    if (side.p11->C_SignInit(side.session, &mech, side.key) != CKR_OK ||
        side.p11->C_Sign(side.session,
                         reinterpret_cast<CK_BYTE*>(const_cast<char*>(message.data())),
                         message.size(), sig, &n) != CKR_OK) {
      state.SkipWithError("C_Sign failed");
      return;
    }
  }
}

void ModuleCSign(benchmark::State& state) {
  SignInProcess(state, gOurs);
}
void SoftHsmCSign(benchmark::State& state) {
  SignInProcess(state, gPeer);
}
BENCHMARK(ModuleCSign)->Repetitions(9)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(SoftHsmCSign)->Repetitions(9)->ReportAggregatesOnly(true)->UseRealTime();

class MedianCollector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" &&
          !run.error_occurred) {
        gMedianSeconds["call/" + run.run_name.function_name] =
            run.GetAdjustedRealTime() * 1e-9;  // the default unit is nanoseconds
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

void Ratio(const char* label, const std::string& ours, const std::string& peer) {
  const auto a = gMedianSeconds.find(ours), b = gMedianSeconds.find(peer);
  if (a == gMedianSeconds.end() || b == gMedianSeconds.end() || b->second <= 0) {
    std::printf("ratio module/softhsm2 %s: not measured\n", label);
    return;
  }
  std::printf("ratio module/softhsm2 %s: %.2f\n", label, a->second / b->second);
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path self = std::filesystem::canonical("/proc/self/exe").parent_path();
  gModule = (self / "libquorvane-pkcs11.so").string();
  gQvcard = (self / "qvcard").string();
  int runs = 41;
  if (const char* n = std::getenv("QV_BENCH_PROCESS_RUNS"); n != nullptr) runs = std::atoi(n);
  if (!std::filesystem::exists(kSoftHsmModule) || !SetUpTokens()) {
    std::fprintf(stderr, "pkcs11_bench: needs softhsm2 and opensc (pkcs11-tool) installed\n");
    return 1;
  }
  // What the tokens' set-up and the benchmarks run before this one left to write back goes to
  // the disk first: the card's flushes would wait for it, SoftHSM2 (which does not flush) not.
  sync();
  WholeProcessSign(std::max(runs, 1));
  if (!Load(gModule, &gOurs) || !Load(kSoftHsmModule, &gPeer)) {
    std::fprintf(stderr, "pkcs11_bench: a module could not be loaded and logged in\n");
    return 1;
  }
  std::vector<char*> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int count_ = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count_, args.data());
  MedianCollector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("\n");
  if (const auto pairs = gMedianSeconds.find("process/ratio"); pairs != gMedianSeconds.end()) {
    std::printf(
        "ratio module/softhsm2 pkcs11-tool --sign SHA256-RSA-PKCS 1024, whole process, "
        "median of the pairs: %.2f\n",
        pairs->second);
  }
  Ratio("C_Sign SHA256-RSA-PKCS 1024, in process", "call/ModuleCSign", "call/SoftHsmCSign");
  std::filesystem::remove_all(gDir);
  return 0;
}
