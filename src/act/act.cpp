#include "act/act.h"

#include <signal.h>
#include <unistd.h>

#include <cxxabi.h>

#include <atomic>
#include <mutex>
#include <typeinfo>

namespace act {
namespace {

class FdWriter : public LogWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  void Write(std::string_view text) override {
    while (!text.empty()) {
      ssize_t n = ::write(fd_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
};

// Process-wide settings. They are written during start, before serving; the lock only
// keeps a late writer from tearing the shared pointer under a reader.
std::mutex settings_mu;
std::shared_ptr<LogWriter> log_writer = StdErr();  // guarded by settings_mu
std::atomic<int> catch_level{1};

std::shared_ptr<LogWriter> CurrentWriter() {
  std::lock_guard lock(settings_mu);
  return log_writer;
}

// The stack lines are made only when printed: naming the frames reads debug information,
// which costs far more than the failure itself.
void LogCaught(const Error& err, const std::exception_ptr& e) {
  int level = catch_level.load(std::memory_order_relaxed);
  if (level <= 0) return;
  std::string text = err.Text() + "\n";
  if (level > 1) {
    for (const auto& line : StackLinesOf(e)) text += "- " + line + "\n";
  }
  Log("%s", text);
}

Error CatchCurrent() {
  std::exception_ptr e = std::current_exception();
  Error err = ToError(e);
  LogCaught(err, e);
  return err;
}

}  // namespace

Failure::Failure(Value value)
    : value_(std::move(value)), text_(value_.Text()), stack_(Stack::Capture(1)) {}

Error Failure::ToError() const {
  if (value_.kind() == Value::Kind::kError) return value_.AsError();
  return Error(text_);
}

void Raise(Value value) { throw Failure(std::move(value)); }

namespace {

// The trap is synchronous: raising here is like raising from the faulting instruction, and
// the unwinder crosses the signal frame. SA_NODEFER leaves the thread's signal mask as it
// was, since the handler is left by unwinding and never returns.
void OnIntegerDivision(int, siginfo_t* info, void*) {
  if (info->si_code == FPE_INTDIV) Raise(Error("runtime error: integer divide by zero"));
  // Any other cause keeps its default: returning re-runs the instruction, which traps again.
  signal(SIGFPE, SIG_DFL);
}

}  // namespace

void TrapIntegerDivision() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_sigaction = OnIntegerDivision;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(SIGFPE, &action, nullptr);
  });
}

Error ToError(std::exception_ptr e) {
  if (!e) return Error();
  try {
    std::rethrow_exception(e);
  } catch (const Failure& f) {
    return f.ToError();
  } catch (const std::exception& x) {
    return Error(x.what());
  } catch (...) {
    const std::type_info* t = abi::__cxa_current_exception_type();
    return Error("unknown failure of type " + (t ? Demangle(*t) : std::string("?")));
  }
}

std::vector<std::string> StackLinesOf(std::exception_ptr e) {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const Failure& f) {
    return f.StackLines();
  } catch (...) {
    return {};
  }
}

namespace detail {

void AssertFailed(const Value& v, std::string_view tmpl, std::span<const Value> args,
                  bool has_message) {
  std::string message;
  if (has_message) message = args.empty() ? std::string(tmpl) : Format(tmpl, args);
  switch (v.kind()) {
    case Value::Kind::kBool:
      Raise(Error(has_message ? message : std::string("assertion failed")));
    case Value::Kind::kError:
      if (!message.empty()) Raise(Error(message));
      Raise(v.AsError());
    default:
      Raise(Error(Sprintf("act:assert(): expect <error> or <bool>, got <%T>", v)));
  }
}

void ScanMismatch() { Raise(Error("act:vals.scan(): argument type mismatch")); }
void ScanNotPointer() { Raise(Error("act:vals.scan(): argument must be pointer")); }

}  // namespace detail

Vals EnsureValues(std::vector<Value> values) {
  if (values.empty()) Raise(Error("act:ensure(): missing values"));
  const Value& last = values.back();
  switch (last.kind()) {
    case Value::Kind::kNil: break;
    case Value::Kind::kBool:
      if (!last.AsBool()) Raise(Error("ensure not ok"));
      break;
    case Value::Kind::kError: Raise(last.AsError());
    default: Raise(Error("act:ensure(): last value must be of type bool or error"));
  }
  values.pop_back();
  return Vals(std::move(values));
}

Error Catch(const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    return CatchCurrent();
  }
  return Error();
}

void Catch(Error* place, const std::function<void()>& body) {
  Error err = Catch(body);
  if (err && place != nullptr) *place = std::move(err);
}

Error Catch(const std::function<void()>& body, const std::function<Error(Error)>& op) {
  Error err = Catch(body);
  return op ? op(std::move(err)) : err;
}

std::shared_ptr<LogWriter> StdOut() {
  static const auto w = std::make_shared<FdWriter>(STDOUT_FILENO);
  return w;
}

std::shared_ptr<LogWriter> StdErr() {
  static const auto w = std::make_shared<FdWriter>(STDERR_FILENO);
  return w;
}

void SetLogWriter(std::shared_ptr<LogWriter> destination) {
  int level = !destination ? 0 : (destination == StdOut() || destination == StdErr()) ? 1 : 2;
  std::lock_guard lock(settings_mu);
  log_writer = std::move(destination);
  catch_level.store(level, std::memory_order_relaxed);
}

int CatchLogLevel() { return catch_level.load(std::memory_order_relaxed); }

void LogFormatted(std::string_view tmpl, std::span<const Value> args) {
  std::shared_ptr<LogWriter> w = CurrentWriter();
  if (!w) return;
  std::string text = Format(tmpl, args);
  if (text.empty() || text.back() != '\n') text += '\n';
  w->Write(text);
}

std::vector<std::string> Trace() { return Stack::Capture(1).Lines(); }

}  // namespace act
