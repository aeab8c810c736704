// Dynamic libraries by configuration item, on dlopen/dlsym. The paths loaded before are
// kept in a Config of the process, keyed by item name.
#include "lib/ipc/ipcdll.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "lib/base/mm.h"
#include "lib/ipc/ipc.h"
#include "lib/platform/safepath.h"
#include "lib/util/config.h"

namespace {

constexpr size_t kTextMax = 512;

struct DllState {
  Config* loaded = nullptr;  // item name -> path loaded for it
  uint32_t error = 0;
  char text[kTextMax + 1] = "";
  int flag = 0;
};

DllState& D() {
  static DllState d;
  return d;
}

Config* Loaded() {
  DllState& d = D();
  if (d.loaded == nullptr) {
    // Kept for the process: a plain heap block, so that no memory-manager restart frees it.
    d.loaded = new Config;
    ConfigPtrCreate(d.loaded);
    ConfigActivate(d.loaded);
  }
  return d.loaded;
}

void SetDllError(uint32_t code, const char* text) {
  DllState& d = D();
  d.error = code;
  std::snprintf(d.text, sizeof d.text, "%s", text != nullptr ? text : "");
}

// A library is code the process runs: it is loaded only when the path rule lets it be
// trusted (root's or the user's, writable by no one else, in folders no one else can
// change), and by its name in the folder checked, reached through the folder's descriptor,
// not whatever the path leads to by then. Its name there is one only root or the user can
// change, and the folder is where its run path's $ORIGIN finds the libraries beside it.
void* Open(const char* path) {
  SafePath checked = PlatformSafeRead(path, {.keepFolder = true});
  if (!checked.ok()) {
    const std::string why = checked.fault == OwnFileFault::system || checked.fault == OwnFileFault::missing
                                ? checked.why
                                : std::string("the library is not loaded: ") + checked.why;
    SetDllError(cDLL_LOAD_FAILED, why.c_str());
    return nullptr;
  }
  const std::string named = "/proc/self/fd/" + std::to_string(checked.folder) + "/" + checked.name;
  dlerror();
  void* library = dlopen(named.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const std::string why = std::string(path) + ": " + dlerror();
    SetDllError(cDLL_LOAD_FAILED, why.c_str());
  }
  PlatformSafeClose(checked);
  return library;
}

}  // namespace

NativeLibrary NativeLoadLibrary(const char* item) {
  if (item == nullptr || *item == '\0') {
    SetDllError(cDLL_ITEM_MISSING, "Item '' is not present in configuration file");
    return nullptr;
  }
  Config* loaded = Loaded();
  if (const char* before = ConfigGetItem(loaded, item)) {
    const std::string path = before;
    if (void* library = Open(path.c_str())) return library;
    NativeClearLibraryError();
    ConfigDeleteItem(loaded, item);
  }
  const char* value = IPC_GetConfItem(item);
  if (value == nullptr) {
    char text[kTextMax + 1];
    std::snprintf(text, sizeof text, "Item '%s' is not present in configuration file", item);
    SetDllError(cDLL_ITEM_MISSING, text);
    return nullptr;
  }
  std::string path = value;
  if (path.find_first_of("/\\") == std::string::npos) {
    path = std::string(IPC_Root()) + "/bin/" + path;
    if (std::strchr(value, '.') == nullptr) path += ".so";
  }
  void* library = Open(path.c_str());
  if (library != nullptr) ConfigStoreItem(loaded, item, path.c_str(), static_cast<uint32_t>(path.size()));
  return library;
}

void* NativeGetProcAddress(NativeLibrary library, const char* name) {
  if (library == nullptr || name == nullptr) {
    SetDllError(cDLL_LOAD_FAILED, "no library or no procedure name");
    return nullptr;
  }
  dlerror();
  void* address = dlsym(library, name);
  if (address == nullptr) {
    const char* why = dlerror();
    SetDllError(cDLL_LOAD_FAILED, why != nullptr ? why : "procedure has a null address");
  }
  return address;
}

bool NativeFreeLibrary(NativeLibrary library) {
  if (library == nullptr) return false;
  dlerror();
  if (dlclose(library) != 0) {
    SetDllError(cDLL_LOAD_FAILED, dlerror());
    return false;
  }
  return true;
}

uint32_t NativeLibraryError(void) { return D().error; }

const char* NativeLibraryErrorText(void) { return D().error == 0 ? nullptr : D().text; }

void NativeClearLibraryError(void) { SetDllError(0, ""); }

void NativeSetFlag(int value) { D().flag = value; }

int NativeTakeFlag(void) {
  const int flag = D().flag;
  D().flag = 0;
  return flag;
}
