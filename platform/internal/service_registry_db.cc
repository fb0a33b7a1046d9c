// Service entries in the registry: SYSTEM\CurrentControlSet\Services\<name>.
#include <string>

#include "platform/internal/service_internal.h"
#include "platform/registry.h"

namespace portvane::svc::internal {
namespace {

std::string KeyPath(const std::string& name) { return std::string(kServicesKey) + "\\" + name; }

// Holds no open key between calls; each method reaches the entry by its path. The Type value marks
// a key as a service, so Create writes it last and Read refuses a key without it.
class RegistryDatabase : public ServiceDatabase {
 public:
  Win32Error Read(const std::string& name, ServiceConfig* config,
                  bool* marked_for_delete) override {
    reg::Key key;
    Win32Error e = reg::Key::LocalMachine().Open(KeyPath(name), &key, reg::KEY_READ);
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return ERROR_SERVICE_DOES_NOT_EXIST;
    if (e != ERROR_SUCCESS) return e;
    // A key without a type (a Parameters key made before the service, an
    // event source folder) is no service.
    ServiceConfig c;
    // Values go into a local first, so a Read that fails here leaves the caller's config as it
    // was.
    if (key.QueryDword("Type", &c.type) != ERROR_SUCCESS) return ERROR_SERVICE_DOES_NOT_EXIST;
    if (key.QueryDword("Start", &c.start_type) != ERROR_SUCCESS)
      c.start_type = SERVICE_DEMAND_START;
    uint32_t type = reg::REG_NONE;
    // Asks for the type alone, which decides whether the path is expanded at start. A missing
    // ImagePath is no error: the fields keep their defaults.
    if (key.QueryValue("ImagePath", &type, nullptr, nullptr) == ERROR_SUCCESS) {
      c.expand_image_path = type == reg::REG_EXPAND_SZ;
      (void)key.QueryString("ImagePath", &c.image_path);
    }
    (void)key.QueryString("DisplayName", &c.display_name);
    uint32_t flag = 0;
    *marked_for_delete = key.QueryDword("DeleteFlag", &flag) == ERROR_SUCCESS && flag != 0;
    *config = std::move(c);
    return ERROR_SUCCESS;
  }

  Win32Error Create(const std::string& name, const ServiceConfig& config) override {
    reg::Key key;
    bool created = false;
    // An existing key is opened rather than refused; created tells the two cases apart for the
    // cleanup below.
    Win32Error e = reg::Key::LocalMachine().Create(KeyPath(name), &key,
                                                   reg::REG_OPTION_NON_VOLATILE, &created);
    if (e != ERROR_SUCCESS) return e;
    uint32_t type = 0;
    // An entry marked for deletion still has its Type, so its name stays taken until Remove.
    if (key.QueryDword("Type", &type) == ERROR_SUCCESS) return ERROR_SERVICE_EXISTS;
    // Type last: until it is written the key is no service, so a failed
    // create never leaves a half service behind.
    (void)key.DeleteValue("DeleteFlag");
    // The chain stops at the first failing write, with its code left in e.
    if ((e = key.SetDword("Start", config.start_type)) != ERROR_SUCCESS ||
        (e = key.SetDword("ErrorControl", 1)) != ERROR_SUCCESS ||
        (e = key.SetString("ImagePath", config.image_path,
                           config.expand_image_path ? reg::REG_EXPAND_SZ : reg::REG_SZ)) !=
            ERROR_SUCCESS ||
        (e = key.SetString("DisplayName",
                           config.display_name.empty() ? name : config.display_name)) !=
            ERROR_SUCCESS ||
        (e = key.SetDword("Type", config.type)) != ERROR_SUCCESS) {
      // A key that was there before may hold settings of others, so only a key made by this call
      // is deleted.
      if (created) (void)reg::Key::LocalMachine().DeleteTree(KeyPath(name));
      return e;
    }
    return ERROR_SUCCESS;
  }

  Win32Error MarkForDelete(const std::string& name) override {
    reg::Key key;
    Win32Error e = reg::Key::LocalMachine().Open(KeyPath(name), &key, reg::KEY_ALL_ACCESS);
    if (e != ERROR_SUCCESS) return e;
    // The entry stays readable; Read reports the mark through its flag output.
    return key.SetDword("DeleteFlag", 1);
  }

  Win32Error Remove(const std::string& name) override {
    Win32Error e = reg::Key::LocalMachine().DeleteTree(KeyPath(name));
    if (e != ERROR_SUCCESS && e != ERROR_FILE_NOT_FOUND) return e;
    // A key already gone counts as success here, so Remove can be repeated.
    e = reg::Key::LocalMachine().DeleteKey(KeyPath(name));
    return e == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : e;
  }
};

}  // namespace

std::unique_ptr<ServiceDatabase> MakeRegistryDatabase() {
  return std::make_unique<RegistryDatabase>();
}

}  // namespace portvane::svc::internal
