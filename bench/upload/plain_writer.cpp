// The reference of the upload benchmark: what the upload service does to the disk for one
// file, with nothing else. Reads the chunks CHUNK_DIR/1 .. CHUNK_DIR/N, writes each to a
// ".tmp" file with fsync and renames it into place (folder synced), then joins them into a
// hidden file, syncs it, renames it to its final name (folder synced) and removes the
// chunks. Prints the seconds taken.
//
//	upload_plain_writer CHUNK_DIR N OUT_DIR
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::perror(what.c_str());
  std::exit(1);
}

void WriteAll(int fd, const char* p, std::size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) Die("write " + path);
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

std::string ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Die("open " + path);
  std::string out;
  char buf[1 << 16];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) Die("sync " + dir);
  ::close(fd);
}

void RenameSynced(const std::string& from, const std::string& to, const std::string& dir) {
  if (::rename(from.c_str(), to.c_str()) != 0) Die("rename " + from);
  SyncDir(dir);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: upload_plain_writer CHUNK_DIR N OUT_DIR\n");
    return 2;
  }
  const std::string in_dir = argv[1], out_dir = argv[3];
  const int n = std::atoi(argv[2]);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> chunks;
  for (int i = 1; i <= n; ++i) {
    const std::string data = ReadFile(in_dir + "/" + std::to_string(i));
    const std::string path = out_dir + "/f.chunk_" + std::to_string(i) + "_of_" + std::to_string(n);
    const std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) Die("open " + tmp);
    WriteAll(fd, data.data(), data.size(), tmp);
    if (::fsync(fd) != 0) Die("sync " + tmp);
    ::close(fd);
    RenameSynced(tmp, path, out_dir);
    chunks.push_back(path);
  }
  const std::string hidden = out_dir + "/.f", final_path = out_dir + "/f";
  int out = ::open(hidden.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) Die("open " + hidden);
  std::vector<char> buf(1 << 20);
  for (const std::string& c : chunks) {
    int in = ::open(c.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) Die("open " + c);
    for (ssize_t r; (r = ::read(in, buf.data(), buf.size())) > 0;) {
      WriteAll(out, buf.data(), static_cast<std::size_t>(r), hidden);
    }
    ::close(in);
  }
  if (::fsync(out) != 0) Die("sync " + hidden);
  ::close(out);
  RenameSynced(hidden, final_path, out_dir);
  for (const std::string& c : chunks) ::unlink(c.c_str());
  std::printf("%.3f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return 0;
}
