// A host that returns from main with keys registered in the library ends with its own exit
// status: the library's unload code runs after the static destructors and must find its state
// still there, however the library was loaded.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <ostream>
#include <string>

#include "fixtures/card_env.h"

namespace {

struct HostCase {
  const char* name;
  std::string host;
  std::string args;
};

void PrintTo(const HostCase& c, std::ostream* os) {
  *os << c.args;
}

const HostCase kHosts[] = {
    {"Linked", QV_UNLOAD_HOST_LINKED, "linked"},
    {"Dlopened", QV_UNLOAD_HOST, std::string("dlopen ") + QV_LIBRARY},
    {"DlopenedAndClosed", QV_UNLOAD_HOST, std::string("dlopen ") + QV_LIBRARY + " close"},
    {"ModuleFinalized", QV_UNLOAD_HOST,
     std::string("module ") + QV_PKCS11_MODULE + " " + QV_LIBRARY_SONAME + " finalize"},
    {"ModuleNotFinalized", QV_UNLOAD_HOST,
     std::string("module ") + QV_PKCS11_MODULE + " " + QV_LIBRARY_SONAME + " keep"},
    {"ModuleFinalizedAndClosed", QV_UNLOAD_HOST,
     std::string("module ") + QV_PKCS11_MODULE + " " + QV_LIBRARY_SONAME + " close"},
};

class UnloadHost : public ::testing::TestWithParam<HostCase> {
 protected:
  // Runs the host (under prefix, when given) on a formatted emulated card.
  qv::test::ToolRun Run(const std::string& prefix) {
    const std::string out = env_.dir() + "/host.out", err = env_.dir() + "/host.err";
    const std::string line =
        prefix + GetParam().host + " " + GetParam().args + " </dev/null >" + out + " 2>" + err;
    const int status = std::system(line.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, qv::test::Slurp(out),
            qv::test::Slurp(err)};
  }

  qv::test::CardEnv env_;
};

TEST_P(UnloadHost, ReturnsFromMainWithItsOwnStatus) {
  const qv::test::ToolRun run = Run("");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err.find("free()"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");  // nothing of the library on the host's standard output
}

// Invalid reads of state already destroyed, or heap blocks the unload left behind once the
// library is gone (a dlclose()d library has nothing left that points at them).
TEST_P(UnloadHost, IsCleanUnderValgrind) {
  const std::string valgrind = QV_VALGRIND;
  if (valgrind.empty()) GTEST_SKIP() << "valgrind is not installed, or the build is sanitized";
  const qv::test::ToolRun run = Run(valgrind +
                                    " -q --error-exitcode=1 --leak-check=full"
                                    " --errors-for-leak-kinds=definite ");
  EXPECT_EQ(run.status, 0) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Hosts, UnloadHost, ::testing::ValuesIn(kHosts),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
