// The driver's settings, read from the environment at every CT_open so a caller (a test) can
// change them between opens.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "faults.h"
#include "latency.h"

namespace zrpcscdrv {

// The PC/SC readers ZRPCSCDRV_READER names: "pcsc" (name_part empty: the first reader with a
// card) or "pcsc:NAME" (the first reader whose name contains NAME).
struct PcscChoice {
  std::string name_part;
};

struct Settings {
  std::string reader = "emulator";  // ZRPCSCDRV_READER: emulator, pcsc or pcsc:NAME
  PcscChoice pcsc;                  // for pcsc and pcsc:NAME
  int pcsc_timeout_ms = 60000;      // ZRPCSCDRV_PCSC_TIMEOUT (seconds) for each PC/SC call
  int card_wait_ms = 60000;         // ZRPCSCDRV_CARD_WAIT (seconds) for another's session
  Latency latency;                  // ZRPCSCDRV_LATENCY: the emulated reader's model of a real one
  std::string card_path;            // ZRPCSCDRV_CARD; empty: the per-user default image
  std::string port = "USB1";        // ZRPCSCDRV_PORT: USB1, COM1, COM2 or none
  std::string trace_path;           // ZRPCSCDRV_TRACE; empty: no trace
  bool trace_secrets = false;       // ZRPCSCDRV_TRACE_SECRETS=1
  std::string faults_text;          // ZRPCSCDRV_FAULTS as given
  FaultRules faults;
  // Not a variable: set by the driver while it is bound to one card (ICC_bind_card), so that
  // a missing emulated card image is not created in that card's place.
  bool bound = false;
};

// Reads and checks every setting. An empty variable counts as unset. false with a one-line
// reason in *error when a value cannot be used.
bool ReadSettings(Settings* out, std::string* error);

// true when the reader setting names a PC/SC reader ("pcsc", "pcsc:NAME"); *error is set for
// "pcsc:" without a name.
bool ParsePcscChoice(std::string_view value, PcscChoice* out, std::string* error);

// Whether this build has the PC/SC backend.
bool HavePcsc();

// The per-user card image: $XDG_DATA_HOME/quorvane/card.img, else
// ~/.local/share/quorvane/card.img. Missing directories are created private to the user.
// Empty with *error when no home directory is known or a directory cannot be made.
std::string DefaultCardPath(std::string* error);

}  // namespace zrpcscdrv
