// A shared library loaded when it is first needed rather than at start: a program whose
// every start (the browser's helper) should not pay for a large library only one of its
// commands uses.
// Linux only: the Windows build links what it uses and loads nothing on demand.
#pragma once

#include <cstring>
#include <memory>
#include <string>

#include "util/error.hpp"

namespace kestrova::platform {

class SharedLibrary {
 public:
  // Loads the library by its file name ("libavformat.so.59"), as the system's loader
  // finds it.
  static Result<std::unique_ptr<SharedLibrary>> load(const std::string& name);
  ~SharedLibrary();
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // The address of an exported function, or nullptr.
  void* symbol(const char* name) const;
  // The same as a function pointer of the caller's type; an error names what is missing.
  template <typename Function>
  Result<Function*> find(const char* name) const {
    void* address = symbol(name);
    if (address == nullptr) {
      return fail(name_ + " has no function " + name);
    }
    Function* function = nullptr;
    static_assert(sizeof function == sizeof address);
    std::memcpy(&function, &address, sizeof function);
    return function;
  }

 private:
  SharedLibrary(void* handle, std::string name) : handle_(handle), name_(std::move(name)) {}
  void* handle_;
  std::string name_;
};

}  // namespace kestrova::platform
