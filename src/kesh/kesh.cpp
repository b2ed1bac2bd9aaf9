/*
 * Turns a message and alternating names and values into a record and passes it to one process-wide
 * handler kept in an atomic shared pointer. Options are gathered once into a shared attribute map;
 * detail::Log copies that map, adds the call's own attributes, fills placeholders, settles the
 * trace level and emits. Writer cuts its input into lines and feeds them to the same function.
 * OnErr works in the other direction: it reports a failure on standard error and, for a permission
 * error, replaces the handler that failed.
 */
#include "kesh/kesh.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <vector>

#include "act/format.h"
#include "act/stack.h"
#include "kesh/files.h"

namespace kesh {
namespace {

// Passed to each stack listing here, so that a level 1 trace shows the caller's frame and not one
// of the logger's own.
constexpr std::string_view kStackPrefixes[] = {"kesh::"};

// nullptr until set up: records then go to standard error as they are.
std::atomic<std::shared_ptr<Handler>>& HandlerSlot() {
  // A local static is built on first use, so static initializers elsewhere can log before this
  // file's globals are set up.
  static std::atomic<std::shared_ptr<Handler>> slot;
  return slot;
}
std::atomic<bool> debug_on{false};
std::atomic<int> trace_level{0};

int ClampTrace(int level) { return std::clamp(level, 0, 2); }

bool WordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Attribute names are written as they are, so one that would break the record's lines is
// cleaned like a text.
std::string CleanName(const std::string& name) {
  for (char c : name) {
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would otherwise be negative
    // and count as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      Lines lines = SplitLines(name);
      std::string out = lines[0];
      for (std::size_t i = 1; i < lines.size(); ++i) out += " " + lines[i];
      return out;
    }
  }
  return name;
}

std::string FillText(const AttrValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* l = std::get_if<Lines>(&v)) {
    std::string out;
    for (std::size_t i = 0; i < l->size(); ++i) {
      if (i > 0) out.push_back('\n');
      out += (*l)[i];
    }
    return out;
  }
  if (const auto* b = std::get_if<act::Bytes>(&v)) {
    std::string out;
    for (std::uint8_t c : *b) out += HexText(c, 2);
    return out;
  }
  // What remains is resolved and tried again, so the recursion ends only if Resolve yields one of
  // the three kinds above.
  return FillText(Resolve(v));
}

// Replaces each "{{name}}" that has an attribute by the attribute's text in one pass (filled
// texts are not searched again) and removes the attributes used.
std::string FillPlaceholders(std::string_view message, Attrs* attrs) {
  std::size_t open = message.find("{{");
  if (open == std::string_view::npos) return std::string(message);
  std::string out;
  // These views point into the message, not into the map, so erasing attributes leaves them valid.
  std::vector<std::string_view> used;
  std::size_t pos = 0;
  for (; open != std::string_view::npos; open = message.find("{{", pos)) {
    std::size_t end = open + 2;
    while (end < message.size() && WordChar(message[end])) ++end;
    if (end == open + 2 || message.substr(end, 2) != "}}") {
      // No name here: copy one brace and search again from the second. "{{{a}}}" with a = "x" thus
      // gives "{", then "x" for "{{a}}", then "}".
      out.append(message.substr(pos, open + 1 - pos));
      pos = open + 1;
      continue;
    }
    std::string_view name = message.substr(open + 2, end - open - 2);
    auto it = attrs->find(name);
    if (it == attrs->end()) {
      out.append(message.substr(pos, end + 2 - pos));
    } else {
      out.append(message.substr(pos, open - pos));
      out += FillText(it->second);
      used.push_back(name);
    }
    pos = end + 2;
  }
  out.append(message.substr(pos));
  // Erasing waits until the end because a name may occur twice, as in "{{a}}+{{a}}". Such a name
  // is also listed twice here, so the second lookup finds nothing.
  for (std::string_view name : used) {
    if (auto it = attrs->find(name); it != attrs->end()) attrs->erase(it);
  }
  return out;
}

void WriteStderr(std::string_view text) { (void)WriteAll(STDERR_FILENO, text); }

// Replaces the process-wide handler `failed` after a permission error.
void MoveToTemp(const Handler* failed) {
  std::shared_ptr<Handler> current = HandlerSlot().load();
  if (failed == nullptr || current.get() != failed) return;  // not ours, or already replaced
  const char* env = std::getenv("TMPDIR");
  std::string tmp = env != nullptr && *env != '\0' ? env : "/tmp";
  std::string abs;
  auto* rotated = dynamic_cast<RotatedHandler*>(current.get());
  std::shared_ptr<Handler> next;
  // A temporary directory that is already the failing handler's directory would fail again, so
  // `next` stays empty and standard error takes over.
  if (!detail::Absolute(tmp, &abs) && !(rotated != nullptr && rotated->dir() == abs)) {
    next = RotatedHandler::New(abs, 0, 0);
  }
  if (!next) next = std::make_shared<StderrHandler>();
  // Several threads may fail at once; the first one switches.
  if (HandlerSlot().compare_exchange_strong(current, next) && rotated != nullptr) {
    rotated->Close();
  }
}

// Makes `path` absolute, creates it, and creates and deletes a file in it.
act::Error ProbeDir(const std::string& path, std::string* abs) {
  if (act::Error err = detail::Absolute(path, abs)) return err;
  if (act::Error err = detail::MakeDirs(*abs)) return err;
  // mkstemp replaces the X's in place, so the same string then names the file to unlink.
  std::string probe = *abs + "/.kesh_permission_XXXXXX";
  int fd = ::mkstemp(probe.data());
  if (fd < 0) return act::ErrnoError("open " + probe, errno);
  ::close(fd);
  if (::unlink(probe.c_str()) != 0) return act::ErrnoError("remove " + probe, errno);
  return {};
}

}  // namespace

// ---- process-wide state ----

void SetHandler(std::shared_ptr<Handler> handler) { HandlerSlot().store(std::move(handler)); }
std::shared_ptr<Handler> CurrentHandler() { return HandlerSlot().load(); }
bool DebugEnabled() { return debug_on.load(std::memory_order_relaxed); }
int TraceLevel() { return trace_level.load(std::memory_order_relaxed); }

act::Error InitLogging(const LogConfig& config) {
  std::shared_ptr<Handler> handler;
  if (config.Path.empty()) {
    handler = std::make_shared<StderrHandler>();
  } else {
    std::string dir;
    act::Error err = ProbeDir(config.Path, &dir);
    if (err && (config.Debug || !act::IsPermission(err))) return err;
    if (err) {
      handler = std::make_shared<StderrHandler>();
    } else {
      handler = RotatedHandler::New(dir, config.Split, config.Keep, &err);
      if (!handler) return err;
    }
  }
  // The settings are stored only after the last step that can fail, which leaves the earlier ones
  // in force on an error.
  SetHandler(std::move(handler));
  debug_on = config.Debug;
  trace_level = ClampTrace(config.Trace);
  return {};
}

act::Error InitLogging() {
  LogConfig config;
  config.Debug = true;
  return InitLogging(config);
}

void OnErr(const act::Error& err, const Handler* failed) {
  std::string text = act::Sprintf("ERROR: kesh: %v\n", err);
  if (act::IsPermission(err)) {
    // Written directly and not as a record, since the handler is what failed.
    WriteStderr(text);
    MoveToTemp(failed);
    return;
  }
  for (const std::string& line : act::Stack::Capture().Lines(kStackPrefixes)) {
    text += "   " + line + "\n";
  }
  WriteStderr(text);
}

// ---- options ----

Option WithBasename(std::string_view name) {
  Option o;
  // For "log" the option keeps an empty name, which Gather skips.
  if (name != "log") {
    o.name_ = "basename";
    o.value_ = std::string(name);
  }
  return o;
}

Option WithTrace(int level) {
  Option o;
  o.name_ = "trace";
  // Kept as text because Log takes a level only from a text attribute; 9 becomes "2".
  o.value_ = std::to_string(ClampTrace(level));
  return o;
}

Option WithAttr(std::string_view name, const act::Value& value) {
  Option o;
  o.name_ = CleanName(std::string(name));
  o.value_ = ConvertValue(value);
  return o;
}

Option WithWriterDebugMode() {
  Option o;
  o.writer_debug_ = true;
  return o;
}

detail::Settings detail::Gather(std::span<const Option> options) {
  Settings s;
  auto fixed = std::make_shared<Attrs>();
  for (const Option& o : options) {
    // A later option of the same name wins.
    if (!o.name_.empty()) fixed->insert_or_assign(o.name_, o.value_);
    s.writer_debug = s.writer_debug || o.writer_debug_;
  }
  s.fixed = std::move(fixed);
  return s;
}

// ---- records ----

void detail::Log(const Attrs* fixed, std::string_view message,
                 std::span<const act::Value> args) noexcept {
  try {
    LogItem item;
    // A copy, so the call's attributes can override the fixed ones without changing the map that
    // other loggers share.
    if (fixed != nullptr) item.Attr = *fixed;
    for (std::size_t i = 0; i < args.size(); i += 2) {
      const act::Value& name = args[i];
      if (name.kind() != act::Value::Kind::kString) {
        // The arguments "a", 1, 2, "b", "c" give a = 1 and !BADKEY = 2; the rest is ignored.
        item.Attr.insert_or_assign("!BADKEY", ConvertValue(name));
        break;
      }
      if (i + 1 == args.size()) break;  // a name without a value
      item.Attr.insert_or_assign(CleanName(name.AsString()), ConvertValue(args[i + 1]));
    }
    // Runs before the trace lookup, so a "{{trace}}" in the message uses that attribute up and the
    // process-wide level applies.
    item.Mesg = FillPlaceholders(message, &item.Attr);

    int level = TraceLevel();
    if (auto it = item.Attr.find("trace"); it != item.Attr.end()) {
      if (const auto* s = std::get_if<std::string>(&it->second)) {
        // Other texts, such as "7", leave the level alone but are still removed from the record.
        if (*s == "0" || *s == "1" || *s == "2") level = (*s)[0] - '0';
        item.Attr.erase(it);
      }
    }
    item.When = std::chrono::system_clock::now();
    if (level > 0) {
      Lines lines = act::Stack::Capture().Lines(kStackPrefixes);
      if (level == 1 && lines.size() > 1) lines.resize(1);
      if (!lines.empty()) item.Attr.insert_or_assign("callstack", std::move(lines));
    }

    // The local pointer keeps the handler alive through Emit even if another thread replaces it
    // meanwhile.
    if (std::shared_ptr<Handler> handler = HandlerSlot().load()) {
      handler->Emit(std::move(item));
    } else {
      (void)item.Flush(STDERR_FILENO);
    }
  } catch (const std::exception& e) {
    WriteStderr(std::string("ERROR: kesh: ") + e.what() + "\n");
  } catch (...) {
    WriteStderr("ERROR: kesh: record lost to an unknown failure\n");
  }
}

// ---- line writer ----

Writer::Writer(const detail::Settings& settings)
    : fixed_(settings.fixed), debug_mode_(settings.writer_debug) {
  buf_.reserve(256);
}

Writer::~Writer() { Flush(); }

void Writer::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  buf_.append(bytes);
  std::size_t start = 0;
  for (std::size_t lf; (lf = buf_.find('\n', start)) != std::string::npos; start = lf + 1) {
    // Logged with mu_ held, which keeps lines in order; the handler must therefore not write to
    // this same writer.
    LogLine(std::string_view(buf_).substr(start, lf - start));
  }
  // After "one\ntwo" the buffer holds "two", to be continued by the next call.
  buf_.erase(0, start);
}

void Writer::Flush() {
  std::lock_guard lock(mu_);
  if (buf_.empty()) return;
  LogLine(buf_);
  buf_.clear();
}

void Writer::LogLine(std::string_view line) {
  // Tested for each line as it is logged, so switching debug on affects existing writers.
  if (debug_mode_ && !DebugEnabled()) return;
  // The line acts as the message, so a "{{name}}" in it is filled from the writer's fixed
  // attributes.
  detail::Log(fixed_.get(), line, {});
}

}  // namespace kesh
