#include <windows.h>

#include "platform/shared_library.hpp"
#include "platform/windows_text.hpp"

namespace kestrova::platform {

Result<std::unique_ptr<SharedLibrary>> SharedLibrary::Load(const std::string& name) {
  HMODULE module = LoadLibraryExW(widen(name).c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (module == nullptr) {
    return fail("cannot load " + name);
  }
  return std::unique_ptr<SharedLibrary>(new SharedLibrary(module, name));
}

SharedLibrary::~SharedLibrary() {
  FreeLibrary(static_cast<HMODULE>(handle_));
}

void* SharedLibrary::Symbol(const char* name) const {
  FARPROC address = GetProcAddress(static_cast<HMODULE>(handle_), name);
  void* pointer = nullptr;
  std::memcpy(&pointer, &address, sizeof pointer);
  return pointer;
}

}  // namespace kestrova::platform
