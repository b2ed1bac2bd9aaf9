/*
 * Builds, checks, saves and looks up user records, kept as JSON in the users bucket under the
 * login. New passwords and one-time-password secrets pass through waiting fields: CreateUser and
 * SetOTPKey fill them in memory, and Update has Bytes turn them into hash and seed before it opens
 * its write transaction. Reads run the other way, from the stored bytes through Decode to a User.
 * Rule breaks found by CreateUser and un come back as an act::Error, while unreadable records are
 * raised. Verify records nothing, so a caller that wants each code used once must keep the
 * returned step and pass it in next time.
 */
#include "ident/user.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "act/act.h"
#include "act/codec.h"
#include "act/refusal.h"
#include "ident/password.h"
#include "store/store.h"

namespace ident {

namespace {

constexpr std::size_t kMaxKey = 511;  // the store's longest key

// The Han script (Unicode 15).
bool IsHan(char32_t r) {
  // Both ends of a range belong to it. The Hangul "한" (U+D55C) falls into the gap between 0x9FFF
  // and 0xF900, so it does not count as Han.
  static constexpr std::pair<char32_t, char32_t> kRanges[] = {
      {0x2E80, 0x2E99},   {0x2E9B, 0x2EF3},   {0x2F00, 0x2FD5},   {0x3005, 0x3005},
      {0x3007, 0x3007},   {0x3021, 0x3029},   {0x3038, 0x303B},   {0x3400, 0x4DBF},
      {0x4E00, 0x9FFF},   {0xF900, 0xFA6D},   {0xFA70, 0xFAD9},   {0x16FE2, 0x16FE3},
      {0x16FF0, 0x16FF1}, {0x20000, 0x2A6DF}, {0x2A700, 0x2B739}, {0x2B740, 0x2B81D},
      {0x2B820, 0x2CEA1}, {0x2CEB0, 0x2EBE0}, {0x2F800, 0x2FA1D}, {0x30000, 0x3134A},
      {0x31350, 0x323AF},
  };
  for (const auto& [lo, hi] : kRanges) {
    if (r >= lo && r <= hi) return true;
  }
  return false;
}

bool IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// `from` must not be empty: an empty text is found at every position and the loop would never end.
// The search resumes behind the inserted text, so a replacement is not replaced again.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

bool StorableKey(std::string_view login) { return !login.empty() && login.size() <= kMaxKey; }

User Decode(std::string_view login, std::string_view bytes) {
  try {
    return nlohmann::json::parse(bytes).get<User>();
  } catch (const nlohmann::json::exception& e) {
    act::Raise(
        act::Error(act::Sprintf("user '%s': stored record unreadable: %s", login, e.what())));
  }
}

}  // namespace

void to_json(nlohmann::json& j, const User& u) {
  j = nlohmann::json{{"login", u.Login}, {"name", u.Name}, {"role", u.Role.Mask()}};
  if (!u.Password.empty()) j["password"] = u.Password;
  if (!u.Passwd.empty()) j["passwd"] = u.Passwd;
  if (!u.OTPSeed.empty()) j["otp_seed"] = u.OTPSeed;
}

void from_json(const nlohmann::json& j, User& u) {
  // Starting from a blank user drops whatever `u` held, a waiting Secret included. Missing keys
  // then give defaults, but a key of the wrong type throws, which Decode turns into a raised error
  // naming the login.
  u = User{};
  u.Login = j.value("login", "");
  u.Name = j.value("name", "");
  u.Password = j.value("password", "");
  u.Passwd = j.value("passwd", "");
  u.OTPSeed = j.value("otp_seed", "");
  u.Role = ident::Role(j.value<std::uint64_t>("role", 0));
}

std::string User::Bytes() {
  // Password is cleared only after hashing, so a raise leaves it waiting. A second call finds
  // nothing waiting and keeps hash and seed.
  if (!Password.empty()) {
    Passwd = HashPassword(Password);
    Password.clear();
  }
  if (!Secret.empty()) {
    OTPSeed = std::move(Secret);
    // A moved-from string has no guaranteed content; leftovers here would overwrite the seed on
    // the next call.
    Secret.clear();
  }
  return nlohmann::json(*this).dump();
}

act::Error User::Verify(std::string_view password, std::string_view code, WallClock::time_point now,
                        std::int64_t used_step, std::int64_t* step) const {
  std::optional<std::int64_t> matched;
  if (!OTPSeed.empty()) matched = MatchOtp(OTPSeed, code, now);
  // With `used_step` 100, a code matching step 99 or 100 fails and one matching step 101 passes.
  if (!matched || *matched <= used_step) return act::Error("OTP码错误");
  if (Passwd.empty() || !ComparePassword(Passwd, password)) return act::Error("密码错误");
  if (step != nullptr) *step = *matched;
  return {};
}

std::string User::GetOTPKey(std::string_view issuer) const {
  return OTPKeyURL(issuer, Login, OTPSeed);
}

std::string User::SetOTPKey(std::string_view issuer) {
  // The old seed stays in force for Verify and GetOTPKey until Bytes moves this secret over it.
  Secret = NewOTPSecret();
  return OTPKeyURL(issuer, Login, Secret);
}

void User::Update(store::DB& db) {
  act::Assert(StorableKey(Login), "user: login '%s' cannot be a key", Login);
  // Hashed before the transaction: writers wait for each other, not for bcrypt.
  const std::string bytes = Bytes();
  act::Assert(db.Update([&](store::Tx& tx) {
    tx.CreateBucketIfNotExists(kUsersBucket).Put(Login, bytes);
    return act::Error();
  }));
}

bool IsLogin(std::string_view login) {
  // The length comes first because the following lines read the second character and start at the
  // third.
  if (login.size() != 11 || login[0] != '1') return false;
  if (std::string_view("34578").find(login[1]) == std::string_view::npos) return false;
  return std::all_of(login.begin() + 2, login.end(), [](char c) { return c >= '0' && c <= '9'; });
}

act::Error un(std::string_view name, std::string* out) {
  std::string s(name);
  ReplaceAll(s, "，", ", ");
  ReplaceAll(s, "（", " (");
  ReplaceAll(s, "）", ") ");
  ReplaceAll(s, "\u3000", " ");
  std::string folded;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The first character is kept in either branch, so `folded` is empty only at i = 0 and the
    // look back at s[i - 1] stays inside the string.
    if (!IsAsciiSpace(s[i])) {
      folded += s[i];
    } else if (folded.empty() || !IsAsciiSpace(s[i - 1])) {
      folded += ' ';
    }
  }
  std::size_t count = 0;
  bool ok = true;
  for (std::size_t i = 0; i < folded.size() && ok;) {
    char32_t r;
    bool valid;
    i += act::DecodeRune(folded, i, &r, &valid);
    ++count;
    // The r < 0x80 test must come before std::isalnum, which is undefined for values beyond
    // unsigned char.
    ok = valid &&
         (IsHan(r) ||
          (r < 0x80 && (std::isalnum(static_cast<int>(r)) ||
                        std::u32string_view(U"_, ()-").find(r) != std::u32string_view::npos)));
  }
  if (!ok || count < 1 || count > 64) {
    return act::Error("长度必须为1~64，允许大小写字母、数字、中文、空格、逗号、减号和括号");
  }
  *out = std::move(folded);
  return {};
}

act::Error CreateUser(std::string_view login, std::string_view name, ident::Role role, User* out) {
  if (!IsLogin(login)) {
    return act::Refuse(act::Refusal::Kind::kInvalid, "'%s'不是合法的手机号", login);
  }
  if (name.size() > 16) {
    return act::Refuse(act::Refusal::Kind::kInvalid, "名字（name）长度超过16字符");
  }
  // A zero mask is a user without any role and passes.
  if (role.Mask() != 0 && !role.Valid()) return act::Error("role的值不合法");
  User u;
  u.Login = login;
  // The default name also fits the limit of 16 bytes: four Han characters of 3 bytes each plus
  // four digits.
  u.Name =
      name.empty() ? "手机用户" + std::string(login.substr(login.size() - 4)) : std::string(name);
  u.Password = GeneratePassword();
  u.Role = role;
  u.Secret = NewOTPSecret();
  *out = std::move(u);
  return {};
}

std::optional<User> FindUser(store::DB& db, std::string_view login) {
  if (!StorableKey(login)) return std::nullopt;
  std::optional<std::string> bytes;
  act::Assert(db.View([&](store::Tx& tx) {
    if (std::optional<store::Bucket> b = tx.GetBucket(kUsersBucket)) bytes = b->Get(login);
    return act::Error();
  }));
  if (!bytes) return std::nullopt;
  // Every token-checked request reads its user: the same stored bytes decode to the same
  // user, so each thread keeps its last decoding. The store is still read every time, so
  // a change acts at once.
  thread_local std::string last_bytes;
  thread_local User last;
  // When Decode raises, `last_bytes` keeps its old value, so an unreadable record raises again on
  // the next read. Callers get a copy and cannot change the kept user.
  if (*bytes != last_bytes) {
    last = Decode(login, *bytes);
    last_bytes = std::move(*bytes);
  }
  return last;
}

User LoadUser(store::DB& db, std::string_view login) {
  std::optional<User> u = FindUser(db, login);
  if (!u) act::Raise(act::Error(act::Sprintf("用户'%s'不存在", login)));
  return std::move(*u);
}

bool DeleteUser(store::DB& db, std::string_view login) {
  if (!StorableKey(login)) return false;
  bool found = false;
  act::Assert(db.Update([&](store::Tx& tx) {
    if (std::optional<store::Bucket> b = tx.GetBucket(kUsersBucket)) found = b->Delete(login);
    return act::Error();
  }));
  return found;
}

UserPage ListUsers(store::DB& db, std::int64_t page, std::int64_t limit) {
  UserPage out;
  if (page < 1 || limit < 1) return out;
  act::Assert(db.View([&](store::Tx& tx) {
    std::optional<store::Bucket> b = tx.GetBucket(kUsersBucket);
    if (!b) return act::Error();
    out.total = b->Count();
    // Compared before multiplying: a huge page must not overflow into a small skip.
    const auto pages_before = static_cast<std::uint64_t>(page - 1);
    const auto per_page = static_cast<std::uint64_t>(limit);
    // With 25 users and a limit of 10, page 3 gives 2 > 2, false, and skips 20; page 4 gives 3 > 2
    // and returns an empty list with the total set. Past this test the product is at most the
    // total.
    if (pages_before > out.total / per_page) return act::Error();
    std::uint64_t skip = pages_before * per_page;
    store::Cursor c = b->NewCursor();
    // Skipped records are not decoded, so an unreadable one raises only for a page that reaches
    // it.
    for (bool ok = c.First(); ok && out.list.size() < per_page; ok = c.Next()) {
      if (skip > 0) {
        --skip;
        continue;
      }
      out.list.push_back(Decode(c.Key(), c.Value()));
    }
    return act::Error();
  }));
  return out;
}

}  // namespace ident
