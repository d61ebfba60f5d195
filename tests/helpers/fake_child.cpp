// A stand-in for the programs that netcheck starts as children. Tests copy it
// under the name they need (powershell, for one) into a folder of their own
// and put that folder on PATH.
//
//   fake_child print FILE       FILE's bytes on stdout
//   fake_child fail N TEXT      TEXT on stdout, then exit status N
//   fake_child flood BYTES      BYTES on stdout and as many on stderr, interleaved
//   fake_child hang             never ends
//   fake_child orphan SELF      leaves `SELF hang` running with our stdout, and exits 0
//   fake_child args ...         every argv entry, argv[0] too, each ended by a NUL
//   fake_child stdin            how many bytes standard input held
//   fake_child -Command SCRIPT  PowerShell as netcheck runs it: the adapter query prints
//                               $NETCHECK_FAKE_ADAPTERS, the route script $NETCHECK_FAKE_ROUTES,
//                               anything else is refused; exits with $NETCHECK_FAKE_EXIT;
//                               with $NETCHECK_FAKE_ECHO set it prints its arguments instead.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

constexpr bool kWindows = std::filesystem::path::preferred_separator == '\\';

void put(FILE* stream, const std::string& bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stream);
  std::fflush(stream);
}

std::string fileBytes(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

[[noreturn]] void hang() {
  while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}

int printArguments(int argc, char** argv) {
  std::string out;
  for (int i = 0; i < argc; ++i) out.append(argv[i]).push_back('\0');
  put(stdout, out);
  return 0;
}

int powershell(int argc, char** argv) {
  if (std::getenv("NETCHECK_FAKE_ECHO")) return printArguments(argc, argv);
  const std::string script = argc == 3 ? argv[2] : "";
  const char* fixture = nullptr;
  if (script ==
      "Get-WmiObject Win32_NetworkAdapterConfiguration | Where-Object {$_.IPEnabled -eq $true} | "
      "Select-Object Description, IPAddress, DNSServerSearchOrder | ConvertTo-Json")
    fixture = std::getenv("NETCHECK_FAKE_ADAPTERS");
  else if (script == "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; route print -4")
    fixture = std::getenv("NETCHECK_FAKE_ROUTES");
  else {
    put(stderr, "fake powershell: unexpected command line\n");
    return 2;
  }
  if (fixture && *fixture) put(stdout, fileBytes(fixture));
  const char* status = std::getenv("NETCHECK_FAKE_EXIT");
  return status ? std::atoi(status) : 0;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // Bytes as given: no CRLF translation on our streams.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
#endif
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "-Command") return powershell(argc, argv);
  if (mode == "print" && argc == 3) {
    put(stdout, fileBytes(argv[2]));
    return 0;
  }
  if (mode == "fail" && argc == 4) {
    put(stdout, argv[3]);
    return std::atoi(argv[2]);
  }
  if (mode == "flood" && argc == 3) {
    const std::size_t total = std::strtoull(argv[2], nullptr, 10);
    std::string chunk(4096, '\0');
    for (std::size_t done = 0; done < total; done += chunk.size()) {
      chunk.resize(std::min<std::size_t>(4096, total - done));
      for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>('a' + (done + i) % 26);
      put(stdout, chunk);
      put(stderr, chunk);
    }
    return 0;
  }
  if (mode == "hang") hang();
  if (mode == "orphan" && argc == 3) {
    const std::string self = argv[2];
    const std::string command = kWindows ? "start \"\" /b \"" + self + "\" hang" : "'" + self + "' hang &";
    return std::system(command.c_str()) == 0 ? 0 : 3;
  }
  if (mode == "args") return printArguments(argc, argv);
  if (mode == "stdin") {
    std::size_t count = 0;
    char buffer[4096];
    while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, stdin)) count += got;
    put(stdout, std::to_string(count));
    return 0;
  }
  put(stderr, "fake_child: unknown mode\n");
  return 64;
}
