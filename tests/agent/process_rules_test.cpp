// How children are found and how their command line is written: plain rules,
// checked on both platforms.
#include "platform/process_rules.h"

#include <gtest/gtest.h>

#include <set>

namespace netcheck::platform {
namespace {

struct QuotingCase {
  std::vector<std::string> arguments;
  std::string commandLine;
};

TEST(WindowsCommandLine, QuotesOnlyWhatTheArgumentParserWouldSplitOrEat) {
  const QuotingCase cases[] = {
      {{}, "powershell"},
      {{"-Command", "route print -4"}, "powershell -Command \"route print -4\""},
      {{""}, "powershell \"\""},
      {{"plain"}, "powershell plain"},
      {{"tab\there"}, "powershell \"tab\there\""},
      {{"say \"hi\""}, "powershell \"say \\\"hi\\\"\""},
      {{"a\"b"}, "powershell a\\\"b"},
      {{"c:\\dir\\"}, "powershell c:\\dir\\"},
      {{"c:\\my dir\\"}, "powershell \"c:\\my dir\\\\\""},
      {{"back\\\\\"quote"}, "powershell back\\\\\\\\\\\"quote"},
      {{"x\\y z"}, "powershell \"x\\y z\""},
      {{"{$_.IPEnabled -eq $true}"}, "powershell \"{$_.IPEnabled -eq $true}\""},
  };
  for (const auto& c : cases) EXPECT_EQ(windowsCommandLine({"powershell", c.arguments}), c.commandLine);
}

// A file system of named files, for the lookups.
FileProbe filesAt(std::set<std::string> files) {
  return [files = std::move(files)](const std::string& path) { return files.count(path) > 0; };
}

TEST(WindowsLookup, FirstAbsoluteDirectoryAndExtensionInOrder) {
  const auto files = filesAt({"C:\\b\\powershell.exe", "C:\\b\\powershell.bat", "D:\\c\\powershell.com"});
  EXPECT_EQ(findOnWindowsPath("powershell", "C:\\a;C:\\b;D:\\c", ".EXE;.BAT", files).path, "C:\\b\\powershell.exe");
  EXPECT_EQ(findOnWindowsPath("powershell", "C:\\a;C:\\b;D:\\c", ".BAT;.EXE", files).path, "C:\\b\\powershell.bat");
  EXPECT_EQ(findOnWindowsPath("powershell", "D:\\c\\;C:\\b", "", files).path, "D:\\c\\powershell.com");
  // Extensions without a dot, quoted entries, forward slashes.
  EXPECT_EQ(findOnWindowsPath("powershell", "\"C:\\b\"", "exe", files).path, "C:\\b\\powershell.exe");
  EXPECT_EQ(findOnWindowsPath("powershell.exe", "C:/x;C:\\b", ".EXE", files).path, "C:\\b\\powershell.exe");
  EXPECT_EQ(findOnWindowsPath("powershell", "C:\\a", ".EXE", files).failure, ChildFailure::notFound);
  EXPECT_EQ(findOnWindowsPath("powershell", "C:\\b", ".cmd;;.com", files).failure, ChildFailure::notFound);
}

TEST(WindowsLookup, CurrentDirectoryAndRelativeEntriesAreRefused) {
  EXPECT_EQ(findOnWindowsPath("tool", "C:\\a", "", filesAt({".\\tool.exe"})).failure, ChildFailure::refused);
  EXPECT_EQ(findOnWindowsPath("tool", "bin;C:\\a", "", filesAt({"bin\\tool.exe"})).failure, ChildFailure::refused);
  EXPECT_EQ(findOnWindowsPath("tool", "\\bin", "", filesAt({"\\bin\\tool.exe"})).failure, ChildFailure::refused);
  EXPECT_EQ(findOnWindowsPath("tool", "C:bin", "", filesAt({"C:bin\\tool.exe"})).failure, ChildFailure::refused);
  EXPECT_EQ(findOnWindowsPath("sub\\tool", "C:\\a", "", filesAt({"sub\\tool.exe"})).failure, ChildFailure::refused);
  // Found through an absolute entry as well: that one runs.
  const auto both = filesAt({".\\tool.exe", "bin\\tool.exe", "C:\\a\\tool.exe"});
  EXPECT_EQ(findOnWindowsPath("tool", "bin;C:\\a", "", both).path, "C:\\a\\tool.exe");
  EXPECT_EQ(findOnWindowsPath("tool", "\\\\server\\share", "", filesAt({"\\\\server\\share\\tool.exe"})).path,
            "\\\\server\\share\\tool.exe");
}

TEST(PosixLookup, AbsoluteEntriesOnlyInOrder) {
  const auto files = filesAt({"/usr/bin/ip", "/bin/ip", "./ip", "bin/ip", "/opt/x/tool"});
  EXPECT_EQ(findOnPosixPath("ip", "/usr/local/bin:/usr/bin:/bin", files).path, "/usr/bin/ip");
  EXPECT_EQ(findOnPosixPath("ip", "::/bin", files).path, "/bin/ip");
  EXPECT_EQ(findOnPosixPath("ip", "/nowhere", files).failure, ChildFailure::notFound);
  EXPECT_EQ(findOnPosixPath("ip", "/nowhere:", files).failure, ChildFailure::refused);
  EXPECT_EQ(findOnPosixPath("ip", ".:/nowhere", files).failure, ChildFailure::refused);
  EXPECT_EQ(findOnPosixPath("ip", "bin", files).failure, ChildFailure::refused);
  EXPECT_EQ(findOnPosixPath("/opt/x/tool", "", files).path, "/opt/x/tool");
  EXPECT_EQ(findOnPosixPath("bin/ip", "/bin", files).failure, ChildFailure::refused);
}

}  // namespace
}  // namespace netcheck::platform
