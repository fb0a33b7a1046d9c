// Texts of portvane-reg: type names, data as the query shows it and as the
// add command takes it, and the .reg export format.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/registry.h"

namespace portvane::regtool {

// "REG_SZ" and so on; other numbers as "REG_0x1C".
std::string TypeName(uint32_t type);
bool ParseTypeName(const std::string& name, uint32_t* type);

// Data as the query command shows it: numbers in 0x hex, strings as text,
// lists joined by "\0", everything else as hex digits.
std::string QueryText(uint32_t type, const std::vector<uint8_t>& data);

// Turns DATA of the add command into the value's bytes. Returns an empty
// string or the problem.
std::string ParseData(uint32_t type, const std::string& text, const std::string& separator,
                      std::vector<uint8_t>* data);

// The .reg text (lines ending in CR LF) of key and everything below it;
// shown is the key's full name as the file names it.
Win32Error ExportText(const reg::Key& key, const std::string& shown, std::string* text);

// UTF-8 text to the bytes of a UTF-16LE file with its byte-order mark.
std::string ToUtf16File(const std::string& utf8);

// Writes a file by temporary file and rename. Returns 0 or an errno value.
int WriteFileReplacing(const std::string& path, const std::string& bytes);

}  // namespace portvane::regtool
