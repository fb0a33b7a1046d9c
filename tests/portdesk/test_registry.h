// Suites register themselves with PORTDESK_SUITE(ClassName).
#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <vector>

namespace portvane::portdesk::test {

// Collects named factories in one list, filled by static SuiteRegistrar objects before main()
// looks through it.
struct Suite {
  const char* name;
  std::function<std::unique_ptr<QObject>()> make;
};
// The list is a static inside this function, built on the first call, so the initialisation order
// of the registering files does not matter.
std::vector<Suite>& Suites();

struct SuiteRegistrar {
  SuiteRegistrar(const char* name, std::function<std::unique_ptr<QObject>()> make) {
    Suites().push_back({name, std::move(make)});
  }
};

}  // namespace portvane::portdesk::test

#define PORTDESK_SUITE(Class)                                                    \
  static ::portvane::portdesk::test::SuiteRegistrar Class##_registrar(#Class, [] { \
    return std::unique_ptr<QObject>(new Class);                                  \
  })
