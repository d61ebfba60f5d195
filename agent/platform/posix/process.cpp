#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/process_rules.h"

extern char** environ;

namespace netcheck::platform {

namespace {

using Clock = std::chrono::steady_clock;

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

struct Pipe {
  Fd read, write;
};

bool openPipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  // Our end never blocks, so one poll loop serves both pipes and the clock.
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  p.read.reset(fds[0]);
  p.write.reset(fds[1]);
  return true;
}

// A descriptor that becomes readable when the child exits, where the kernel
// offers one; without it we look at the child on a short tick instead.
int openPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  return -1;
}

// Kills the child's whole process group (it leads its own), so helpers it
// started die with it, and reaps the child unless that already happened. The
// group id stays reserved while any member lives, so this never hits a
// stranger.
void killGroup(pid_t pid, bool reaped) {
  ::kill(-pid, SIGKILL);
  if (reaped) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

ChildResult runChild(const ChildCommand& command, std::chrono::milliseconds limit, std::size_t outputLimit) {
  const char* pathVariable = std::getenv("PATH");
  const ProgramLookup lookup =
      findOnPosixPath(command.program, pathVariable ? pathVariable : "/usr/bin:/bin", isExecutableFile);
  if (lookup.failure != ChildFailure::none) return {lookup.failure, {}};

  Pipe out, err;
  if (!openPipe(out) || !openPipe(err)) return {ChildFailure::notStarted, {}};

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2);
  // Its own process group, so that a time-out can take its descendants too;
  // default signal handling, so an ignored SIGPIPE of ours does not leak in.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);

  // The name as written is what the child sees as argv[0].
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& arg : command.arguments) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, lookup.path.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  out.write.reset();
  err.write.reset();
  if (spawned != 0) return {ChildFailure::notStarted, {}};

  Fd pidFd(openPidFd(pid));
  const auto deadline = Clock::now() + limit;
  std::string output;
  bool outOpen = true, errOpen = true, exited = false, readFailed = false;
  int status = 0;
  char buffer[65536];

  while (outOpen || errOpen || !exited) {
    if (!exited) {
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        exited = true;
        pidFd.reset();
        continue;
      }
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      // Also when the child itself is gone but a descendant still holds
      // its pipes open.
      killGroup(pid, exited);
      return {ChildFailure::timedOut, {}};
    }
    pollfd fds[3];
    nfds_t count = 0;
    if (outOpen) fds[count++] = {out.read.get(), POLLIN, 0};
    if (errOpen) fds[count++] = {err.read.get(), POLLIN, 0};
    const bool watchPid = !exited && pidFd.get() >= 0;
    if (watchPid) fds[count++] = {pidFd.get(), POLLIN, 0};
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    if (!exited && !watchPid && wait > 10) wait = 10;
    const int ready = ::poll(fds, count, static_cast<int>(wait));
    if (ready < 0 && errno != EINTR) {
      killGroup(pid, exited);
      return {ChildFailure::readFailed, {}};
    }
    if (ready <= 0) continue;
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0 || fds[i].fd == pidFd.get()) continue;
      const bool isOut = fds[i].fd == out.read.get();
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        if (!isOut) continue;  // standard error is drained and dropped
        if (output.size() + static_cast<std::size_t>(n) > outputLimit) {
          killGroup(pid, exited);
          return {ChildFailure::readFailed, {}};
        }
        output.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        if (n < 0 && isOut) readFailed = true;
        (isOut ? outOpen : errOpen) = false;
        (isOut ? out.read : err.read).reset();
      }
    }
  }

  if (readFailed) return {ChildFailure::readFailed, {}};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {ChildFailure::exitStatus, {}};
  return {ChildFailure::none, std::move(output)};
}

}  // namespace netcheck::platform
