#include "platform/process.h"

#include <windows.h>

#include <memory>

#include "platform/process_rules.h"
#include "platform/windows/wide.h"

namespace netcheck::platform {

namespace {

using Clock = std::chrono::steady_clock;

class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : h_(other.h_) { other.h_ = nullptr; }
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  HANDLE* out() { return &h_; }
  void reset() {
    if (h_) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_;
};

std::string environmentVariable(const wchar_t* name) {
  const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  const DWORD length = GetEnvironmentVariableW(name, value.data(), size);
  value.resize(length < size ? length : 0);
  return toUtf8(value);
}

bool isFile(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(toWide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// One pipe drained on a thread of its own: anonymous pipes have no
// overlapped reads, and a child that fills the pipe we are not reading would
// stall for ever. The thread shares ownership, so after a time-out we can
// walk away from a read that a stray descendant keeps open.
struct Drain {
  Handle pipe;
  bool keep = false;
  std::size_t limit = 0;
  std::string data;
  bool failed = false;
  bool overLimit = false;
};

DWORD WINAPI drainPipe(void* parameter) {
  const std::shared_ptr<Drain> drain = *static_cast<std::shared_ptr<Drain>*>(parameter);
  delete static_cast<std::shared_ptr<Drain>*>(parameter);
  char buffer[65536];
  while (true) {
    DWORD got = 0;
    if (!ReadFile(drain->pipe.get(), buffer, sizeof buffer, &got, nullptr)) {
      // The write end closed: the end of the output.
      drain->failed = GetLastError() != ERROR_BROKEN_PIPE;
      break;
    }
    if (!drain->keep) continue;
    if (drain->data.size() + got > drain->limit) {
      drain->overLimit = true;
      break;
    }
    drain->data.append(buffer, got);
  }
  drain->pipe.reset();
  return 0;
}

Handle startDrain(const std::shared_ptr<Drain>& drain) {
  auto* parameter = new std::shared_ptr<Drain>(drain);
  Handle thread(CreateThread(nullptr, 0, drainPipe, parameter, 0, nullptr));
  if (!thread.get()) delete parameter;
  return thread;
}

// Read end ours (not inherited), write end the child's.
bool makePipe(Handle& readEnd, Handle& writeEnd) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  if (!CreatePipe(readEnd.out(), writeEnd.out(), &inherit, 0)) return false;
  return SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
}

// A job that kills everything in it when its last handle closes: on a
// time-out the whole tree goes, and nothing outlives the call.
Handle makeJob() {
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job.get()) return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) job.reset();
  return job;
}

}  // namespace

ChildResult runChild(const ChildCommand& command, std::chrono::milliseconds limit, std::size_t outputLimit) {
  const ProgramLookup lookup =
      findOnWindowsPath(command.program, environmentVariable(L"PATH"), environmentVariable(L"PATHEXT"), isFile);
  if (lookup.failure != ChildFailure::none) return {lookup.failure, {}};

  auto out = std::make_shared<Drain>();
  auto err = std::make_shared<Drain>();
  out->keep = true;
  out->limit = outputLimit;
  Handle outWrite, errWrite;
  if (!makePipe(out->pipe, outWrite) || !makePipe(err->pipe, errWrite)) return {ChildFailure::notStarted, {}};
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  Handle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
  if (!nul.get()) return {ChildFailure::notStarted, {}};

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nul.get();
  startup.hStdOutput = outWrite.get();
  startup.hStdError = errWrite.get();
  std::wstring commandLine = toWide(windowsCommandLine(command));
  PROCESS_INFORMATION started{};
  Handle job = makeJob();
  // Suspended only until it is in the job, so not even its first instant
  // runs outside; no other flag, so it shares our console as any child would.
  if (!CreateProcessW(toWide(lookup.path).c_str(), commandLine.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED,
                      nullptr, nullptr, &startup, &started))
    return {ChildFailure::notStarted, {}};
  Handle process(started.hProcess), mainThread(started.hThread);
  if (job.get() && !AssignProcessToJobObject(job.get(), process.get())) job.reset();
  ResumeThread(mainThread.get());
  // Only the child holds the write ends now, so its exit ends our reads.
  outWrite.reset();
  errWrite.reset();
  nul.reset();

  const auto kill = [&] {
    if (job.get()) TerminateJobObject(job.get(), 1);
    TerminateProcess(process.get(), 1);
  };
  Handle outThread = startDrain(out);
  Handle errThread = startDrain(err);
  if (!outThread.get() || !errThread.get()) {
    kill();
    return {ChildFailure::readFailed, {}};
  }

  const auto deadline = Clock::now() + limit;
  HANDLE pending[3] = {process.get(), outThread.get(), errThread.get()};
  DWORD count = 3;
  while (count > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const DWORD wait = left <= 0 ? 0 : left >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(left);
    const DWORD which = WaitForMultipleObjects(count, pending, FALSE, wait);
    if (which == WAIT_TIMEOUT) {
      kill();
      return {ChildFailure::timedOut, {}};
    }
    if (which >= WAIT_OBJECT_0 + count) {
      kill();
      return {ChildFailure::readFailed, {}};
    }
    const HANDLE done = pending[which - WAIT_OBJECT_0];
    for (DWORD i = which - WAIT_OBJECT_0; i + 1 < count; ++i) pending[i] = pending[i + 1];
    --count;
    if (done == outThread.get() && out->overLimit) {
      kill();
      return {ChildFailure::readFailed, {}};
    }
  }

  DWORD exitCode = 1;
  if (!GetExitCodeProcess(process.get(), &exitCode)) return {ChildFailure::exitStatus, {}};
  if (out->failed) return {ChildFailure::readFailed, {}};
  if (exitCode != 0) return {ChildFailure::exitStatus, {}};
  return {ChildFailure::none, std::move(out->data)};
}

}  // namespace netcheck::platform
