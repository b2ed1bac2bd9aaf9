/*
 * Turns a time point into local-time text for log records, rotated files and RFC 3339 values. The
 * three public functions share one path: Split yields whole seconds and a non-negative nanosecond
 * rest, Local maps the second to calendar fields and a UTC offset, and Digits writes each number.
 * The only state kept between calls is the per-thread cache in Local.
 */
#include "kesh/local_time.h"

#include <cstdint>
#include <ctime>

namespace kesh::detail {
namespace {

struct LocalSecond {
  // Marks an empty cache: Split divides 64-bit nanoseconds by 10^9, so no second it yields can
  // equal this value.
  std::int64_t epoch = INT64_MIN;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  long offset = 0;  // seconds east of UTC
};

// localtime_r takes a process-wide lock and rereads the zone on every call; records of one
// second share the broken-down time, so each thread keeps the last second it looked up.
// Zone offsets change only at whole seconds, which keeps the cache exact.
const LocalSecond& Local(std::int64_t epoch) {
  // The caller gets a reference into this cache; a later call on the same thread with another
  // second overwrites it.
  thread_local LocalSecond cache;
  if (cache.epoch != epoch) {
    std::time_t tt = static_cast<std::time_t>(epoch);
    std::tm tm{};
    localtime_r(&tt, &tm);
    cache.epoch = epoch;
    cache.year = tm.tm_year + 1900;
    cache.month = tm.tm_mon + 1;
    cache.day = tm.tm_mday;
    cache.hour = tm.tm_hour;
    cache.minute = tm.tm_min;
    cache.second = tm.tm_sec;
    cache.offset = tm.tm_gmtoff;
  }
  return cache;
}

// Splits a time point into whole seconds (rounded down) and nanoseconds.
void Split(TimePoint t, std::int64_t* sec, std::int64_t* ns) {
  std::int64_t total =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  *sec = total / 1000000000;
  *ns = total % 1000000000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ns gives 0 and -1,
  // which becomes second -1 and 999999999 ns.
  if (*ns < 0) {
    *ns += 1000000000;
    --*sec;
  }
}

void Digits(std::string* out, long v, int width) {
  char buf[24];
  int n = 0;
  bool neg = v < 0;
  // Negating as unsigned keeps the most negative long well defined.
  unsigned long u = neg ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
  // Digits are collected lowest first and pushed in reverse; the do loop gives zero its one digit.
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  while (n < width) buf[n++] = '0';
  if (neg) out->push_back('-');
  while (n > 0) out->push_back(buf[--n]);
}

void Compact(std::string* out, const LocalSecond& l) {
  Digits(out, l.year, 4);
  Digits(out, l.month, 2);
  Digits(out, l.day, 2);
  out->push_back('_');
  Digits(out, l.hour, 2);
  Digits(out, l.minute, 2);
  Digits(out, l.second, 2);
}

}  // namespace

void AppendRecordTime(std::string* out, TimePoint t) {
  std::int64_t sec, ns;
  Split(t, &sec, &ns);
  const LocalSecond& l = Local(sec);
  Compact(out, l);
  out->push_back('.');
  // Milliseconds are cut, not rounded, so 999.9 ms prints 999 and never has to carry into the
  // seconds.
  Digits(out, static_cast<long>(ns / 1000000), 3);
  if (l.offset == 0) {
    out->push_back('Z');
    return;
  }
  long off = l.offset / 60;
  out->push_back(off < 0 ? '-' : '+');
  // The sign is written first and then removed, so hours and minutes both split from a positive
  // number: -12600 s is -210 minutes and prints "-0330".
  if (off < 0) off = -off;
  Digits(out, off / 60, 2);
  Digits(out, off % 60, 2);
}

std::string FileStamp(TimePoint t) {
  std::int64_t sec, ns;
  Split(t, &sec, &ns);
  std::string out;
  Compact(&out, Local(sec));
  return out;
}

std::string Rfc3339(TimePoint t) {
  std::int64_t sec, ns;
  Split(t, &sec, &ns);
  const LocalSecond& l = Local(sec);
  std::string out;
  Digits(&out, l.year, 4);
  out.push_back('-');
  Digits(&out, l.month, 2);
  out.push_back('-');
  Digits(&out, l.day, 2);
  out.push_back('T');
  Digits(&out, l.hour, 2);
  out.push_back(':');
  Digits(&out, l.minute, 2);
  out.push_back(':');
  Digits(&out, l.second, 2);
  if (ns != 0) {
    std::string frac;
    // Padding to nine digits keeps the place value: 5000000 ns becomes "005000000" and, once
    // trimmed, "005".
    Digits(&frac, static_cast<long>(ns), 9);
    frac.erase(frac.find_last_not_of('0') + 1);
    out.push_back('.');
    out += frac;
  }
  if (l.offset == 0) {
    out.push_back('Z');
    return out;
  }
  long off = l.offset / 60;
  out.push_back(off < 0 ? '-' : '+');
  if (off < 0) off = -off;
  Digits(&out, off / 60, 2);
  out.push_back(':');
  Digits(&out, off % 60, 2);
  return out;
}

}  // namespace kesh::detail
