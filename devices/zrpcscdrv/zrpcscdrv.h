// The reader driver's C interface: six functions, bound by name at link time, and beside them
// ICC_identity, ICC_bind_card and ICC_reader_name for the library's clients (the library itself
// uses only the six). Handles and lengths are plain integers; a status word is SW1 * 256 + SW2.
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

/* The card in the reader the driver would open now, told without opening the reader, resetting
   the card or sending it anything, so that a client can notice a card changed between two of
   its calls at no card command's cost. serial (8 bytes) receives the card's serial: the
   emulated card's own, or for a PC/SC card the one its answer to reset carries as the emulated
   card's does, else the first 8 bytes of SHA-256 over its answer to reset. identity (at least
   255 bytes) receives *length bytes that stay equal while one card stays in the reader and
   differ for another card; for a PC/SC reader they hold its card event counter, so a card
   taken out and put back (or another of the same model) differs too. Returns 0x9000; 0x6F00
   when no card can be told (no reader, no card, an emulated card image missing or unreadable,
   the PC/SC service not answering), with *length 0; 0x6700 for a missing pointer. */
ZRPCSCDRV_API int ZRPCSCDRV_CALL ICC_identity(unsigned char* serial, unsigned char* length,
                                              unsigned char* identity);

/* Binds the driver's reader opens to one card, for a client beside the library that looked at
   the card (ICC_identity) and hands the library a PIN for it: while identity (length bytes, as
   ICC_identity answered them) is set, CT_open opens no reader whose card is another (it returns
   0, and a missing emulated card image is not created), and a reset that finds another card
   answers as if no card were there (0x6F00). So nothing the library sends, a PIN above all,
   reaches a card put in while the client's call waited for the reader. length 0 lifts the
   binding (identity may then be null). The binding is the process's, for every thread.
   Returns 0x9000; 0x6700 for a null identity with a length. */
ZRPCSCDRV_API int ZRPCSCDRV_CALL ICC_bind_card(const unsigned char* identity, unsigned char length);

/* The name of the reader the driver would open now, told without opening it: "emulator" for
   the emulated reader, else the PC/SC reader the driver's open would choose. *length is the
   room at name on entry and the name's length (without its terminating zero) on return.
   Returns 0x9000; 0x6F00 when no reader can be named (*length 0); 0x6700 for a missing
   pointer or too little room (*length 0, nothing written). */
ZRPCSCDRV_API int ZRPCSCDRV_CALL ICC_reader_name(char* name, unsigned char* length);

#ifdef __cplusplus
}
#endif

#endif /* ZRPCSCDRV_H */
