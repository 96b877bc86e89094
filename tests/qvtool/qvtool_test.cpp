// qvtool as a user runs it: exit codes, messages and results, on an emulated card.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "fixtures/card_env.h"

namespace {

using qv::test::CardEnv;

struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs qvtool with args (shell words) and the given standard input.
ToolRun Qvtool(const CardEnv& env, const std::string& args, const std::string& input = "") {
  const std::string in = env.dir() + "/stdin", out = env.dir() + "/stdout",
                    err = env.dir() + "/stderr";
  std::ofstream(in, std::ios::binary) << input;
  const std::string cmd =
      std::string(QV_BUILD_DIR) + "/qvtool " + args + " <" + in + " >" + out + " 2>" + err;
  const int status = std::system(cmd.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(out), Slurp(err)};
}

struct UsageCase {
  const char* args;
  int status;
  const char* out_contains;  // on stdout (status 0) or stderr
};

void PrintTo(const UsageCase& c, std::ostream* os) { *os << "qvtool " << c.args; }

class Usage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(Usage, ExitsWithItsCodeAndSaysWhy) {
  CardEnv env(qv::test::CardKind::kNone);
  const UsageCase& c = GetParam();
  const ToolRun r = Qvtool(env, c.args);
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  const std::string& text = c.status == 0 ? r.out : r.err;
  EXPECT_NE(text.find(c.out_contains), std::string::npos) << text;
  if (c.status == 2) {
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(r.out.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cli, Usage,
    ::testing::Values(
        UsageCase{"--help", 0, "commands:"}, UsageCase{"info --help", 0, "usage: qvtool info"},
        UsageCase{"format --help", 0, "usage: qvtool format"},
        UsageCase{"login --help", 0, "--pin-stdin"},
        UsageCase{"logout --help", 0, "usage: qvtool logout"},
        UsageCase{"set-pin --help", 0, "--admin"},
        UsageCase{"unlock --help", 0, "usage: qvtool unlock"},
        UsageCase{"file --help", 0, "file put"}, UsageCase{"file ls --help", 0, "--kind"},
        UsageCase{"file put --help", 0, "usage: qvtool file put"},
        UsageCase{"file get --help", 0, "-o FILE"},
        UsageCase{"file rm --help", 0, "usage: qvtool file rm"},
        UsageCase{"digest --help", 0, "md5|sha1"},
        UsageCase{"random --help", 0, "usage: qvtool random"},
        UsageCase{"frobnicate", 2, "unknown command"},
        UsageCase{"info --bogus", 2, "unknown option"},
        UsageCase{"login --pin 123456", 2, "unknown option"},
        UsageCase{"file", 2, "ls, put, get, rm"}, UsageCase{"file put onlylabel", 2, "needs"},
        UsageCase{"file get", 2, "needs"}, UsageCase{"file ls --kind", 2, "--kind"},
        UsageCase{"file ls --kind x", 2, "--kind"}, UsageCase{"digest sha256", 2, "md5 or sha1"},
        UsageCase{"random", 2, "needs"}, UsageCase{"random -5", 2, "unknown option"},
        UsageCase{"random 12x", 2, "byte count"}, UsageCase{"random 1 2", 2, "too many"},
        UsageCase{"set-pin --admin", 2, "--pin-stdin"}));

TEST(Qvtool, NoArgumentsIsUsage) {
  CardEnv env(qv::test::CardKind::kNone);
  EXPECT_EQ(Qvtool(env, "").status, 2);
}

TEST(Qvtool, InfoShowsReaderAtrAndStore) {
  CardEnv env;
  const ToolRun r = Qvtool(env, "info");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("reader: USB1"), std::string::npos);
  EXPECT_NE(r.out.find("answer to reset: 3b6d000052562932"), std::string::npos);
  EXPECT_NE(r.out.find("key store: quorvane"), std::string::npos);
  const ToolRun j = Qvtool(env, "info --json");
  EXPECT_NE(j.out.find("\"store\": \"quorvane\""), std::string::npos) << j.out;
}

TEST(Qvtool, LibraryFailureExitsOneWithTheCodeName) {
  CardEnv env;
  CardEnv::SetPort("none");
  const ToolRun r = Qvtool(env, "info");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("ERR_NO_READER"), std::string::npos) << r.err;

  CardEnv::SetPort("USB1");
  const ToolRun missing = Qvtool(env, "file get nothing --kind 0");
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("ERR_READER_CLOSE (-11003)"), std::string::npos) << missing.err;
}

TEST(Qvtool, FileRoundTrip) {
  CardEnv env;
  const std::string sample = env.dir() + "/sample.bin", back = env.dir() + "/back.bin";
  std::string bytes(300, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  std::ofstream(sample, std::ios::binary) << bytes;

  EXPECT_EQ(Qvtool(env, "file put doc --kind 5 " + sample).status, 0);
  EXPECT_EQ(Qvtool(env, "file put other --kind 5 -", "abc").status, 0);
  const ToolRun ls = Qvtool(env, "file ls --kind 5");
  EXPECT_EQ(ls.out, "doc\nother\n");
  EXPECT_EQ(Qvtool(env, "file ls --kind 5 --json").out,
            "{\"kind\": 5, \"count\": 2, \"labels\": [\"doc\", \"other\"]}\n");
  EXPECT_EQ(Qvtool(env, "file get other --kind 5").out, "616263\n");
  ASSERT_EQ(Qvtool(env, "file get doc --kind 5 -o " + back).status, 0);
  EXPECT_EQ(Slurp(back), bytes);
  EXPECT_EQ(Qvtool(env, "file rm doc --kind 5").status, 0);
  EXPECT_EQ(Qvtool(env, "file ls --kind 5").out, "other\n");
  EXPECT_EQ(Qvtool(env, "file rm doc --kind 5").status, 1);
}

TEST(Qvtool, DigestAndRandomNeedNoCard) {
  CardEnv env(qv::test::CardKind::kNone);
  CardEnv::SetPort("none");
  EXPECT_EQ(Qvtool(env, "digest md5", "abc").out, "900150983cd24fb0d6963f7d28e17f72\n");
  EXPECT_EQ(Qvtool(env, "digest sha1", "abc").out, "a9993e364706816aba3e25717850c26c9cd0d89d\n");
  const ToolRun r = Qvtool(env, "random 40");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out.size(), 81u);
  EXPECT_EQ(Qvtool(env, "random 0").out, "\n");
  const std::string raw = env.dir() + "/random.bin";
  ASSERT_EQ(Qvtool(env, "random 1000 -o " + raw).status, 0);
  EXPECT_EQ(Slurp(raw).size(), 1000u);
}

TEST(Qvtool, PinCommands) {
  CardEnv env;
  EXPECT_EQ(Qvtool(env, "login --pin-stdin", "123456\n").status, 0);
  const ToolRun wrong = Qvtool(env, "login --pin-stdin", "000000\n");
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.err.find("ERR_PIN"), std::string::npos);
  EXPECT_EQ(wrong.err.find("000000"), std::string::npos);
  EXPECT_EQ(Qvtool(env, "set-pin --pin-stdin", "123456\n654321\n").status, 0);
  EXPECT_EQ(Qvtool(env, "login --pin-stdin", "654321\n").status, 0);
  EXPECT_EQ(Qvtool(env, "set-pin --admin --pin-stdin", "111111\n").status, 0);
  EXPECT_EQ(Qvtool(env, "login --pin-stdin", "111111\n").status, 0);
  EXPECT_EQ(Qvtool(env, "unlock").status, 0);
  EXPECT_EQ(Qvtool(env, "login --pin-stdin", "123456\n").status, 0);
  EXPECT_EQ(Qvtool(env, "logout").status, 0);
  EXPECT_EQ(Qvtool(env, "login --pin-stdin", "").status, 2);
}

TEST(Qvtool, FormatBlankCard) {
  CardEnv env(qv::test::CardKind::kBlank);
  const ToolRun r = Qvtool(env, "format");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(Qvtool(env, "info").out.find("key store: quorvane"), std::string::npos);
}

}  // namespace
