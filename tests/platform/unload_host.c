/* A host that uses the library the way plug-in hosts do and then returns from main, leaving
 * every teardown to the C runtime:
 *
 *   unload_host_linked linked              the library linked in (loaded before main)
 *   unload_host dlopen LIBRARY [close]     the library dlopen()ed, optionally dlclose()d
 *   unload_host module MODULE LIBRARY MODE the PKCS #11 module dlopen()ed, and with it the
 *                                          library; MODE finalize, close or neither ("keep")
 *
 * unload_host is not linked against the library, so that dlopen() really loads it after the
 * C runtime has started (a library loaded before main tears down in another order).
 *
 * Each way registers keys with the library (a triple-DES and an RC4 handle), so its key
 * registry holds entries when the process ends. The module way also opens a session and
 * makes a software key pair through the module. Exit status 0 when every call answered as
 * expected; the runtime's teardown must then end the process with that status. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <p11-kit/pkcs11.h>

#include "quorvane.h"

typedef int32_t (*GenSymmetricKeyFn)(uint32_t, ByteBlob*, uint32_t);

static uint8_t g_tdes[24];
static uint8_t g_rc4[16];

static int RegisterKeys(GenSymmetricKeyFn gen) {
  ByteBlob tdes = {sizeof g_tdes, g_tdes};
  ByteBlob rc4 = {sizeof g_rc4, g_rc4};
  if (gen(CALG_3DES, &tdes, 0) != 0 || gen(CALG_RC4, &rc4, 0) != 0) {
    fprintf(stderr, "unload_host: QV_GenSymmetricKey failed\n");
    return 1;
  }
  return 0;
}

static GenSymmetricKeyFn Lookup(void* library) {
  GenSymmetricKeyFn gen = NULL;
  void* symbol = dlsym(library, "QV_GenSymmetricKey");
  memcpy(&gen, &symbol, sizeof gen); /* object pointer to function pointer, as POSIX allows */
  return gen;
}

static int Dlopened(const char* path, int close) {
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "unload_host: %s\n", dlerror());
    return 1;
  }
  GenSymmetricKeyFn gen = Lookup(library);
  if (gen == NULL || RegisterKeys(gen) != 0) return 1;
  if (close && dlclose(library) != 0) return 1;
  return 0;
}

static int ThroughModule(const char* module_path, const char* library_path, const char* mode) {
  void* module = dlopen(module_path, RTLD_NOW | RTLD_LOCAL);
  if (module == NULL) {
    fprintf(stderr, "unload_host: %s\n", dlerror());
    return 1;
  }
  CK_C_GetFunctionList get = NULL;
  void* symbol = dlsym(module, "C_GetFunctionList");
  memcpy(&get, &symbol, sizeof get);
  CK_FUNCTION_LIST* p11 = NULL;
  if (get == NULL || get(&p11) != CKR_OK || p11->C_Initialize(NULL) != CKR_OK) return 1;

  CK_SESSION_HANDLE session = 0;
  if (p11->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, NULL, NULL, &session) != CKR_OK) {
    fprintf(stderr, "unload_host: C_OpenSession failed\n");
    return 1;
  }
  CK_MECHANISM generate = {CKM_RSA_PKCS_KEY_PAIR_GEN, NULL, 0};
  CK_ULONG bits = 512;
  CK_BBOOL no = CK_FALSE;
  CK_ATTRIBUTE pub_template[] = {{CKA_MODULUS_BITS, &bits, sizeof bits},
                                 {CKA_TOKEN, &no, sizeof no}};
  CK_ATTRIBUTE priv_template[] = {{CKA_TOKEN, &no, sizeof no}};
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  if (p11->C_GenerateKeyPair(session, &generate, pub_template, 2, priv_template, 1, &pub, &priv) !=
      CKR_OK) {
    fprintf(stderr, "unload_host: C_GenerateKeyPair failed\n");
    return 1;
  }

  /* The library the module brought in: the same copy, found without loading another. */
  void* library = dlopen(library_path, RTLD_NOW | RTLD_NOLOAD);
  if (library == NULL) {
    fprintf(stderr, "unload_host: the module did not load %s\n", library_path);
    return 1;
  }
  GenSymmetricKeyFn gen = Lookup(library);
  if (gen == NULL || RegisterKeys(gen) != 0) return 1;
  dlclose(library); /* drops the reference NOLOAD took; the module still holds the library */

  if (strcmp(mode, "finalize") == 0 || strcmp(mode, "close") == 0) {
    if (p11->C_Finalize(NULL) != CKR_OK) return 1;
  }
  if (strcmp(mode, "close") == 0 && dlclose(module) != 0) return 1;
  return 0;
}

int main(int argc, char** argv) {
#if defined(QV_HOST_LINKED)
  if (argc == 2 && strcmp(argv[1], "linked") == 0) return RegisterKeys(QV_GenSymmetricKey);
#endif
  if ((argc == 3 || argc == 4) && strcmp(argv[1], "dlopen") == 0) {
    return Dlopened(argv[2], argc == 4 && strcmp(argv[3], "close") == 0);
  }
  if (argc == 5 && strcmp(argv[1], "module") == 0) return ThroughModule(argv[2], argv[3], argv[4]);
  fprintf(stderr,
          "usage: unload_host [linked] | dlopen LIBRARY [close] | module MODULE LIBRARY "
          "finalize|close|keep\n");
  return 2;
}
