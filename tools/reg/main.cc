// portvane-reg: reads and changes the registry from the command line, in the
// syntax administrators know from the Windows reg command.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/version.h"
#include "tools/reg/reg_text.h"

namespace portvane::regtool {
namespace {

using namespace portvane::reg;

constexpr char kUsage[] =
    "Usage:\n"
    "  portvane-reg query KEY [/v NAME | /ve] [/s]\n"
    "  portvane-reg add KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]\n"
    "  portvane-reg delete KEY [/v NAME | /ve | /va] [/f]\n"
    "  portvane-reg export KEY FILE [/y]\n"
    "\n"
    "  KEY        HKLM\\SUBKEY or HKEY_LOCAL_MACHINE\\SUBKEY\n"
    "  /v NAME    the value NAME; /ve the default (empty) value; /va all values\n"
    "  /s         query: every subkey below KEY too;\n"
    "             add: separator of REG_MULTI_SZ items in DATA (default \\0)\n"
    "  /t TYPE    REG_SZ (default), REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD,\n"
    "             REG_QWORD, REG_BINARY, REG_NONE\n"
    "  /d DATA    the data: text, a number (decimal or 0x hex), or hex bytes\n"
    "  /f         add, delete: change without asking\n"
    "  /y         export: overwrite FILE without asking\n"
    "\n"
    "export writes the .reg text format (\"Windows Registry Editor Version 5.00\",\n"
    "UTF-16LE). Exit status 0 on success, 1 on failure.\n";

// The has_ flags record that a switch was given, which the defaults alone cannot show: "/t REG_SZ"
// without a value name must be refused although the type equals the default. has_value with an
// empty value means the default value of the key.
struct Args {
  std::string verb;
  std::string key;
  std::string file;
  bool has_value = false;
  std::string value;
  bool all_values = false;
  bool recursive = false;
  bool has_separator = false;
  // Two characters, a backslash and the digit 0, as a user types them in /d; not a zero byte.
  std::string separator = "\\0";
  bool has_type = false;
  std::string type = "REG_SZ";
  bool has_data = false;
  std::string data;
  bool force = false;
  bool overwrite_file = false;
};

// Accepts '/' and '-' in front and ignores case, so /VE and -ve are the same switch. The whole
// rest of the word must match, which keeps /v apart from /ve and /va.
bool IsSwitch(const std::string& a, const char* name) {
  if (a.size() < 2 || (a[0] != '/' && a[0] != '-')) return false;
  return strcasecmp(a.c_str() + 1, name) == 0;
}

int Fail(Win32Error code) {
  std::cerr << "ERROR: " << Win32ErrorText(code) << "\n";
  return 1;
}

int Usage(const char* problem) {
  std::cerr << "ERROR: " << problem << "\nType \"portvane-reg /?\" for usage.\n";
  return 1;
}

// End of input counts as No, so a script without input changes nothing unless it passes the switch
// that skips the question. Only the first letter is examined: "y" and "Yes" both agree.
bool Confirm(const std::string& question) {
  std::cout << question << " (Yes/No)? " << std::flush;
  std::string answer;
  if (!std::getline(std::cin, answer)) {
    std::cout << "\n";
    return false;
  }
  return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

// Parses the words after the verb. Returns an empty string or the problem.
std::string ParseArgs(int argc, char** argv, Args* a) {
  std::vector<std::string> positional;
  for (int i = 2; i < argc; ++i) {
    std::string s = argv[i];
    // Takes the next word whatever it looks like, so "/d /f" stores the text /f and does not set
    // force. Advancing i keeps the loop from reading that word again.
    auto next = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    if (IsSwitch(s, "v")) {
      // /v and /ve share has_value, so a repeated switch or a mix of the two is refused.
      if (a->has_value || !next(&a->value)) return "Invalid syntax.";
      a->has_value = true;
    } else if (IsSwitch(s, "ve")) {
      if (a->has_value) return "Invalid syntax.";
      a->has_value = true;
      a->value.clear();
    } else if (IsSwitch(s, "va")) {
      a->all_values = true;
    } else if (IsSwitch(s, "s")) {
      // /s takes a word for add but stands alone for the other verbs, so a->verb must be set
      // before parsing, as Main does.
      if (a->verb == "add") {
        if (!next(&a->separator)) return "Invalid syntax.";
        a->has_separator = true;
      } else {
        a->recursive = true;
      }
    } else if (IsSwitch(s, "t")) {
      if (!next(&a->type)) return "Invalid syntax.";
      a->has_type = true;
    } else if (IsSwitch(s, "d")) {
      if (!next(&a->data)) return "Invalid syntax.";
      a->has_data = true;
    } else if (IsSwitch(s, "f")) {
      a->force = true;
    } else if (IsSwitch(s, "y")) {
      a->overwrite_file = true;
    } else if (!s.empty() && s[0] == '/' && s.size() <= 3) {
      // A short word with a slash is taken for a mistyped switch. Longer ones such as /tmp/out.reg
      // pass as positional words, so that export can be given an absolute path.
      return "Invalid syntax.";
    } else {
      positional.push_back(s);
    }
  }
  size_t want = a->verb == "export" ? 2 : 1;
  if (positional.size() != want) return "Invalid syntax.";
  a->key = positional[0];
  if (want == 2) a->file = positional[1];
  // The loop accepts switches regardless of the verb; the checks from here on refuse combinations
  // that make no sense for it, such as /va together with /v for delete.
  bool ok = true;
  if (a->verb == "query") ok = !a->all_values && !a->force && !a->has_type && !a->has_data;
  if (a->verb == "add") ok = !a->all_values && !a->recursive;
  if (a->verb == "delete")
    ok = !a->recursive && !a->has_type && !a->has_data && !(a->all_values && a->has_value);
  if (a->verb == "export") ok = !a->has_value && !a->all_values && !a->recursive && !a->force;
  if (a->verb == "query" && a->has_value && a->recursive) ok = false;
  // Type, data and separator describe a value, so they need /v or /ve beside them.
  if (!a->has_value && (a->has_type || a->has_data || a->has_separator)) ok = false;
  return ok ? std::string() : "Invalid syntax.";
}

// Opens KEY of the command line. On failure prints the error.
Win32Error OpenKey(const std::string& key_arg, uint32_t access, Key* key, std::string* shown,
                   std::string* sub) {
  std::optional<std::string> rest = StripMachineRoot(key_arg);
  if (!rest) return ERROR_BADKEY;
  *sub = *rest;
  while (!sub->empty() && sub->back() == '\\') sub->pop_back();
  *shown = sub->empty() ? "HKEY_LOCAL_MACHINE" : "HKEY_LOCAL_MACHINE\\" + *sub;
  Key root = Key::LocalMachine();
  if (!root.valid()) return ERROR_CANTOPEN;
  // Add passes no key, because the one it names may not exist yet; it needs only the two path
  // strings and the check of the root.
  if (!key) return ERROR_SUCCESS;
  return root.Open(*sub, key, access);
}

void PrintValue(const std::string& name, uint32_t type, const std::vector<uint8_t>& data) {
  std::cout << "    " << (name.empty() ? "(Default)" : name) << "    " << TypeName(type) << "    "
            << QueryText(type, data) << "\n";
}

Win32Error PrintKey(const Key& key, const std::string& shown, bool recursive) {
  std::cout << "\n" << shown << "\n";
  std::string name;
  uint32_t type = 0;
  std::vector<uint8_t> data;
  for (uint32_t i = 0;; ++i) {
    Win32Error e = key.EnumValue(i, &name, &type, &data);
    if (e == ERROR_NO_MORE_ITEMS) break;
    // A failure stops the listing, but what has been printed up to then stays on the screen; the
    // caller adds the error.
    if (e) return e;
    PrintValue(name, type, data);
  }
  // The names are collected before any is used: the plain listing puts an empty line ahead of them
  // only if there are some, and the recursive one opens each in turn.
  std::vector<std::string> subkeys;
  for (uint32_t i = 0;; ++i) {
    Win32Error e = key.EnumKey(i, &name);
    if (e == ERROR_NO_MORE_ITEMS) break;
    if (e) return e;
    subkeys.push_back(name);
  }
  if (!recursive) {
    if (!subkeys.empty()) std::cout << "\n";
    for (const auto& s : subkeys) std::cout << shown << "\\" << s << "\n";
    return ERROR_SUCCESS;
  }
  for (const auto& s : subkeys) {
    Key sub;
    if (Win32Error e = key.Open(s, &sub)) return e;
    if (Win32Error e = PrintKey(sub, shown + "\\" + s, true)) return e;
  }
  return ERROR_SUCCESS;
}

int Query(const Args& a) {
  Key key;
  std::string shown, sub;
  if (Win32Error e = OpenKey(a.key, KEY_READ, &key, &shown, &sub)) return Fail(e);
  if (a.has_value) {
    uint32_t type = 0;
    std::vector<uint8_t> data;
    // Read before the heading is printed, so that a missing value produces the error alone.
    if (Win32Error e = key.QueryBinary(a.value, &data, &type)) return Fail(e);
    std::cout << "\n" << shown << "\n";
    PrintValue(a.value, type, data);
    std::cout << "\n";
    return 0;
  }
  if (Win32Error e = PrintKey(key, shown, a.recursive)) return Fail(e);
  std::cout << "\n";
  return 0;
}

int Add(const Args& a) {
  std::string shown, sub;
  if (Win32Error e = OpenKey(a.key, KEY_ALL_ACCESS, nullptr, &shown, &sub)) return Fail(e);
  uint32_t type = REG_SZ;
  // Type and data are checked before Create below, so a mistake in /t or /d leaves no new key
  // behind.
  if (!ParseTypeName(a.type, &type)) return Usage("Invalid type.");
  std::vector<uint8_t> data;
  if (a.has_value) {
    // Without /d the data is parsed from an empty text, which gives an empty string for REG_SZ and
    // the number 0 for REG_DWORD.
    std::string problem = ParseData(type, a.has_data ? a.data : std::string(), a.separator, &data);
    if (!problem.empty()) return Usage(problem.c_str());
  }
  Key key;
  bool created = false;
  if (Win32Error e = Key::LocalMachine().Create(sub, &key, REG_OPTION_NON_VOLATILE, &created))
    return Fail(e);
  if (a.has_value) {
    uint32_t existing_type = 0;
    // Asks only whether the value exists. Declining the question needs no clean-up, since a value
    // that exists shows that the key was there before this run.
    Win32Error e = key.QueryValue(a.value, &existing_type, nullptr, nullptr);
    if (e == ERROR_SUCCESS && !a.force &&
        !Confirm("Value " + (a.value.empty() ? std::string("(Default)") : a.value) +
                 " exists, overwrite")) {
      return Fail(ERROR_CANCELLED);
    }
    if (Win32Error w = key.SetValue(a.value, type, data.data(), data.size())) {
      // A failed add leaves no key of its own behind.
      if (created) (void)key.DeleteKey("");
      return Fail(w);
    }
  }
  std::cout << Win32ErrorText(ERROR_SUCCESS) << "\n";
  return 0;
}

int Delete(const Args& a) {
  Key key;
  std::string shown, sub;
  if (Win32Error e = OpenKey(a.key, KEY_ALL_ACCESS, &key, &shown, &sub)) return Fail(e);
  if (a.has_value) {
    if (!a.force && !Confirm("Delete the registry value " +
                             (a.value.empty() ? std::string("(Default)") : a.value)))
      return Fail(ERROR_CANCELLED);
    if (Win32Error e = key.DeleteValue(a.value)) return Fail(e);
  } else if (a.all_values) {
    if (!a.force && !Confirm("Delete all values under the registry key " + shown))
      return Fail(ERROR_CANCELLED);
    // The names are gathered before the first deletion, because removing a value may shift the
    // numbering. With a, b and c, deleting number 0 could move b to 0, and asking for number 1
    // next would skip it.
    std::vector<std::string> names;
    std::string name;
    for (uint32_t i = 0; key.EnumValue(i, &name) == ERROR_SUCCESS; ++i) names.push_back(name);
    for (const auto& n : names) {
      if (Win32Error e = key.DeleteValue(n)) return Fail(e);
    }
  } else {
    if (sub.empty()) return Fail(ERROR_ACCESS_DENIED);  // the root stays
    if (!a.force && !Confirm("Permanently delete the registry key " + shown))
      return Fail(ERROR_CANCELLED);
    // Deletes by path from the root, together with everything below. The key was still opened
    // above, so that a wrong name is reported before the user is asked.
    if (Win32Error e = Key::LocalMachine().DeleteTree(sub)) return Fail(e);
  }
  std::cout << Win32ErrorText(ERROR_SUCCESS) << "\n";
  return 0;
}

int Export(const Args& a) {
  Key key;
  std::string shown, sub;
  if (Win32Error e = OpenKey(a.key, KEY_READ, &key, &shown, &sub)) return Fail(e);
  std::string text;
  // The whole text is built before the file is touched or the user is asked, so a key that cannot
  // be read leaves an existing file as it was.
  if (Win32Error e = ExportText(key, shown, &text)) return Fail(e);
  if (access(a.file.c_str(), F_OK) == 0 && !a.overwrite_file &&
      !Confirm("File " + a.file + " already exists. Overwrite")) {
    return Fail(ERROR_CANCELLED);
  }
  // This function returns an errno value, not a registry code, so it is translated before Fail
  // looks up its text.
  if (int e = WriteFileReplacing(a.file, ToUtf16File(text))) return Fail(Win32ErrorFromErrno(e));
  std::cout << Win32ErrorText(ERROR_SUCCESS) << "\n";
  return 0;
}

int Main(int argc, char** argv) {
  if (argc < 2) return Usage("Invalid syntax.");
  std::string verb = argv[1];
  // Looks for a help switch among all words before checking the verb, so "portvane-reg add /?"
  // shows the usage instead of a syntax error.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "/?") == 0 || std::strcmp(argv[i], "--help") == 0 ||
        std::strcmp(argv[i], "-h") == 0) {
      std::cout << kUsage;
      return 0;
    }
  }
  // ParseArgs and the comparisons below know only lower-case verbs, so this must come first; QUERY
  // then works like query.
  for (auto& c : verb) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  Args a;
  a.verb = verb;
  if (verb != "query" && verb != "add" && verb != "delete" && verb != "export")
    return Usage("Invalid syntax.");
  std::string problem = ParseArgs(argc, argv, &a);
  if (!problem.empty()) return Usage(problem.c_str());
  if (verb == "query") return Query(a);
  if (verb == "add") return Add(a);
  if (verb == "delete") return Delete(a);
  return Export(a);
}

}  // namespace
}  // namespace portvane::regtool

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    portvane::PrintVersion("portvane-reg");
    return 0;
  }
  return portvane::regtool::Main(argc, argv);
}
