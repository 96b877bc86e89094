/* A tiny application of the installed library: prints the card key store's name. */
#include <quorvane.h>
#include <stdio.h>

int main(void) {
  uint8_t name[32];
  uint32_t length = sizeof name;
  int32_t r = QVCA_EnumCerstoreName(name, &length);
  if (r != 0) {
    fprintf(stderr, "QVCA_EnumCerstoreName: %d\n", (int)r);
    return 1;
  }
  printf("%s\n", (const char*)name);
  return 0;
}
