#include <dlfcn.h>

#include "platform/shared_library.hpp"

namespace kestrova::platform {

Result<std::unique_ptr<SharedLibrary>> SharedLibrary::load(const std::string& name) {
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return fail("cannot load " + name + (why != nullptr ? std::string(": ") + why : ""));
  }
  return std::unique_ptr<SharedLibrary>(new SharedLibrary(handle, name));
}

SharedLibrary::~SharedLibrary() {
  dlclose(handle_);
}

void* SharedLibrary::symbol(const char* name) const {
  return dlsym(handle_, name);
}

}  // namespace kestrova::platform
