#include "ident/password.h"

#include <crypt.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "act/act.h"
#include "act/codec.h"
#include "crypto/crypto.h"

namespace ident {

namespace {

// One bcrypt hash is about a quarter of a second of CPU. The hashes run on threads of their
// own with a lower scheduling priority: the request's worker waits for the result, and the
// cores stay with the other requests whenever they need them. As many threads as cores, so
// that logins still use the whole machine when nothing else runs.
class Hasher {
 public:
  static Hasher& Get() {
    // Never destroyed: its threads wait for work until the process ends.
    static Hasher* hasher = new Hasher();
    return *hasher;
  }

  template <class T>
  T Run(std::function<T()> job) {
    // Shared with the job: the hashing thread may still be leaving the task when the
    // result is already back here.
    auto task = std::make_shared<std::packaged_task<T()>>(std::move(job));
    std::future<T> result = task->get_future();
    {
      std::lock_guard lock(mu_);
      jobs_.emplace_back([task] { (*task)(); });
    }
    cv_.notify_one();
    return result.get();  // rethrows what the job raised
  }

 private:
  static constexpr int kNice = 19;

  Hasher() {
    unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) std::thread([this] { Loop(); }).detach();
  }

  void Loop() {
    // Per-thread on Linux. SCHED_IDLE gives way to any other thread of the machine at once;
    // where it is refused, a high nice value does nearly the same.
    sched_param param{};
    if (::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &param) != 0) {
      (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kNice);
    }
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
};

// crypt_r's state is 32 KiB: on the heap, not on a thread's stack.
std::string Crypt(const std::string& phrase, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_r(phrase.c_str(), setting.c_str(), data.get());
  // Failures give NULL or a text starting with "*" (never a valid hash).
  if (out == nullptr || out[0] == '*') return {};
  return out;
}

bool IsPunct(unsigned char c) { return c > 0x20 && c < 0x7f && !std::isalnum(c); }

}  // namespace

act::Error CheckStrength(std::string_view password) {
  if (password.size() < kMinPasswordLength) {
    return act::Error(act::Sprintf("密码长度必须是%d或更长", kMinPasswordLength));
  }
  bool digit = false, upper = false, lower = false, punct = false;
  for (unsigned char c : password) {
    digit |= c >= '0' && c <= '9';
    upper |= c >= 'A' && c <= 'Z';
    lower |= c >= 'a' && c <= 'z';
    punct |= IsPunct(c);
  }
  if (digit + upper + lower + punct < 3) {
    return act::Error("密码至少包含数字、大/小写字母和符号中的三种");
  }
  return {};
}

std::string GeneratePassword() {
  for (;;) {
    char bytes[16];
    if (crypto::FillRandom(bytes, sizeof bytes)) {
      act::Raise(act::Error("password: the secure random source failed"));
    }
    std::string text = act::Base64Encode(std::string_view(bytes, sizeof bytes));
    text.resize(8);
    if (!CheckStrength(text)) return text;
  }
}

std::string HashPassword(std::string_view password) {
  if (password.find('\0') != std::string_view::npos) {
    act::Raise(act::Error("password: a NUL byte cannot be hashed"));
  }
  std::string phrase(password);
  std::string hash = Hasher::Get().Run<std::string>([&phrase] {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn("$2b$", kBcryptCost, nullptr, 0, setting, sizeof setting) == nullptr) {
      return std::string();
    }
    return Crypt(phrase, setting);
  });
  if (hash.empty()) act::Raise(act::Error("password: bcrypt hashing failed"));
  return hash;
}

bool ComparePassword(std::string_view hash, std::string_view password) {
  if (password.find('\0') != std::string_view::npos) return false;
  if (!(hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$"))) {
    return false;
  }
  std::string phrase(password), setting(hash);
  std::string got = Hasher::Get().Run<std::string>([&] { return Crypt(phrase, setting); });
  return crypto::EqualConstantTime(got, hash);
}

}  // namespace ident
