#include "result_names.h"

#include "quorvane.h"

namespace qvtool {
namespace {

struct Entry {
  std::int32_t code;
  const char* name;
  const char* sentence;
};

constexpr Entry kResults[] = {
    {0, "OK", "success"},
    {ERR_CARD_COMMAND, "ERR_CARD_COMMAND",
     "the card refused a command (or the selector is not one the function knows)"},
    {ERR_FAILED, "ERR_FAILED", "the item was not found or an argument was missing"},
    {ERR_NO_READER, "ERR_NO_READER", "no reader could be opened on USB1, COM1 or COM2"},
    {ERR_FORMAT_OPEN, "ERR_FORMAT_OPEN", "format could not open the reader or reset the card"},
    {ERR_READER_CLOSE, "ERR_READER_CLOSE",
     "the operation failed with the reader open (no room, not found, or no PIN obtained)"},
    {ERR_SELECT_STORE, "ERR_SELECT_STORE",
     "the key store could not be selected (no reader, the card held by another program, no card, "
     "or the card is not formatted)"},
    {ERR_SELECT_STORE_EF, "ERR_SELECT_STORE_EF", "a file of the key store could not be selected"},
    {ERR_FORMAT_MF, "ERR_FORMAT_MF", "format failed while building the master file"},
    {ERR_FORMAT_STORE, "ERR_FORMAT_STORE", "format failed while building the key store"},
    {ERR_CREATE_KEY_FILE, "ERR_CREATE_KEY_FILE", "format failed to create an RSA key file"},
    {ERR_READ_STORE_EF, "ERR_READ_STORE_EF", "reading the file store failed"},
    {ERR_WRITE_STORE_EF, "ERR_WRITE_STORE_EF", "writing the file store failed"},
    {ERR_SSF33_CIPHER, "ERR_SSF33_CIPHER", "the card's SSF33 cipher command failed"},
    {ERR_SSF33_KEY, "ERR_SSF33_KEY", "loading the SSF33 key into the card failed"},
    {ERR_PIN, "ERR_PIN", "the user PIN was not accepted, not given, or the dialog was cancelled"},
    {ERR_KEY_WRAP, "ERR_KEY_WRAP", "wrapping a symmetric key for export failed"},
    {ERR_CARD_PRIVATE_KEY, "ERR_CARD_PRIVATE_KEY", "the card's private-key operation failed"},
    {ERR_STORE_INVALID, "ERR_STORE_INVALID",
     "the file store on the card is damaged; formatting the card repairs it"},
    {ERR_PARAM, "ERR_PARAM", "a required argument is missing or invalid"},
    {CRYPTO_ERR_DATA, "CRYPTO_ERR_DATA", "a value is out of range for the key"},
    {CRYPTO_ERR_LEN, "CRYPTO_ERR_LEN", "the data is too long for the key"},
    {CRYPTO_ERR_MODULUS_LEN, "CRYPTO_ERR_MODULUS_LEN", "the key size is not supported"},
    {CRYPTO_ERR_NEED_SEED, "CRYPTO_ERR_NEED_SEED", "the random generator could not be seeded"},
};

const Entry* Find(std::int32_t code) {
  for (const auto& e : kResults) {
    if (e.code == code) return &e;
  }
  return nullptr;
}

}  // namespace

const char* ResultName(std::int32_t code) {
  const Entry* e = Find(code);
  return e != nullptr ? e->name : "unknown";
}

const char* ResultSentence(std::int32_t code) {
  const Entry* e = Find(code);
  return e != nullptr ? e->sentence : "a code this tool does not know";
}

std::string DescribeResult(std::int32_t code) {
  const Entry* e = Find(code);
  if (e == nullptr) return "result " + std::to_string(code) + ": " + ResultSentence(code) + ".";
  return std::string(e->name) + " (" + std::to_string(code) + "): " + e->sentence + ".";
}

}  // namespace qvtool
