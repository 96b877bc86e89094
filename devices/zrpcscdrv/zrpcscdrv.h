// The reader driver's C interface: six functions, bound by name at link time.
// Handles and lengths are plain integers; a status word is SW1 * 256 + SW2.
#ifndef ZRPCSCDRV_H
#define ZRPCSCDRV_H

#if defined(_WIN32) && !defined(_WIN64)
#define ZRPCSCDRV_CALL __stdcall
#else
#define ZRPCSCDRV_CALL
#endif

#if defined(_WIN32)
#ifdef ZRPCSCDRV_BUILDING
#define ZRPCSCDRV_API __declspec(dllexport)
#else
#define ZRPCSCDRV_API __declspec(dllimport)
#endif
#else
#define ZRPCSCDRV_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the reader on a port ("USB1", "COM1", "COM2"). Returns a handle; 0 = not opened. */
ZRPCSCDRV_API int ZRPCSCDRV_CALL CT_open(const char* port, int baud, int flags);

/* Closes the reader. Returns 0 when the reader is closed. */
ZRPCSCDRV_API int ZRPCSCDRV_CALL CT_close(int handle);

/* Resets the card (USB reader). Writes the answer to reset into buffer (at least 500 bytes) and
   its length into *length. Returns 0x9000 when the card answered. */
ZRPCSCDRV_API int ZRPCSCDRV_CALL ICC_reset(int handle, unsigned char* length,
                                           unsigned char* buffer);

/* Sets the node address on a serial reader. */
ZRPCSCDRV_API int ZRPCSCDRV_CALL ICC_set_NAD(int handle, unsigned char nad);

/* Sends one command APDU. The response data (without the status word) goes to response
   (at least 500 bytes), its length to *response_length. Returns the card's status word. */
ZRPCSCDRV_API int ZRPCSCDRV_CALL ICC_tsi_api(int handle, unsigned char command_length,
                                             const unsigned char* command,
                                             unsigned char* response_length,
                                             unsigned char* response);

/* Two-key triple-DES of one block. mode 1 encrypts; key is 16 bytes; length is 8. */
ZRPCSCDRV_API int ZRPCSCDRV_CALL TripleDES(int mode, const unsigned char* key, int length,
                                           const unsigned char* input, unsigned char* output);

#ifdef __cplusplus
}
#endif

#endif /* ZRPCSCDRV_H */
