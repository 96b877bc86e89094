// The driver's process-wide state behind the six C functions: at most one open reader, its
// card backend, its trace and its fault rules.
#pragma once

#include <cstdint>

namespace zrpcscdrv {

// Values the driver answers itself (a status word is SW1 * 256 + SW2).
inline constexpr int kSwOk = 0x9000;
// No open reader behind the handle (0, unknown or closed), the call does not fit the reader
// (ICC_reset on a serial reader, ICC_set_NAD on the USB reader), or no card answered.
inline constexpr int kNoReader = 0x6F00;
// A missing buffer or an empty command.
inline constexpr int kBadArguments = 0x6700;

int Open(const char* port);
int Close(int handle);
int ResetCard(int handle, unsigned char* length, unsigned char* buffer);
int SetNodeAddress(int handle, unsigned char nad);
int Exchange(int handle, unsigned char command_length, const unsigned char* command,
             unsigned char* response_length, unsigned char* response);
// The body of ICC_bind_card (zrpcscdrv.h).
int BindCard(const unsigned char* identity, unsigned char length);

// Two-key triple-DES (K1 K2 K1) of one 8-byte block. mode 1 encrypts, 0 or 2 decrypt.
// 0 on success; kTdesBadArguments or kTdesFailed with the output untouched.
inline constexpr int kTdesBadArguments = -1;
inline constexpr int kTdesFailed = -2;
int TripleDes(int mode, const unsigned char* key, int length, const unsigned char* input,
              unsigned char* output);

}  // namespace zrpcscdrv
