// Child processes on Windows: CreateProcessW with a command line quoted as the C run time
// splits it, the window hidden (STARTF_USESHOWWINDOW, SW_HIDE) and CREATE_NO_WINDOW, and
// handle inheritance limited to the child's three standard handles through
// PROC_THREAD_ATTRIBUTE_HANDLE_LIST (so that no other handle of this process, inheritable or
// not, reaches the child). endWithParent puts the child in a job object that kills whatever
// is left in it when its last handle closes (this process ending, however it ends), and
// when the child itself has exited. Windows has no signals: Kill and Terminate both end the
// process at once (TerminateProcess, TerminateJobObject), and the status then reports the
// signal the Linux half would have sent (9 or 15), so callers read one meaning on both.
// Descriptors beyond the three standard ones (extraFds) reach the child as the C run time's
// descriptors 3, 4, ...: the parent hands over the run time's descriptor table in
// STARTUPINFOW's cbReserved2/lpReserved2 block, which the child's run time reads at start-up
// (an int count, one flag byte per descriptor, then one HANDLE per descriptor, unaligned).
#include "platform/process.h"

#include <windows.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/wide.h"

namespace tavro::platform {
namespace {

Error startError(const std::string& path, DWORD err) { return Wrap("start {}: {}", path, SystemError(static_cast<int>(err))); }

// One argument as CommandLineToArgvW and the C run time read it back.
void appendQuoted(std::wstring& cmd, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      cmd.append(backslashes * 2, L'\\');  // before the closing quote
      break;
    }
    if (*it == L'"') {
      cmd.append(backslashes * 2 + 1, L'\\');
    } else {
      cmd.append(backslashes, L'\\');
    }
    cmd += *it;
  }
  cmd += L'"';
}

std::wstring commandLine(const std::string& path, const std::vector<std::string>& args) {
  std::wstring cmd;
  appendQuoted(cmd, Widen(path));
  for (const std::string& a : args) {
    cmd += L' ';
    appendQuoted(cmd, Widen(a));
  }
  return cmd;
}

// An anonymous pipe; neither end inheritable (the child's end is made so only for its start).
Result<std::pair<UniqueFd, UniqueFd>> makePipe() {
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, nullptr, 0)) return SystemError(static_cast<int>(::GetLastError()));
  return std::pair{UniqueFd(r), UniqueFd(w)};
}

// An inheritable handle for one standard stream of the child, closed once it has started.
Result<UniqueFd> childHandle(Stdio mode, const UniqueFd& pipeEnd, DWORD stdId) {
  HANDLE self = ::GetCurrentProcess();
  HANDLE source = nullptr;
  if (mode == Stdio::kPipe) {
    source = pipeEnd.get();
  } else if (mode == Stdio::kInherit) {
    source = ::GetStdHandle(stdId);
  }
  if (source != nullptr && source != INVALID_HANDLE_VALUE) {
    HANDLE dup = nullptr;
    if (::DuplicateHandle(self, source, self, &dup, 0, TRUE, DUPLICATE_SAME_ACCESS)) return UniqueFd(dup);
    if (mode == Stdio::kPipe) return SystemError(static_cast<int>(::GetLastError()));
  }
  // kNull, or a standard stream this process does not have: the null device.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                             OPEN_EXISTING, 0, nullptr);
  if (nul == INVALID_HANDLE_VALUE) return SystemError(static_cast<int>(::GetLastError()));
  return UniqueFd(nul);
}

// A job whose processes all end when its last handle closes.
HANDLE killOnCloseJob() {
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    ::CloseHandle(job);
    return nullptr;
  }
  return job;
}

struct AttributeList {
  std::vector<char> storage;
  LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
  ~AttributeList() {
    if (list != nullptr) ::DeleteProcThreadAttributeList(list);
  }
};

// The C run time's descriptor flags in that block.
constexpr unsigned char kFOpen = 0x01;
constexpr unsigned char kFPipe = 0x08;
constexpr unsigned char kFDev = 0x40;

// The descriptor table of the child: 0-2 its standard handles, then `extra` in order.
std::vector<unsigned char> crtDescriptorBlock(const std::vector<HANDLE>& fds) {
  const int count = static_cast<int>(fds.size());
  std::vector<unsigned char> block(sizeof(int) + fds.size() * (1 + sizeof(HANDLE)));
  std::memcpy(block.data(), &count, sizeof count);
  unsigned char* flags = block.data() + sizeof(int);
  unsigned char* handles = flags + fds.size();
  for (std::size_t i = 0; i < fds.size(); ++i) {
    HANDLE h = fds[i] != nullptr ? fds[i] : INVALID_HANDLE_VALUE;
    unsigned char f = 0;
    if (h != INVALID_HANDLE_VALUE) {
      const DWORD type = ::GetFileType(h);
      f = kFOpen | (type == FILE_TYPE_PIPE ? kFPipe : type == FILE_TYPE_CHAR ? kFDev : 0);
    }
    flags[i] = f;
    std::memcpy(handles + i * sizeof(HANDLE), &h, sizeof h);
  }
  return block;
}

struct Started {
  HANDLE process;
  DWORD pid;
  HANDLE job;
};

// Creates the process with exactly its standard handles and `extra` inherited (`extra` also
// as its descriptors 3, 4, ...); the job (when asked) holds it before it runs its first
// instruction.
Result<Started> create(const std::string& path, const std::vector<std::string>& args, HANDLE in, HANDLE out, HANDLE err,
                       DWORD extraFlags, bool inJob, const std::vector<HANDLE>& extra = {}) {
  std::vector<HANDLE> inherit;
  for (HANDLE h : {in, out, err}) {
    if (h != nullptr && std::find(inherit.begin(), inherit.end(), h) == inherit.end()) inherit.push_back(h);
  }
  for (HANDLE h : extra) {
    if (std::find(inherit.begin(), inherit.end(), h) == inherit.end()) inherit.push_back(h);
  }
  AttributeList attrs;
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  attrs.storage.resize(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrs.storage.data());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return startError(path, ::GetLastError());
  attrs.list = list;
  if (!inherit.empty() && !::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                                       inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return startError(path, ::GetLastError());
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | (inherit.empty() ? 0 : STARTF_USESTDHANDLES);
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = list;
  std::vector<unsigned char> descriptors;
  if (!extra.empty()) {
    std::vector<HANDLE> table = {in, out, err};
    table.insert(table.end(), extra.begin(), extra.end());
    descriptors = crtDescriptorBlock(table);
    si.StartupInfo.cbReserved2 = static_cast<WORD>(descriptors.size());
    si.StartupInfo.lpReserved2 = descriptors.data();
  }

  HANDLE job = nullptr;
  if (inJob) {
    job = killOnCloseJob();
    if (job == nullptr) return startError(path, ::GetLastError());
  }
  std::wstring app = Widen(path);
  std::wstring cmd = commandLine(path, args);
  PROCESS_INFORMATION pi{};
  const DWORD flags = EXTENDED_STARTUPINFO_PRESENT | extraFlags | (inJob ? CREATE_SUSPENDED : 0);
  if (!::CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, inherit.empty() ? FALSE : TRUE, flags, nullptr,
                        nullptr, &si.StartupInfo, &pi)) {
    const DWORD e = ::GetLastError();
    if (job != nullptr) ::CloseHandle(job);
    return startError(path, e);
  }
  if (inJob) {
    if (!::AssignProcessToJobObject(job, pi.hProcess)) {
      const DWORD e = ::GetLastError();
      ::TerminateProcess(pi.hProcess, 1);
      ::CloseHandle(pi.hThread);
      ::CloseHandle(pi.hProcess);
      ::CloseHandle(job);
      return startError(path, e);
    }
    ::ResumeThread(pi.hThread);
  }
  ::CloseHandle(pi.hThread);
  return Started{pi.hProcess, pi.dwProcessId, job};
}

}  // namespace

std::string ExitStatus::String() const {
  if (signal == 9) return "signal: killed";
  if (signal == 15) return "signal: terminated";
  if (signal != 0) return fmt::format("signal: signal {}", signal);
  return fmt::format("exit status {}", code);
}

// ---- Process ---------------------------------------------------------------------------

Result<std::unique_ptr<Process>> Process::Prepare(ProcessOptions opts) {
  // The block's size is a WORD: far more than any caller hands over.
  if (opts.extraFds.size() > 1000) return Errorf("start {}: too many descriptors to hand over", opts.path);
  std::unique_ptr<Process> p(new Process(std::move(opts)));
  if (p->opts_.stdinMode == Stdio::kPipe) {
    auto pipe = makePipe();
    if (!pipe) return Wrap("capture: stdin pipe: {}", pipe.error());
    p->stdinR_ = std::move(pipe->first);
    p->stdinW_ = std::move(pipe->second);
    p->stdinWriter_ = FdWriter(p->stdinW_.get());
  }
  if (p->opts_.stdoutMode == Stdio::kPipe) {
    auto pipe = makePipe();
    if (!pipe) return Wrap("capture: stdout pipe: {}", pipe.error());
    p->stdoutR_ = std::move(pipe->first);
    p->stdoutW_ = std::move(pipe->second);
    p->stdoutReader_ = FdReader(p->stdoutR_.get());
  }
  if (p->opts_.stderrMode == Stdio::kPipe) {
    auto pipe = makePipe();
    if (!pipe) return Wrap("capture: stderr pipe: {}", pipe.error());
    p->stderrR_ = std::move(pipe->first);
    p->stderrW_ = std::move(pipe->second);
    p->stderrReader_ = FdReader(p->stderrR_.get());
  }
  return p;
}

Process::~Process() {
  bool running;
  {
    std::lock_guard lock(mu_);
    running = process_ != nullptr && !status_;
  }
  if (running) {
    (void)Kill();
    (void)Wait();
  }
  if (process_ != nullptr) ::CloseHandle(process_);
  if (job_ != nullptr) ::CloseHandle(job_);  // ends anything the child left in its job
}

Result<void> Process::Start() {
  {
    std::lock_guard lock(mu_);
    if (process_ != nullptr) return Errorf("start {}: process already started", opts_.path);
  }
  UniqueFd in = TRY(childHandle(opts_.stdinMode, stdinR_, STD_INPUT_HANDLE));
  UniqueFd out = TRY(childHandle(opts_.stdoutMode, stdoutW_, STD_OUTPUT_HANDLE));
  UniqueFd err = TRY(childHandle(opts_.stderrMode, stderrW_, STD_ERROR_HANDLE));
  // Inheritable copies of the caller's handles, for the child's start only.
  std::vector<UniqueFd> extraCopies;
  std::vector<HANDLE> extra;
  for (NativeFd fd : opts_.extraFds) {
    HANDLE dup = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), fd, ::GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
      return startError(opts_.path, ::GetLastError());
    }
    extraCopies.emplace_back(dup);
    extra.push_back(dup);
  }
  const Started s = TRY(
      create(opts_.path, opts_.args, in.get(), out.get(), err.get(), CREATE_NO_WINDOW, opts_.endWithParent, extra));
  {
    std::lock_guard lock(mu_);
    process_ = s.process;
    job_ = s.job;
    pid_ = static_cast<ProcessId>(s.pid);
  }
  // The child holds its ends now; ours would keep its stdin open and its stdout from ending.
  stdinR_.reset();
  stdoutW_.reset();
  stderrW_.reset();
  return Ok();
}

ExitStatus Process::reapedLocked() {
  ExitStatus st;
  DWORD code = 0;
  ::GetExitCodeProcess(process_, &code);
  if (endedBy_ != 0) {
    st.signal = endedBy_;
  } else {
    st.code = static_cast<int>(code);
  }
  // As on Linux, what the child started ends with it.
  if (job_ != nullptr) ::TerminateJobObject(job_, 1);
  status_ = st;
  return st;
}

// Both end the process at once; `signal` is what its status will report.
Result<void> Process::Kill() { return endNow(9); }
Result<void> Process::Terminate() { return endNow(15); }

Result<void> Process::endNow(int signal) {
  std::lock_guard lock(mu_);
  if (process_ == nullptr) return Error("process not started");
  if (status_) return Error("process already finished");
  // One that has exited on its own keeps its own status (as a signal to a Linux zombie
  // changes nothing), while what it started in its job is still ended.
  const bool exited = ::WaitForSingleObject(process_, 0) == WAIT_OBJECT_0;
  // The handle stays open until destruction, so the process id cannot be reused meanwhile.
  if (job_ != nullptr) {
    if (!::TerminateJobObject(job_, 1) && !exited) return SystemError(static_cast<int>(::GetLastError()));
  } else if (!exited && !::TerminateProcess(process_, 1)) {
    const DWORD e = ::GetLastError();
    // It may have exited meanwhile (Windows then refuses with access denied).
    if (::WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) return SystemError(static_cast<int>(e));
    return Ok();
  }
  if (exited) return Ok();
  if (endedBy_ == 0) endedBy_ = signal;
  return Ok();
}

Result<ExitStatus> Process::Wait() {
  HANDLE h;
  {
    std::lock_guard lock(mu_);
    if (process_ == nullptr) return Error("process not started");
    if (status_) return *status_;
    h = process_;
  }
  if (::WaitForSingleObject(h, INFINITE) == WAIT_FAILED) return SystemError(static_cast<int>(::GetLastError()));
  std::lock_guard lock(mu_);
  if (status_) return *status_;
  return reapedLocked();
}

std::optional<ExitStatus> Process::TryWait() {
  std::lock_guard lock(mu_);
  if (status_ || process_ == nullptr) return status_;
  if (::WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) return std::nullopt;
  return reapedLocked();
}

void Process::CloseStdin() {
  stdinWriter_ = FdWriter(kNoFd);
  stdinW_.reset();
}

ProcessId Process::Pid() const {
  std::lock_guard lock(mu_);
  return pid_;
}

// ---- RunWithDeadline -------------------------------------------------------------------

// Anonymous pipes cannot be waited on together with a process, so one thread drains each
// stream while this one watches the clock and the process. Past the deadline, or with too
// much output, the process is killed; a reader still blocked then (a grandchild holds the
// pipe) has its read cancelled.
Result<RunOutput> RunWithDeadline(const std::string& path, const std::vector<std::string>& args,
                                  std::chrono::milliseconds deadline, std::size_t maxOutputBytes) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + deadline;
  std::unique_ptr<Process> p = TRY(Process::Prepare(
      {.path = path, .args = args, .stdinMode = Stdio::kNull, .stdoutMode = Stdio::kPipe,
       .stderrMode = Stdio::kPipe}));
  TRY(p->Start());

  RunOutput out;
  std::mutex mu;  // guards out's texts
  std::atomic<bool> tooMuch{false};
  std::atomic<int> open{2};
  std::optional<Error> readError;
  auto drain = [&](Reader& reader, std::string& text) {
    std::vector<char> buf(65536);
    for (;;) {
      Result<std::size_t> n = reader.Read({buf.data(), buf.size()});
      std::lock_guard lock(mu);
      if (!n || *n == 0) {
        if (!n && !readError) readError = n.error();
        break;
      }
      text.append(buf.data(), *n);
      if (out.stdoutText.size() + out.stderrText.size() > maxOutputBytes) {
        tooMuch = true;
        break;
      }
    }
    --open;
  };
  std::thread outReader(drain, std::ref(p->Stdout()), std::ref(out.stdoutText));
  std::thread errReader(drain, std::ref(p->Stderr()), std::ref(out.stderrText));
  auto finish = [&]() {
    for (std::thread* t : {&outReader, &errReader}) {
      if (open.load() > 0) ::CancelSynchronousIo(reinterpret_cast<HANDLE>(pthread_gethandle(t->native_handle())));
    }
    outReader.join();
    errReader.join();
  };
  auto fail = [&](Error err) -> Result<RunOutput> {
    (void)p->Kill();
    (void)p->Wait();
    // The killed child's pipe ends are closed; give the readers a moment to see that before
    // cancelling what a grandchild keeps open.
    for (int i = 0; i < 100 && open.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    finish();
    return err;
  };

  for (;;) {
    if (tooMuch) return fail(Errorf("killed: output exceeds {} bytes", maxOutputBytes));
    if (open.load() == 0) {
      if (std::optional<ExitStatus> st = p->TryWait()) {
        finish();
        if (readError) return *readError;
        out.status = *st;
        return out;
      }
    }
    if (Clock::now() >= end) return fail(Errorf("killed after the {} ms deadline", deadline.count()));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// ---- StartDetached ---------------------------------------------------------------------

// A process of its own: no console, no handle of ours, its own process group, and out of any
// job this process runs in where the job allows it, so that it outlives us.
Result<void> StartDetached(const std::string& path, const std::vector<std::string>& args) {
  const DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
  Result<Started> s = create(path, args, nullptr, nullptr, nullptr, flags | CREATE_BREAKAWAY_FROM_JOB, false);
  if (!s) s = create(path, args, nullptr, nullptr, nullptr, flags, false);
  if (!s) return s.error();
  ::CloseHandle(s->process);
  return Ok();
}

}  // namespace tavro::platform
