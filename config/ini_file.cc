/*
 * Turns configuration text into sections of values and back. Parse decodes the bytes, splits them
 * into lines and fills sections_, and Load puts a size-limited file read in front of it. Lookups
 * go through first_, which maps a folded section name to the index of its first section, so a
 * change that moves sections must rebuild it. IniWriter collects values in a document of its own
 * after Open and writes them in one go at Close. The functions at the end convert numbers and byte
 * blocks to and from value text.
 */
#include "config/ini_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "config/text.h"
#include "platform/paths.h"

namespace portvane::config {
namespace {

// Decides the encoding: a byte-order mark wins; without one, a text whose
// odd bytes are mostly zero is UTF-16LE, anything else UTF-8.
std::string DecodeFile(std::string_view bytes) {
  auto u = [&bytes](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.size() >= 2 && u(0) == 0xFF && u(1) == 0xFE)
    return Utf16LeToUtf8(reinterpret_cast<const uint8_t*>(bytes.data()) + 2, bytes.size() - 2);
  if (bytes.size() >= 3 && u(0) == 0xEF && u(1) == 0xBB && u(2) == 0xBF)
    return SanitizeUtf8(bytes.substr(3));
  size_t pairs = bytes.size() / 2;
  if (pairs > 0) {
    size_t zero_high = 0;
    // Counts pairs that look like an ASCII character in UTF-16LE. The low byte must not be zero,
    // so a run of zero bytes does not count. The text "[a]" in UTF-16LE has 3 pairs and 3 hits,
    // and 6 > 3 selects UTF-16LE.
    for (size_t i = 0; i < pairs; ++i)
      if (u(2 * i + 1) == 0 && u(2 * i) != 0) ++zero_high;
    if (zero_high * 2 > pairs)
      return Utf16LeToUtf8(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  return SanitizeUtf8(bytes);
}

std::string_view Trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view Unquote(std::string_view s) {
  // The size check keeps a lone quote from serving as both ends. Parse trims before this call, so
  // blanks inside the quotes survive.
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Fold(std::string_view s) {
  std::string f(s);
  for (char& c : f)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return f;
}

std::string OneLine(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c == '\r' || c == '\n') c = ' ';
  return s;
}

}  // namespace

IniDocument IniDocument::Parse(std::string_view bytes) {
  IniDocument doc;
  std::string text = DecodeFile(bytes);
  Section* current = nullptr;
  size_t pos = 0;
  // A CRLF pair gives an empty line between its two characters, which is skipped below, so CR, LF
  // and CRLF files read alike. When no line end is left, end is text.size() and pos moves past it,
  // which ends the loop.
  while (pos <= text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line = Trim(std::string_view(text).substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      std::string_view name = line.substr(1, close == std::string_view::npos ? line.npos : close - 1);
      doc.sections_.push_back(Section{std::string(Trim(name)), {}});
      // push_back may move the sections, so current is set again after each one.
      current = &doc.sections_.back();
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || !current) continue;
    std::string_view name = Trim(line.substr(0, eq));
    if (name.empty()) continue;
    std::string_view value = Unquote(Trim(line.substr(eq + 1)));
    current->values.push_back(
        Value{std::string(name), CutToUtf16(value, kMaxFileValueChars)});
  }
  doc.Reindex();
  return doc;
}

// emplace leaves an existing entry alone, so going through the sections in file order makes the
// first of equal names win.
void IniDocument::Reindex() {
  first_.clear();
  for (size_t i = 0; i < sections_.size(); ++i) first_.emplace(Fold(sections_[i].name), i);
}

bool IniDocument::Load(const std::string& path, IniDocument* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // close may change errno, so the error is passed in first and set again afterwards.
  auto fail = [fd](int err) {
    close(fd);
    errno = err;
    return false;
  };
  // Checks the open descriptor rather than the path, so the answer concerns the very file that is
  // read.
  struct stat st;
  if (fstat(fd, &st) != 0) return fail(errno);
  if (!S_ISREG(st.st_mode)) return fail(EINVAL);
  if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes) return fail(EFBIG);
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) break;
    // The file may grow while it is read.
    if (bytes.size() + static_cast<size_t>(n) > kMaxFileBytes) return fail(EFBIG);
    bytes.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  *out = Parse(bytes);
  return true;
}

const IniDocument::Section* IniDocument::Find(std::string_view section) const {
  auto it = first_.find(Fold(section));
  return it == first_.end() ? nullptr : &sections_[it->second];
}

std::vector<std::string> IniDocument::SectionNames() const {
  std::vector<std::string> names;
  size_t chars = 0;
  for (size_t i = 0; i < sections_.size(); ++i) {
    const Section& s = sections_[i];
    // at cannot throw here: Parse, Append and DeleteSection keep a first_ entry for each section
    // name.
    if (first_.at(Fold(s.name)) != i) continue;  // a repeated name
    chars += Utf16Length(s.name) + 1;
    if (chars > kMaxSectionNameListChars) break;
    names.push_back(s.name);
  }
  return names;
}

bool IniDocument::Get(std::string_view section, std::string_view name, std::string* text) const {
  // The first section of a name holds its values, as INI readers have
  // always done: later sections of the same name are not looked at.
  const Section* s = Find(section);
  if (!s) return false;
  for (const Value& v : s->values) {
    if (EqualsNoCase(v.name, name)) {
      *text = v.text;
      return true;
    }
  }
  return false;
}

bool IniDocument::HasSection(std::string_view section) const { return Find(section) != nullptr; }

bool IniDocument::DeleteSection(std::string_view section) {
  size_t before = sections_.size();
  std::erase_if(sections_, [&](const Section& s) { return EqualsNoCase(s.name, section); });
  // Erasing shifts the sections behind, so the old indexes in first_ no longer hold.
  Reindex();
  return sections_.size() != before;
}

void IniDocument::Set(std::string_view section, std::string_view name, std::string_view text) {
  auto it = first_.find(Fold(section));
  if (it == first_.end()) {
    Append(section, name, text);
    return;
  }
  Section& s = sections_[it->second];
  for (Value& v : s.values) {
    if (EqualsNoCase(v.name, name)) {
      v.text = std::string(text);
      return;
    }
  }
  s.values.push_back(Value{std::string(name), std::string(text)});
}

void IniDocument::Append(std::string_view section, std::string_view name, std::string_view text) {
  // Only the last section is compared. Appending to A, B and then A again gives two A sections,
  // and Get sees only the first, so the values of one section must be appended together.
  if (sections_.empty() || !EqualsNoCase(sections_.back().name, section)) {
    sections_.push_back(Section{std::string(section), {}});
    first_.emplace(Fold(section), sections_.size() - 1);
  }
  sections_.back().values.push_back(Value{std::string(name), std::string(text)});
}

std::string IniDocument::Serialize() const {
  std::string text;
  for (const Section& s : sections_) {
    text += "\r\n[" + s.name + "]\r\n";
    for (const Value& v : s.values) text += v.name + "=" + v.text + "\r\n";
  }
  // The mark is added after the conversion, which would turn the bytes FF FE into replacement
  // characters.
  return "\xFF\xFE" + Utf8ToUtf16Le(text);
}

IniWriter::~IniWriter() {
  if (fd_ >= 0) close(fd_);
}

bool IniWriter::Open(const std::string& path) {
  if (fd_ >= 0) close(fd_);
  doc_ = IniDocument();
  fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
  if (fd_ < 0) return false;
  // Administrators (root) own the file; the users who configure ports (group
  // portvane) may rewrite it. Without that group the file keeps root's group.
  // A caller that is not root cannot change the owner and keeps its own.
  long gid = paths::PortvaneGid();
  if (geteuid() == 0) {
    if (fchown(fd_, 0, gid >= 0 ? static_cast<gid_t>(gid) : static_cast<gid_t>(-1)) != 0) {
      // Keeps the owner the file had; the mode below still applies.
    }
  }
  // The umask may have cleared bits of the mode given to open, and a file that already existed
  // kept its old mode.
  if (fchmod(fd_, 0660) != 0) {
    // A file we may write but not chmod (another owner) keeps its mode.
  }
  return true;
}

void IniWriter::Write(std::string_view section, std::string_view name, std::string_view text) {
  if (fd_ < 0) return;
  doc_.Append(section, name, OneLine(text));
}

bool IniWriter::DeleteSection(std::string_view section) { return doc_.DeleteSection(section); }

bool IniWriter::Close() {
  if (fd_ < 0) return false;
  std::string bytes = doc_.Serialize();
  bool ok = true;
  size_t done = 0;
  // write may take only part of the bytes, so done tracks how far it got. A result of 0 counts as
  // a failure, since retrying it could loop forever.
  while (done < bytes.size()) {
    ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd_) != 0) ok = false;
  fd_ = -1;
  doc_ = IniDocument();
  return ok;
}

std::string FormatHex32(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", v);
  return buf;
}

uint32_t ParseHex32(std::string_view text) {
  text = text.substr(0, 19);
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
      i + 2 < text.size() && HexDigit(text[i + 2]) >= 0)
    i += 2;
  uint32_t v = 0;
  // Each new digit shifts the older ones up and out of the 32 bits, so "1FFFFFFFF" gives
  // 0xFFFFFFFF.
  for (; i < text.size() && HexDigit(text[i]) >= 0; ++i)
    v = (v << 4) | static_cast<uint32_t>(HexDigit(text[i]));
  // Unsigned negation wraps, so "-1" gives 0xFFFFFFFF.
  return negative ? 0u - v : v;
}

std::string FormatBlock(const uint8_t* data, size_t size) {
  std::string out;
  out.reserve(2 * size + 2);
  unsigned sum = 0;
  char buf[4];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(buf, sizeof buf, "%02X", data[i]);
    out += buf;
    sum += data[i];
  }
  // For the bytes 01 FF the sum is 0x100, so the text is "01FF00".
  std::snprintf(buf, sizeof buf, "%02X", sum & 0xFF);
  out += buf;
  return out;
}

bool ParseBlock(std::string_view text, size_t max_bytes, std::vector<uint8_t>* out) {
  size_t d = text.size();
  if (d % 2 != 0 || d < 2) return false;
  // The last two digits are the checksum. "01FF00" has 4 data digits, hence 2 bytes; with a
  // max_bytes of 1 only "01" is read and the rest is ignored unchecked.
  size_t digits = std::min(2 * max_bytes, d - 2);
  std::vector<uint8_t> bytes(digits / 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    int hi = HexDigit(text[2 * i]);
    int lo = HexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  *out = std::move(bytes);
  return true;
}

}  // namespace portvane::config
