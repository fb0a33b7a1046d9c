// Reading the log back: frame checks, resynchronisation after damage, and
// following a growing file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "platform/eventlog.h"
#include "platform/eventlog_internal.h"

namespace portvane::eventlog {
namespace internal {

uint32_t Crc32(const unsigned char* data, size_t size, uint32_t crc) {
  static const std::array<uint32_t, 256> kTable = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (size_t i = 0; i < size; ++i) crc = kTable[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

uint32_t FrameCrc(std::string_view frame) {
  const auto* p = reinterpret_cast<const unsigned char*>(frame.data());
  uint32_t crc = Crc32(p, 16);
  return Crc32(p + kFrameHeaderSize, frame.size() - kFrameHeaderSize, crc);
}

}  // namespace internal

namespace {

enum class FrameKind : uint8_t { kWhole, kPartial, kBad };

// Checks the entry of a frame whose checksum matched and decodes it.
bool DecodeEntry(const unsigned char* e, size_t size, Record* out) {
  const size_t count = internal::Get16(e + 4);
  const size_t offset = internal::Get16(e + 6);
  if (offset < kEntryHeaderSize || offset > size || offset % 2 != 0) return false;
  out->major_function = e[0];
  out->message_id = internal::Get32(e + 12);
  out->unique_value = internal::Get32(e + 16);
  out->final_status = internal::Get32(e + 20);
  out->strings.clear();
  size_t pos = offset;
  for (size_t i = 0; i < count; ++i) {
    std::u16string s;
    for (;;) {
      if (pos + 2 > size) return false;  // a string without its terminator
      const char16_t c = internal::Get16(e + pos);
      pos += 2;
      if (c == 0) break;
      s += c;
    }
    out->strings.push_back(Utf16ToUtf8(s));
  }
  return true;
}

// Classifies the bytes at p: a whole intact frame (its size in *size), the
// start of one that is not complete yet, or no frame.
FrameKind TryFrame(const unsigned char* p, size_t avail, Record* out, size_t* size) {
  if (std::memcmp(p, internal::kFrameMagic, std::min<size_t>(avail, 4)) != 0)
    return FrameKind::kBad;
  if (avail < 6) return FrameKind::kPartial;
  *size = internal::Get16(p + 4);
  if (*size < kFrameHeaderSize + kMinEntrySize || *size > kMaxFrameSize) return FrameKind::kBad;
  if (avail >= 7 && p[6] != static_cast<uint8_t>(Source::kVanelink) &&
      p[6] != static_cast<uint8_t>(Source::kVanedial))
    return FrameKind::kBad;
  if (avail >= 8 && p[7] != kFrameVersion) return FrameKind::kBad;
  if (avail < *size) return FrameKind::kPartial;
  const std::string_view frame(reinterpret_cast<const char*>(p), *size);
  if (internal::Get32(p + 16) != internal::FrameCrc(frame)) return FrameKind::kBad;
  if (!DecodeEntry(p + kFrameHeaderSize, *size - kFrameHeaderSize, out)) return FrameKind::kBad;
  out->source = static_cast<Source>(p[6]);
  out->time = static_cast<int64_t>(internal::Get64(p + 8));
  return FrameKind::kWhole;
}

constexpr size_t kNone = static_cast<size_t>(-1);

// The first position from `from` on where a whole intact frame starts.
size_t FindWhole(const unsigned char* p, size_t n, size_t from) {
  Record scratch;
  size_t size = 0;
  for (size_t q = from; q < n; ++q) {
    const void* hit = std::memchr(p + q, internal::kFrameMagic[0], n - q);
    if (!hit) return kNone;
    q = static_cast<size_t>(static_cast<const unsigned char*>(hit) - p);
    if (TryFrame(p + q, n - q, &scratch, &size) == FrameKind::kWhole) return q;
  }
  return kNone;
}

// The first position from `from` on where a frame may start that the bytes
// so far do not complete. Such a start lies within the last frame size.
size_t FindPartial(const unsigned char* p, size_t n, size_t from) {
  Record scratch;
  size_t size = 0;
  for (size_t q = std::max(from, n > kMaxFrameSize ? n - kMaxFrameSize : 0); q < n; ++q)
    if (TryFrame(p + q, n - q, &scratch, &size) == FrameKind::kPartial) return q;
  return kNone;
}

}  // namespace

void LogScanner::Feed(std::string_view bytes, std::vector<Record>* records,
                      std::vector<Damage>* damaged) {
  pending_.append(bytes);
  const auto* p = reinterpret_cast<const unsigned char*>(pending_.data());
  const size_t n = pending_.size();
  size_t pos = 0;
  while (pos < n) {
    Record record;
    size_t size = 0;
    const FrameKind kind = TryFrame(p + pos, n - pos, &record, &size);
    if (kind == FrameKind::kWhole) {
      record.offset = offset_ + pos;
      records->push_back(std::move(record));
      pos += size;
      continue;
    }
    // An intact frame further on shows that what lies before it is damaged,
    // also when it looked like the start of an unfinished frame.
    const size_t next = FindWhole(p, n, pos + 1);
    if (next != kNone) {
      damaged->push_back({offset_ + pos, next - pos});
      pos = next;
      continue;
    }
    if (kind == FrameKind::kPartial) break;
    size_t partial = FindPartial(p, n, pos + 1);
    if (partial == kNone) partial = n;
    damaged->push_back({offset_ + pos, partial - pos});
    pos = partial;
    break;
  }
  pending_.erase(0, pos);
  offset_ += pos;
}

LogFileReader::LogFileReader(std::string path) : path_(std::move(path)) {}

LogFileReader::Status LogFileReader::Poll(std::vector<Record>* records,
                                          std::vector<Damage>* damaged, std::string* error,
                                          bool* restarted) {
  if (restarted) *restarted = false;
  const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Status::kMissing;
    *error = path_ + ": " + std::strerror(errno);
    return Status::kError;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    *error = path_ + ": " + std::strerror(errno);
    close(fd);
    return Status::kError;
  }
  const bool replaced = have_id_ && (st.st_dev != dev_ || st.st_ino != ino_);
  if (replaced || static_cast<uint64_t>(st.st_size) < scanner_.end_offset()) {
    scanner_ = LogScanner(0);
    if (restarted) *restarted = true;
  }
  have_id_ = true;
  dev_ = st.st_dev;
  ino_ = st.st_ino;

  // At most 1 MiB per call, so that a long log is handed out in portions.
  constexpr size_t kChunk = 64 * 1024;
  constexpr size_t kMaxPerPoll = 16 * kChunk;
  std::string buf(kChunk, '\0');
  Status status = Status::kOk;
  for (size_t total = 0; total < kMaxPerPoll;) {
    const ssize_t n = pread(fd, buf.data(), buf.size(), static_cast<off_t>(scanner_.end_offset()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = path_ + ": " + std::strerror(errno);
      status = Status::kError;
      break;
    }
    if (n == 0) break;
    scanner_.Feed(std::string_view(buf.data(), static_cast<size_t>(n)), records, damaged);
    total += static_cast<size_t>(n);
  }
  close(fd);
  return status;
}

}  // namespace portvane::eventlog
