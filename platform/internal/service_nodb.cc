// Stand-in database for builds without the registry carrier: no services.
#include "platform/internal/service_internal.h"

namespace portvane::svc::internal {
namespace {

// Keeps no state. Read leaves its config and flag outputs untouched, so a caller must look at the
// returned code first.
class NoDatabase : public ServiceDatabase {
 public:
  Win32Error Read(const std::string&, ServiceConfig*, bool*) override {
    return ERROR_SERVICE_DOES_NOT_EXIST;
  }
  Win32Error Create(const std::string&, const ServiceConfig&) override {
    return ERROR_NOT_SUPPORTED;
  }
  Win32Error MarkForDelete(const std::string&) override { return ERROR_SERVICE_DOES_NOT_EXIST; }
  Win32Error Remove(const std::string&) override { return ERROR_SERVICE_DOES_NOT_EXIST; }
};

}  // namespace

// Defines the same function as the registry-backed source file, so a program links only one of the
// two.
std::unique_ptr<ServiceDatabase> MakeRegistryDatabase() { return std::make_unique<NoDatabase>(); }

}  // namespace portvane::svc::internal
