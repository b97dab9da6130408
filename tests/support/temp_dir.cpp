/*
 * Gives each test a folder of its own under the system temporary directory, with a random name,
 * and deletes it with all its contents when the TempDir ends, making read-only entries writable if
 * a first removal fails. Alongside are whole-file binary read and write helpers that throw naming
 * the path, UTF-8 to native path conversion, zlib stream builders and a hex decoder.
 */
#include "tests/support/temp_dir.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace testing_support {
namespace {

// One generator, seeded once, serves every call under the mutex; the 29-character name fits the
// 40-byte buffer.
std::string UniqueName() {
  static std::mutex mutex;
  static std::mt19937_64 generator(
      std::random_device{}() ^
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::lock_guard<std::mutex> lock(mutex);
  char name[40];
  std::snprintf(name, sizeof name, "updater-test-%016llx",
                static_cast<unsigned long long>(generator()));
  return name;
}

std::string Printable(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// Tests leave read-only files and folders behind on purpose; make everything
// removable again before giving up.
void MakeWritable(const std::filesystem::path& root) {
  std::error_code error;
  std::filesystem::permissions(root, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, error);
  for (auto it = std::filesystem::recursive_directory_iterator(
           root, std::filesystem::directory_options::skip_permission_denied, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    std::error_code ignored;
    // Permission changes follow links, which would alter their targets, possibly outside the
    // folder.
    if (it->is_symlink(ignored)) continue;
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
  }
}

}  // namespace

TempDir::TempDir() {
  const auto base = std::filesystem::temp_directory_path();
  // An existing name makes create_directory return false, so new random names are tried, 100 at
  // most.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / UniqueName();
    std::error_code error;
    if (std::filesystem::create_directory(candidate, error)) {
      path_ = candidate.make_preferred();
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder under " + Printable(base));
}

TempDir::~TempDir() {
  std::error_code error;
  // Errors land in the error_code rather than in exceptions; on failure permissions are opened up
  // and removal is tried once more, its result unchecked.
  std::filesystem::remove_all(path_, error);
  if (error) {
    MakeWritable(path_);
    std::filesystem::remove_all(path_, error);
  }
}

std::u16string TempDir::ProgramPath() const {
  std::u16string text = path_.u16string();
  // E.g. "/tmp/updater-test-0123456789abcdef" gains a trailing "/"; a path already ending in the
  // separator is left as it is.
  const char16_t separator = std::filesystem::path::preferred_separator == L'\\' ? u'\\' : u'/';
  if (text.empty() || text.back() != separator) text.push_back(separator);
  return text;
}

std::filesystem::path TempDir::operator/(std::string_view relativeUtf8) const {
  return (path_ / PathFromUtf8(relativeUtf8)).make_preferred();
}

std::filesystem::path PathFromUtf8(std::string_view utf8) {
  // Going through u8string makes the bytes read as UTF-8 on every platform, not in the narrow
  // system encoding.
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + Printable(path));
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing before the check makes a failure to open, write or flush all show in the stream state.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + Printable(path));
}

std::string ZlibCompress(std::string_view bytes, int level) {
  // compressBound is the worst case, so one compress2 call always has room; size then holds the
  // bytes actually written.
  uLongf size = compressBound(static_cast<uLong>(bytes.size()));
  std::string out(size, '\0');
  const int result = compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                               reinterpret_cast<const Bytef*>(bytes.data()),
                               static_cast<uLong>(bytes.size()), level);
  if (result != Z_OK) throw std::runtime_error("compress2 failed: " + std::to_string(result));
  out.resize(size);
  return out;
}

std::string ZlibOfZeros(std::uint64_t size) {
  z_stream stream{};
  if (deflateInit(&stream, 9) != Z_OK) throw std::runtime_error("deflateInit failed");
  // One 1 MiB block of zeros is fed again and again, so memory stays small whatever size is asked;
  // size 0 still yields a valid empty stream.
  const std::string zeros(1u << 20, '\0');
  std::string out;
  std::vector<unsigned char> buffer(1u << 16);
  std::uint64_t left = size;
  int result = Z_OK;
  do {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    stream.avail_in = static_cast<uInt>(piece);
    left -= piece;
    // Only the last piece finishes the stream: 2.5 MiB goes as 1 MiB, 1 MiB, then 0.5 MiB with
    // Z_FINISH.
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    // A completely filled output buffer means more output may be pending, so deflate is called
    // again.
    do {
      stream.next_out = buffer.data();
      stream.avail_out = static_cast<uInt>(buffer.size());
      result = deflate(&stream, flush);
      out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - stream.avail_out);
    } while (stream.avail_out == 0);
  } while (left > 0);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) throw std::runtime_error("deflate did not end: " + std::to_string(result));
  return out;
}

std::string FromHex(std::string_view hex) {
  std::string out;
  // Digits go in pairs, so an odd last digit is dropped.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

}  // namespace testing_support
