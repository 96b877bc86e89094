// The library's diagnostics stay off a host's standard output: programs that load the PKCS #11
// module (and with it the library) write their result there, a key list for authorized_keys or
// a DER file. With no reader the library prints "Open Reader Error", on standard error.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "fixtures/card_env.h"

namespace {

using qv::test::CardEnv;
using qv::test::ToolRun;

ToolRun Shell(const CardEnv& env, const std::string& command) {
  const std::string out = env.dir() + "/host.out", err = env.dir() + "/host.err";
  const int status = std::system(("(" + command + ") </dev/null >" + out + " 2>" + err).c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, qv::test::Slurp(out), qv::test::Slurp(err)};
}

TEST(HostOutput, NoReaderLeavesTheClientsStandardOutputEmpty) {
#if defined(QV_SANITIZED_BUILD)
  GTEST_SKIP() << "the Debian clients cannot load a sanitized module";
#endif
  CardEnv env;
  CardEnv::SetPort("none");
  const std::string module = QV_PKCS11_MODULE;
  const char* const kClients[] = {
      "ssh-keygen -D ",
      "pkcs11-tool --read-object --type pubkey --id 02 --module ",
      "p11tool --list-all 'pkcs11:token=quorvane' --provider ",
  };
  for (const char* client : kClients) {
    SCOPED_TRACE(client);
    const ToolRun run = Shell(env, client + module);
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("Open Reader Error\n"), std::string::npos) << run.err;
  }
}

}  // namespace
