/*
 * Runs one tazrin-pb command and turns its outcome into an exit code. Run picks the handler by the
 * first argument; the handlers parse flags, read their input and hand the text to the playbook
 * libraries. Bad arguments and unreadable input are thrown as UsageError and become kUsage in Run,
 * while document and play failures are printed as one line and returned. Play sets up scripted
 * executors and check functions, then steps the document until a choice ends it, taking answers
 * from a file or from the terminal. Documents go to the output stream, everything else to the
 * error stream.
 */
#include "pb.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <istream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <sstream>

#include "act/act.h"
#include "act/strings.h"
#include "fab/playbook.h"
#include "factory/serial.h"
#include "mfg/action.h"
#include "mfg/playbook.h"

namespace pb {

namespace {

constexpr const char* kUsageLine =
    "usage: tazrin-pb load [-script] [-var KEY=VALUE]... FILE | tazrin-pb catalog | "
    "tazrin-pb play [-fab FILE] [-jig FILE] [-answers FILE] DOC";

// A play that has not ended after this many steps is stopped: a scripted executor always
// gives the same answer, so a check that jumps back would otherwise repeat for ever.
constexpr int kMaxPlays = 10000;

// Not derived from std::exception or YAML::Exception, so a throw inside the YAML try blocks below
// passes their handlers and reaches Run with its text unchanged.
struct UsageError {
  std::string text;
};

[[noreturn]] void Usage(std::string text) { throw UsageError{std::move(text)}; }

// One line of text: line breaks would split a message meant to be read as one line.
std::string OneLine(std::string s) {
  for (char& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return s;
}

// The whole of FILE, or of standard input for "-".
std::string ReadInput(const std::string& path, std::istream& in) {
  // The stream is read to its end, so "-" serves one input per command: playing a document from
  // "-" without -answers leaves Ask nothing to read.
  if (path == "-") {
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string text;
  if (act::Error err = act::ReadFile(path, &text)) Usage(err.Text());
  return text;
}

// Splits "-name VALUE" and "-name=VALUE" (one or two dashes) off the front of `args`.
struct Flags {
  // In command-line order with repeats kept, so the callers decide what a repeated flag means.
  // Plain flags carry an empty value.
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<std::string> rest;
};

// Parsing starts at `from`, which must not exceed args.size(), and stops at the first operand.
// Flags after FILE therefore land in `rest`, where OnlyArgument refuses them.
Flags ParseFlags(const std::vector<std::string>& args, std::size_t from,
                 const std::vector<std::string>& valued, const std::vector<std::string>& plain) {
  Flags f;
  std::size_t i = from;
  for (; i < args.size(); ++i) {
    std::string a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    // A lone "-" is an operand, since it stands for standard input.
    if (a.size() < 2 || a[0] != '-') break;
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    // The first '=' ends the name, so "--var=y=a=b" gives the name "var" and the value "y=a=b".
    // The value is copied out before the name is cut, as both come from the same string.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (std::find(plain.begin(), plain.end(), name) != plain.end()) {
      if (value) Usage("flag -" + name + " takes no value");
      f.values.emplace_back(name, "");
      continue;
    }
    if (std::find(valued.begin(), valued.end(), name) == valued.end()) Usage("unknown flag: " + a);
    // An absent value differs from an empty one: "-var=" has a value, "-var" takes the next
    // argument. That argument is taken as it stands, even with a leading dash, which lets "-fab -"
    // name standard input.
    if (!value) {
      if (i + 1 >= args.size()) Usage("flag needs a value: -" + name);
      value = args[++i];
    }
    f.values.emplace_back(name, *value);
  }
  f.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return f;
}

std::string OnlyArgument(const Flags& f, const char* what) {
  if (f.rest.empty()) Usage(std::string("missing ") + what);
  if (f.rest.size() > 1) Usage("unexpected argument: " + f.rest[1]);
  return f.rest[0];
}

int Load(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
         std::ostream& err) {
  Flags f = ParseFlags(args, 1, {"var"}, {"script"});
  mfg::Dict vars;
  bool script = false;
  for (const auto& [name, value] : f.values) {
    if (name == "script") {
      script = true;
      continue;
    }
    // Split at the first '=', so "y=a=b" sets y to "a=b" and "x=" sets x to empty text. A repeated
    // key keeps its last value.
    auto eq = value.find('=');
    if (eq == std::string::npos || eq == 0) Usage("-var wants KEY=VALUE, got \"" + value + "\"");
    vars[value.substr(0, eq)] = value.substr(eq + 1);
  }
  const std::string text = ReadInput(OnlyArgument(f, "FILE"), in);
  if (script) {
    fab::Playbook doc;
    // The document is written after a successful load only, so a failure leaves `out` empty.
    if (act::Error e = doc.Load(text, {}, vars)) {
      err << OneLine(e.Text()) << "\n";
      return kFailed;
    }
    out << doc.ToYaml();
    return kOk;
  }
  mfg::Playbook doc;
  if (act::Error e = doc.Load(text, vars)) {
    err << OneLine(e.Text()) << "\n";
    return kFailed;
  }
  out << doc.ToYaml();
  return kOk;
}

int Catalog(const std::vector<std::string>& args, std::ostream& out) {
  if (args.size() > 1) Usage("unexpected argument: " + args[1]);
  out << mfg::CatalogueJson().dump(2) << "\n";
  return kOk;
}

// ---- playing ----

// Answers commands from a YAML mapping of command text to output text, or to {error: TEXT}.
class ScriptedActor : public mfg::Actor {
 public:
  // Adds to what earlier files gave, so a repeated -fab or -jig merges them. An empty file is
  // accepted and leaves every command without an answer.
  void Read(const std::string& path, std::istream& in) {
    const std::string text = ReadInput(path, in);
    try {
      YAML::Node root = YAML::Load(text);
      if (!root || root.IsNull()) return;
      if (!root.IsMap()) Usage(path + ": expected a mapping of command to output");
      for (const auto& kv : root) {
        const std::string command = kv.first.as<std::string>();
        const YAML::Node& v = kv.second;
        if (v.IsMap()) {
          if (!v["error"])
            Usage(path + ": " + command + ": expected an output text or {error: TEXT}");
          errors_[command] = v["error"].as<std::string>();
        } else {
          outputs_[command] = v.IsNull() ? "" : v.as<std::string>();
        }
      }
    } catch (const YAML::Exception& e) {
      Usage(path + ": " + e.what());
    }
  }

  // The command must equal the key exactly, including any placeholder the document left unfilled,
  // such as "connect ${addr}". Errors are looked up first and win over an output for the same
  // command. `output` is set on success only.
  act::Error Exec(const std::string& command, act::Duration, std::string* output) override {
    if (auto it = errors_.find(command); it != errors_.end()) return act::Error(it->second);
    auto it = outputs_.find(command);
    if (it == outputs_.end()) return act::Error("no scripted answer for '" + command + "'");
    *output = it->second;
    return {};
  }

 private:
  std::map<std::string, std::string> outputs_;
  std::map<std::string, std::string> errors_;
};

struct Answer {
  // Zero-based index into the choices of the step being answered; an answer that names none takes
  // the first.
  std::int64_t choice = 0;
  mfg::Dict inputs;
};

// Answers are used in file order, one for each ask step reached, so a step that is asked twice
// needs two. The range of `choice` depends on the step and is checked in Play.
std::vector<Answer> ReadAnswers(const std::string& path, std::istream& in) {
  const std::string text = ReadInput(path, in);
  std::vector<Answer> out;
  try {
    YAML::Node root = YAML::Load(text);
    if (!root || root.IsNull()) return out;
    if (!root.IsSequence()) Usage(path + ": expected a list of answers");
    for (const auto& item : root) {
      if (!item.IsMap()) Usage(path + ": an answer is a mapping with choice and inputs");
      Answer a;
      if (item["choice"]) a.choice = item["choice"].as<std::int64_t>();
      if (const YAML::Node inputs = item["inputs"]; inputs && !inputs.IsNull()) {
        if (!inputs.IsMap()) Usage(path + ": inputs must be a mapping");
        for (const auto& kv : inputs) {
          a.inputs[kv.first.as<std::string>()] =
              kv.second.IsNull() ? "" : kv.second.as<std::string>();
        }
      }
      out.push_back(std::move(a));
    }
  } catch (const YAML::Exception& e) {
    Usage(path + ": " + e.what());
  }
  return out;
}

// Argument `i` as text, with "" for missing or null. Strings are taken directly because dump()
// would put quotes around them; the number 25 becomes "25".
std::string Arg(const std::vector<nlohmann::json>& args, std::size_t i) {
  if (i >= args.size() || args[i].is_null()) return "";
  return args[i].is_string() ? args[i].get<std::string>() : args[i].dump();
}

// True when the trimmed text is one number and nothing else: "-50" passes, "-50 dBm" and "" do
// not. strtod reports overflow through errno alone and never clears it, hence the reset before the
// call.
bool ReadNumber(const std::string& text, double* out) {
  std::string_view s = act::Trim(text);
  if (s.empty()) return false;
  std::string copy(s);
  char* end = nullptr;
  errno = 0;
  *out = std::strtod(copy.c_str(), &end);
  return errno == 0 && end == copy.c_str() + copy.size();
}

// The functions the catalogue's checks call, with the meanings its rules expect: "" for
// fine, another text for what is wrong.
std::shared_ptr<mfg::Envs> Environment() {
  auto envs = std::make_shared<mfg::Envs>();
  // Both bounds are included, and text that is not a number counts as out of range. A failed read
  // leaves later variables unset, so `ok` has to be tested before they are compared.
  envs->SetFunc("between", [](std::vector<nlohmann::json>& a) {
    double v, lo, hi;
    bool ok = ReadNumber(Arg(a, 0), &v) && ReadNumber(Arg(a, 1), &lo) && ReadNumber(Arg(a, 2), &hi);
    return nlohmann::json(ok && v >= lo && v <= hi ? "" : "false");
  });
  // Compares text, not numbers: "25" and "25.0" differ.
  envs->SetFunc("compare_str", [](std::vector<nlohmann::json>& a) {
    return nlohmann::json(Arg(a, 0) == Arg(a, 1) ? "" : "-1");
  });
  // The prefix comes first and the text second, the reverse of starts_with.
  envs->SetFunc("has_prefix", [](std::vector<nlohmann::json>& a) {
    return nlohmann::json(Arg(a, 1).starts_with(Arg(a, 0)) ? "" : "false");
  });
  // The parser's error text is the result itself, so a rule can match on it.
  envs->SetFunc("check_sn", [](std::vector<nlohmann::json>& a) {
    factory::SN sn;
    return nlohmann::json(sn.ParseX(Arg(a, 0)).Text());
  });
  return envs;
}

void Show(std::ostream& err, const mfg::Playbook& doc, const mfg::Step& s) {
  err << "[" << doc.wip << "] " << s.kind << ": " << s.mesg << "\n";
  if (!s.exec.empty()) err << "    exec: " << s.exec << "\n";
  if (!s.result.empty() || !s.stat.empty())
    err << "    result: " << s.result << " (" << s.stat << ")\n";
}

// Asks the operator at the terminal; nullopt when the input ends.
std::optional<Answer> Ask(const mfg::Step& s, std::istream& in, std::ostream& err) {
  Answer a;
  std::string line;
  for (const auto& input : s.inputs) {
    err << "  " << (input.hint.empty() ? input.key : input.hint);
    for (const auto& o : input.opts) err << " [" << o.val << "=" << o.txt << "]";
    err << "> " << std::flush;
    // The end of input drops the whole answer, including inputs already typed.
    if (!std::getline(in, line)) return std::nullopt;
    a.inputs[input.key] = line;
  }
  for (std::size_t i = 0; i < s.choices.size(); ++i) {
    err << "  " << i << ") " << s.choices[i].label << " (" << s.choices[i].action << ")\n";
  }
  for (;;) {
    err << "  choice> " << std::flush;
    if (!std::getline(in, line)) return std::nullopt;
    std::int64_t n = -1;
    std::string_view t = act::Trim(line);
    // The number must fill the trimmed line: for "1x" the parse stops early, and an empty line is
    // an error, so both are asked again.
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (ec == std::errc() && p == t.data() + t.size() && n >= 0 &&
        static_cast<std::size_t>(n) < s.choices.size()) {
      a.choice = n;
      return a;
    }
  }
}

int Play(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
         std::ostream& err) {
  Flags f = ParseFlags(args, 1, {"fab", "jig", "answers"}, {});
  ScriptedActor fab, jig;
  // Unset means the operator is asked at the terminal. An empty list is still a scripted run,
  // which ends at the first ask step.
  std::optional<std::vector<Answer>> answers;
  for (const auto& [name, value] : f.values) {
    if (name == "fab") fab.Read(value, in);
    if (name == "jig") jig.Read(value, in);
    if (name == "answers") answers = ReadAnswers(value, in);
  }
  const std::string text = ReadInput(OnlyArgument(f, "DOC"), in);

  mfg::Playbook doc;
  if (act::Error e = doc.Load(text)) {
    err << OneLine(e.Text()) << "\n";
    return kFailed;
  }
  // A finished document is printed without playing, so feeding a result back in gives the same
  // end.
  if (doc.stat == "done" || doc.stat == "abort") {
    out << doc.ToYaml();
    return kOk;
  }
  // The executors are passed by address; they are declared before `doc` and so outlive it.
  doc.SetFabActor(&fab);
  doc.SetJigActor(&jig);
  doc.WithEnvs(Environment());

  std::size_t next_answer = 0;
  // Prints the document as far as it got, for failures too. Changes to `doc` must be made before
  // the call.
  auto finish = [&](int code, const std::string& message) {
    out << doc.ToYaml();
    if (!message.empty()) err << OneLine(message) << "\n";
    return code;
  };

  mfg::Step step;
  act::Error e = doc.Play(false, "", {}, &step);
  for (int plays = 1;; ++plays) {
    if (e) return finish(kFailed, e.Text());
    // A failed step comes back without an error from Play; its result is the message.
    if (step.stat == "ERR") return finish(kFailed, step.result);
    if (!answers) Show(err, doc, step);
    if (plays >= kMaxPlays)
      return finish(kFailed, act::Sprintf("stopped after %d steps without an end", plays));

    if (step.kind != "ask") {
      e = doc.Play(true, "", {}, &step);
      continue;
    }
    Answer a;
    if (answers) {
      if (next_answer >= answers->size()) {
        return finish(kNoAnswer, act::Sprintf("the answers ran out at step #%d", doc.wip));
      }
      a = (*answers)[next_answer++];
      // `next_answer` has already moved on, so the message counts answers from 1. Usage throws
      // past `finish`, and no document is printed.
      if (a.choice < 0 || static_cast<std::size_t>(a.choice) >= step.choices.size()) {
        Usage(act::Sprintf("answer #%d: choice %d out of range: step #%d has %d choices",
                           next_answer, a.choice, doc.wip, step.choices.size()));
      }
    } else {
      std::optional<Answer> asked = Ask(step, in, err);
      if (!asked) return finish(kNoAnswer, act::Sprintf("the input ended at step #%d", doc.wip));
      a = std::move(*asked);
    }
    const mfg::Choice& choice = step.choices[static_cast<std::size_t>(a.choice)];
    if (choice.action == "next") {
      e = doc.Play(true, choice.tag, a.inputs, &step);
      continue;
    }
    // "done" or "abort": the operator's inputs are kept as an ask step keeps them.
    for (const auto& input : step.inputs) {
      // Each input the step declares gets an entry, empty when unanswered; keys the step does not
      // declare are dropped.
      auto it = a.inputs.find(input.key);
      doc.results[input.key] = it == a.inputs.end() ? "" : it->second;
    }
    doc.stat = choice.action;
    return finish(kOk, "");
  }
}

}  // namespace

int Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
        std::ostream& err) {
  try {
    if (args.empty()) Usage(std::string("missing command; ") + kUsageLine);
    const std::string& command = args[0];
    if (command == "load") return Load(args, in, out, err);
    if (command == "catalog") return Catalog(args, out);
    if (command == "play") return Play(args, in, out, err);
    if (command == "-h" || command == "-help" || command == "--help" || command == "help") {
      err << kUsageLine << "\n";
      return kOk;
    }
    // Usage does not return, so no path leaves the try block without an exit code.
    Usage("unknown command \"" + command + "\"; " + kUsageLine);
  } catch (const UsageError& u) {
    err << "tazrin-pb: " << OneLine(u.text) << "\n";
    return kUsage;
  }
}

}  // namespace pb
