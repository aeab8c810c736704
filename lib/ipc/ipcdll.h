// Dynamic libraries named by configuration items: load one by its item, look up its
// procedures, unload it, and the text of the last failure. Nothing in kuvz loads a
// library yet; these are the core's interface for programs that do.
#pragma once

#include <cstdint>

// The error an absent item leaves (its text: "Item '%s' is not present in configuration file").
inline constexpr uint32_t cDLL_ITEM_MISSING = 0x20000101u;
// The error a failed load or look-up leaves (its text: the loader's own message).
inline constexpr uint32_t cDLL_LOAD_FAILED = 0x20000102u;

typedef void* NativeLibrary;

// Loads the library that configuration item `item` names and answers its handle, or null
// with the loader error set. A path loaded before for the item is loaded again (when that
// fails the item is forgotten and read afresh). The item's value is used as it is when it
// holds "/" or "\"; otherwise the library is "<root>/bin/<value>", with ".so" added when the
// value holds no ".". The library is loaded only when the path rule (lib/platform/safepath.h)
// lets it be trusted, by its name in the folder checked, through the folder's descriptor (so
// that its run path's $ORIGIN is that folder); a refusal names it, its owner or mode
// and the fix. A successful load keeps the path for the item.
NativeLibrary NativeLoadLibrary(const char* item);
// The address of procedure `name`, or null with the loader error set.
void* NativeGetProcAddress(NativeLibrary library, const char* name);
// Unloads a library; true when it was unloaded.
bool NativeFreeLibrary(NativeLibrary library);

// The last loader error (0: none), and its text: null for 0, the item message for
// cDLL_ITEM_MISSING, else the loader's message (at most 512 characters).
uint32_t NativeLibraryError(void);
const char* NativeLibraryErrorText(void);
void NativeClearLibraryError(void);

// A process-wide flag that nothing in kuvz sets: NativeTakeFlag answers it and clears it.
void NativeSetFlag(int value);
int NativeTakeFlag(void);
