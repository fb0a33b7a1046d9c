// Configuration files: sections of "name=value" lines.
//
// Written as UTF-16LE with a byte-order mark and CRLF line ends; every
// section header is preceded by one empty line. Read from UTF-16LE (with or
// without byte-order mark), UTF-8 (with or without byte-order mark) or plain
// ASCII. Reading follows the rules administrators know from INI files:
// section and value names are compared without regard to case, blanks around
// names and values are dropped, a value in double quotes is taken without
// them, and the first of several equal sections or names wins.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace portvane::config {

// Longest value text taken from a file, in UTF-16 code units.
inline constexpr size_t kMaxFileValueChars = 1023;
// The largest file read: far more than the most ports both drivers can
// have, and small enough that a file filled by mistake or on purpose cannot
// exhaust the reader's memory.
inline constexpr size_t kMaxFileBytes = 32u << 20;
// Section names beyond this many characters (counted with one terminator
// each) are not listed.
inline constexpr size_t kMaxSectionNameListChars = 64000;

class IniDocument {
 public:
  struct Value {
    std::string name;
    std::string text;
  };
  struct Section {
    std::string name;
    std::vector<Value> values;
  };

  // Decodes and parses file bytes; never fails (garbage gives fewer lines).
  static IniDocument Parse(std::string_view bytes);
  // Reads path. Returns false, with errno set, when the file cannot be
  // opened or read, is not a regular file (EINVAL) or is larger than
  // kMaxFileBytes (EFBIG).
  static bool Load(const std::string& path, IniDocument* out);

  // Section names in file order, each name once (first spelling kept).
  std::vector<std::string> SectionNames() const;
  // The value's text (UTF-8, at most kMaxFileValueChars UTF-16 units), or
  // false when the section or the name is missing.
  bool Get(std::string_view section, std::string_view name, std::string* text) const;
  bool HasSection(std::string_view section) const;
  // Removes every section of that name. Returns whether one was there.
  bool DeleteSection(std::string_view section);
  // Replaces the first value of that name in the first section of that
  // name, or appends it (and the section when missing).
  void Set(std::string_view section, std::string_view name, std::string_view text);
  // Appends a value; opens a new section when section differs from the
  // last section of the document (or the document is empty).
  void Append(std::string_view section, std::string_view name, std::string_view text);

  const std::vector<Section>& sections() const { return sections_; }
  // The document as the writer would write it (UTF-16LE, BOM, CRLF).
  std::string Serialize() const;

 private:
  const Section* Find(std::string_view section) const;
  void Reindex();
  std::vector<Section> sections_;
  // Folded section name -> index of its first section.
  std::map<std::string, size_t, std::less<>> first_;
};

// Writes one file value by value, opening a section header whenever the
// section differs from that of the previous value. The file is created or
// truncated at Open; the content reaches it at Close.
class IniWriter {
 public:
  IniWriter() = default;
  IniWriter(const IniWriter&) = delete;
  IniWriter& operator=(const IniWriter&) = delete;
  ~IniWriter();

  // Creates or truncates path with owner root, group portvane (when that
  // group exists; root's group otherwise) and mode 0660. False when the
  // file cannot be opened for writing.
  bool Open(const std::string& path);
  bool is_open() const { return fd_ >= 0; }
  // Line breaks inside text become blanks, so a value can never start a
  // line of its own.
  void Write(std::string_view section, std::string_view name, std::string_view text);
  // Drops a section written earlier in this file.
  bool DeleteSection(std::string_view section);
  // Writes the content and closes. False when a write failed.
  bool Close();

 private:
  int fd_ = -1;
  IniDocument doc_;
};

// Value encodings of the files.
std::string FormatHex32(uint32_t v);
// Hexadecimal, at most 19 characters looked at; anything that does not parse
// gives 0. Digits beyond 32 bits wrap.
uint32_t ParseHex32(std::string_view text);
// Two upper-case hex digits per byte, then the byte sum modulo 256.
std::string FormatBlock(const uint8_t* data, size_t size);
// Reads a block of at most max_bytes. False (out untouched) when the text is
// malformed: an odd length, only one data byte short of a checksum, or a
// character that is not a hex digit. The checksum alone ("00") is the empty
// block. The checksum digits are not checked.
bool ParseBlock(std::string_view text, size_t max_bytes, std::vector<uint8_t>* out);

}  // namespace portvane::config
