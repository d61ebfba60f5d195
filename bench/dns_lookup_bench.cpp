// One name with one A and one AAAA record, looked up again and again from a
// knotd on loopback: our stub resolver, c-ares's ares_getaddrinfo (with one
// channel for the whole run, and with a new channel per lookup) and kdig
// (a process per lookup). Prints median wall and CPU time per lookup.
//   dns_lookup_bench PORT [LOOKUPS]
#include <ares.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "probe/dns/stub_resolver.h"
#include "probe/resolve.h"

extern char** environ;

namespace {

using namespace netcheck;

constexpr const char* kName = "both.netcheck.test";
constexpr auto kTimeCap = std::chrono::seconds(30);  // per method, whatever the count

double processCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double childrenCpuSeconds() {
  rusage usage;
  getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Figures {
  double wallMicros = 0;
  double cpuMicros = 0;
  int done = 0;
  int failed = 0;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Method {
  explicit Method(std::function<bool()> f, bool children = false) : lookup(std::move(f)), cpuOfChildren(children) {}
  std::function<bool()> lookup;
  bool cpuOfChildren;  // a child process does the work
  std::vector<double> wall, cpu;
  Figures figures;
};

void measureOnce(Method& m) {
  const double cpu0 = m.cpuOfChildren ? childrenCpuSeconds() : processCpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  const bool ok = m.lookup();
  const auto t1 = std::chrono::steady_clock::now();
  const double cpu1 = m.cpuOfChildren ? childrenCpuSeconds() : processCpuSeconds();
  m.wall.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  m.cpu.push_back((cpu1 - cpu0) * 1e6);
  ++m.figures.done;
  m.figures.failed += !ok;
}

// Takes turns between the methods, one lookup each per round, so a busy
// machine slows them all alike; at most `count` rounds and kTimeCap.
void measure(std::vector<Method*> methods, int count) {
  for (Method* m : methods)
    for (int i = 0; i < 10; ++i) m->lookup();  // warm caches and the server
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count && std::chrono::steady_clock::now() - start < kTimeCap; ++i)
    for (Method* m : methods) measureOnce(*m);
  for (Method* m : methods) {
    m->figures.wallMicros = median(m->wall);
    m->figures.cpuMicros = median(m->cpu);
  }
}

bool stubLookup(std::uint16_t port) {
  dns::StubSettings settings;
  settings.servers = {"127.0.0.1:" + std::to_string(port)};
  settings.hostsFile = "/etc/hosts";  // c-ares reads it too
  const dns::DialFunction dial = [port](std::string_view, platform::Deadline deadline) {
    return dialProbeServer("127.0.0.1", port, deadline, std::chrono::seconds(3));
  };
  const auto result = dns::lookupAddresses(kName, settings, dial);
  return !result.error && result.addresses.size() == 2;
}

struct AresDone {
  bool finished = false;
  int addresses = 0;
};

void aresCallback(void* arg, int status, int, ares_addrinfo* info) {
  auto* done = static_cast<AresDone*>(arg);
  done->finished = true;
  if (status == ARES_SUCCESS && info) {
    for (ares_addrinfo_node* n = info->nodes; n; n = n->ai_next) ++done->addresses;
    ares_freeaddrinfo(info);
  }
}

ares_channel newChannel(std::uint16_t port) {
  ares_channel channel;
  ares_options options{};
  options.timeout = 5000;
  options.tries = 2;
  if (ares_init_options(&channel, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES) != ARES_SUCCESS) std::abort();
  const std::string servers = "127.0.0.1:" + std::to_string(port);
  if (ares_set_servers_ports_csv(channel, servers.c_str()) != ARES_SUCCESS) std::abort();
  return channel;
}

bool aresLookup(ares_channel channel) {
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  AresDone done;
  ares_getaddrinfo(channel, kName, nullptr, &hints, aresCallback, &done);
  while (!done.finished) {
    fd_set readers, writers;
    FD_ZERO(&readers);
    FD_ZERO(&writers);
    const int nfds = ares_fds(channel, &readers, &writers);
    if (nfds == 0) break;
    timeval tv;
    timeval* wait = ares_timeout(channel, nullptr, &tv);
    select(nfds, &readers, &writers, nullptr, wait);
    ares_process(channel, &readers, &writers);
  }
  return done.addresses == 2;
}

bool kdigLookup(std::uint16_t port) {
  const std::string server = "@127.0.0.1";
  const std::string portText = std::to_string(port);
  std::vector<std::string> args = {"kdig", server, "-p", portText, "+short", "+time=5", "+retry=1",
                                   kName, "A", kName, "AAAA"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = posix_spawnp(&pid, "kdig", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void print(const char* what, const Figures& f) {
  std::printf("%-34s %10.1f %10.1f %8d %7d\n", what, f.wallMicros, f.cpuMicros, f.done, f.failed);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [LOOKUPS]\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const int count = argc > 2 ? std::atoi(argv[2]) : 1000;
  ares_library_init(ARES_LIB_INIT_ALL);

  ares_channel shared = newChannel(port);
  Method ours{[&] { return stubLookup(port); }};
  Method aresShared{[&] { return aresLookup(shared); }};
  Method aresFresh{[&] {
    ares_channel channel = newChannel(port);
    const bool ok = aresLookup(channel);
    ares_destroy(channel);
    return ok;
  }};
  Method kdigMethod{[&] { return kdigLookup(port); }, true};
  measure({&ours, &aresShared, &aresFresh}, count);
  measure({&kdigMethod}, std::min(count, 200));
  ares_destroy(shared);
  ares_library_cleanup();
  const Figures& o = ours.figures;
  const Figures& s1 = aresShared.figures;
  const Figures& s2 = aresFresh.figures;
  const Figures& k = kdigMethod.figures;

  std::printf("%s, A + AAAA from knotd on 127.0.0.1:%u\n", kName, port);
  std::printf("%-34s %10s %10s %8s %7s\n", "per lookup (median)", "wall us", "CPU us", "lookups", "failed");
  print("netcheck stub resolver", o);
  print("c-ares ares_getaddrinfo, one channel", s1);
  print("c-ares, a new channel per lookup", s2);
  print("kdig (a process per lookup)", k);
  std::printf("ours / c-ares (one channel):   wall %.2f  CPU %.2f\n", o.wallMicros / s1.wallMicros,
              o.cpuMicros / s1.cpuMicros);
  std::printf("ours / c-ares (new channel):   wall %.2f  CPU %.2f\n", o.wallMicros / s2.wallMicros,
              o.cpuMicros / s2.cpuMicros);
  std::printf("ours / kdig:                   wall %.3f  CPU %.3f\n", o.wallMicros / k.wallMicros,
              o.cpuMicros / k.cpuMicros);
  return o.failed || s1.failed || s2.failed || k.failed ? 1 : 0;
}
