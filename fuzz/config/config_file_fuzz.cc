// Reads arbitrary bytes as a configuration file: the parser, the value
// decoders and the import of options and ports, then writes the result back
// out and reads it again.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "config/config_data.h"
#include "config/ini_file.h"

namespace {

struct TempDir {
  std::string path;
  ~TempDir() {
    std::error_code ec;
    if (path != "/tmp") std::filesystem::remove_all(path, ec);
  }
};

const std::string& Dir() {
  static TempDir dir{[] {
    char tmpl[] = "/tmp/portvane-config-fuzz.XXXXXX";
    std::string d = mkdtemp(tmpl) ? tmpl : "/tmp";
    // The library keeps its files and registry below the root: a private one.
    setenv("PORTVANE_ROOT", (d + "/root").c_str(), 1);
    setenv("PORTVANE_RUNDIR", (d + "/run").c_str(), 1);
    setenv("PORTVANE_DEVDIR", (d + "/dev").c_str(), 1);
    return d;
  }()};
  return dir.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace portvane::config;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  IniDocument doc = IniDocument::Parse(bytes);
  for (const std::string& name : doc.SectionNames()) {
    std::string text;
    doc.Get(name, "Password", &text);
    std::vector<uint8_t> block;
    ParseBlock(text, 40, &block);
    ParseHex32(text);
  }
  doc.Serialize();

  const std::string path = Dir() + "/input.ini";
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return 0;
  fwrite(data, 1, size, f);
  fclose(f);
  CConfigData cfg;
  // Ports from the file only: the analysis finds no registry and no devices.
  cfg.ImportFromFile(path);
  cfg.ExportToFile(Dir() + "/output.ini");
  CConfigData again;
  again.ImportFromFile(Dir() + "/output.ini");
  return 0;
}
