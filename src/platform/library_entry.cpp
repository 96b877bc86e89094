// Process start and stop of the shared library. Nothing is opened here: the reader is open
// only inside one exported call.
#include "platform/platform.h"

#if defined(_WIN32)
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) {
    qv::LibraryLoad(instance);
  } else if (reason == DLL_PROCESS_DETACH) {
    qv::LibraryUnload();
  }
  return TRUE;
}
#else

__attribute__((constructor)) static void QvLibraryConstructor() {
  qv::LibraryLoad(nullptr);
}
__attribute__((destructor)) static void QvLibraryDestructor() {
  qv::LibraryUnload();
}

#endif
