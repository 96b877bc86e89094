// The frame of every exported card operation: open the session, select the key-store DF, run
// steps that record their code before being tested, close, return. A failure found with the
// reader still open is reported as ERR_READER_CLOSE by CloseSession; a refused card command
// (which closed the reader at once) keeps its step's own code. That rule lives only here.
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/platform.h"

namespace qv {

class ExportFrame {
 public:
  // Takes CardLock for the whole call and opens the session.
  ExportFrame();
  ~ExportFrame();
  ExportFrame(const ExportFrame&) = delete;
  ExportFrame& operator=(const ExportFrame&) = delete;

  // OpenSession's result (only format looks at it).
  [[nodiscard]] std::int32_t openResult() const { return open_result_; }

  // Selects the key-store DF: 0, or ERR_SELECT_STORE with the reader closed. While no card was
  // ever recognised nothing is sent and the result is ERR_SELECT_STORE.
  std::int32_t SelectStore();

  // Records code as the session error code, then tests result: 0 goes on; otherwise the session
  // is closed and the session error code is returned.
  std::int32_t Step(std::int32_t result, std::int32_t code);
  // A step that is itself a library function: its own result is its code.
  std::int32_t Step(std::int32_t result) { return Step(result, result); }
  // A failure the operation found itself.
  std::int32_t Fail(std::int32_t code) { return Step(code == 0 ? -1 : code, code); }

  // Closes the session after the last step and returns 0.
  std::int32_t Finish();

 private:
  std::lock_guard<std::recursive_mutex> lock_;
  std::int32_t open_result_;
  bool finished_ = false;
};

// Runs body(frame) between SelectStore and Finish. body returns 0, or the value of a failed
// frame.Step / frame.Fail.
template <class Body>
std::int32_t RunCardExport(Body&& body) {
  ExportFrame frame;
  if (std::int32_t r = frame.SelectStore()) return r;
  if (std::int32_t r = body(frame)) return r;
  return frame.Finish();
}

}  // namespace qv
