#include "keystore/secret.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "act/format.h"
#include "crypto/crypto.h"

namespace keystore {

namespace {

// A plain error: a missing folder here must not read as a missing configuration.
act::Error Fail(const std::string& path, std::string_view what) {
  return act::Error(act::Sprintf("installation secret %s: %s", path, what));
}

act::Error Create(const std::string& path, std::string* secret) {
  std::string bytes(kSecretSize, '\0');
  if (crypto::FillRandom(bytes.data(), kSecretSize)) {
    return Fail(path, "no random bytes");
  }
  // Written under a temporary name and renamed, so a crash never leaves a short secret.
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(path, std::strerror(errno));
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
            ::fsync(fd) == 0;
  int err = errno;
  ::close(fd);
  if (!ok || ::link(tmp.c_str(), path.c_str()) != 0) {
    if (ok) err = errno;
    ::unlink(tmp.c_str());
    // Another process made it first: use that one.
    if (ok && err == EEXIST) return LoadSecret(path, secret);
    return Fail(path, std::strerror(err));
  }
  ::unlink(tmp.c_str());
  *secret = std::move(bytes);
  return {};
}

}  // namespace

act::Error LoadSecret(const std::string& path, std::string* secret) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Create(path, secret);
    return Fail(path, std::strerror(errno));
  }
  std::string bytes(kSecretSize + 1, '\0');
  ssize_t n = ::read(fd, bytes.data(), bytes.size());
  int err = errno;
  ::close(fd);
  if (n < 0) return Fail(path, std::strerror(err));
  if (static_cast<std::size_t>(n) != kSecretSize) {
    return Fail(path, act::Sprintf("must hold exactly %d bytes", kSecretSize));
  }
  bytes.resize(kSecretSize);
  *secret = std::move(bytes);
  return {};
}

}  // namespace keystore
