// The child-process facility with real children: the fake_child helper,
// copied into scratch folders and found through PATH as netcheck finds
// PowerShell.
#include "platform/process.h"

#include <gtest/gtest.h>

#include "support/child_programs.h"

namespace netcheck::platform {
namespace {

using namespace std::chrono_literals;
using testing_support::kPathListSeparator;
using testing_support::ScopedEnvironment;
using testing_support::ScratchFolder;

std::vector<std::string> nulSeparated(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
    parts.push_back(text.substr(start, end - start));
  return parts;
}

class ChildProcess : public testing::Test {
 protected:
  ChildProcess() : path_("PATH", (scratch_.path() / "bin").string()) { scratch_.installFake("bin", "fakechild"); }

  ChildResult run(std::vector<std::string> arguments, std::chrono::milliseconds limit = 30s) {
    return runChild({"fakechild", std::move(arguments)}, limit);
  }

  ScratchFolder scratch_;
  ScopedEnvironment path_;
};

TEST_F(ChildProcess, CapturesStandardOutputByteForByte) {
  const std::string bytes = std::string("line one\r\nline two\n\xff\xfe stray\0nul", 32) + "\n\n";
  const ChildResult result = run({"print", scratch_.write("fixture", bytes).string()});
  EXPECT_EQ(result.failure, ChildFailure::none);
  EXPECT_EQ(result.output, bytes);
}

TEST_F(ChildProcess, NonZeroExitFailsAndDropsWhatWasWritten) {
  const ChildResult result = run({"fail", "1", "a whole route table"});
  EXPECT_EQ(result.failure, ChildFailure::exitStatus);
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(run({"fail", "0", "fine"}).output, "fine");
}

TEST_F(ChildProcess, FloodOnBothPipesAtOnceNeitherDeadlocksNorLeaksStandardError) {
  const std::size_t megabyte = 1 << 20;
  const ChildResult result = run({"flood", std::to_string(megabyte)});
  ASSERT_EQ(result.failure, ChildFailure::none);
  ASSERT_EQ(result.output.size(), megabyte);
  for (std::size_t i = 0; i < megabyte; i += 4093) ASSERT_EQ(result.output[i], static_cast<char>('a' + i % 26)) << i;
}

TEST_F(ChildProcess, ChildThatNeverEndsIsKilledAtTheLimit) {
  const ChildResult result = run({"hang"}, 300ms);
  EXPECT_EQ(result.failure, ChildFailure::timedOut);
  EXPECT_EQ(result.output, "");
}

TEST_F(ChildProcess, DescendantHoldingTheOutputOpenEndsInATimeOutNotAHang) {
  const auto self = scratch_.path() / "bin" / (std::string("fakechild") + (testing_support::kWindowsPaths ? ".exe" : ""));
  EXPECT_EQ(run({"orphan", self.string()}, 1500ms).failure, ChildFailure::timedOut);
}

TEST_F(ChildProcess, OutputBeyondTheLimitIsAReadFailure) {
  const auto file = scratch_.write("big", std::string(5000, 'x'));
  EXPECT_EQ(runChild({"fakechild", {"print", file.string()}}, 30s, 4096).failure, ChildFailure::readFailed);
  EXPECT_EQ(runChild({"fakechild", {"print", file.string()}}, 30s, 5000).output.size(), 5000u);
}

TEST_F(ChildProcess, StandardInputIsTheNullDevice) { EXPECT_EQ(run({"stdin"}).output, "0"); }

TEST_F(ChildProcess, ArgumentsArriveIntactUnderTheNameAsWritten) {
  const std::vector<std::string> arguments = {
      "args",        "two words", "",          "say \"hi\"",    "trailing\\",   "with space\\",
      "c:\\dir\\",   "\\\\\"",     "tab\there", "a\\\\\"b c",     "-Command",     "{$_.IPEnabled -eq $true}",
  };
  const ChildResult result = run(arguments);
  ASSERT_EQ(result.failure, ChildFailure::none);
  std::vector<std::string> expected = {"fakechild"};
  expected.insert(expected.end(), arguments.begin(), arguments.end());
  EXPECT_EQ(nulSeparated(result.output), expected);
}

TEST_F(ChildProcess, UnknownProgramIsNotFound) {
  EXPECT_EQ(runChild({"no-such-program-here", {}}, 5s).failure, ChildFailure::notFound);
}

// A program planted in the working folder must not run in place of the real
// one, whether PATH names that folder relatively or not at all.
TEST_F(ChildProcess, ProgramOnlyInTheCurrentDirectoryIsRefused) {
  scratch_.installFake("work", "plantedtool");
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(scratch_.path() / "work");
  const std::string absolute = (scratch_.path() / "bin").string();
  ChildResult viaDot, viaRelative;
  {
    ScopedEnvironment path("PATH", absolute + kPathListSeparator + ".");
    viaDot = runChild({"plantedtool", {"args"}}, 5s);
  }
  {
    ScopedEnvironment path("PATH", absolute + kPathListSeparator + "../work");
    viaRelative = runChild({"plantedtool", {"args"}}, 5s);
  }
  const ChildResult sameNameInPath = runChild({"fakechild", {"args"}}, 5s);
  std::filesystem::current_path(before);
  EXPECT_EQ(viaDot.failure, ChildFailure::refused);
  EXPECT_EQ(viaRelative.failure, ChildFailure::refused);
  EXPECT_EQ(sameNameInPath.failure, ChildFailure::none);
}

}  // namespace
}  // namespace netcheck::platform
