#include "transport/frame.h"

#include "quorvane.h"
#include "transport/primitives.h"
#include "transport/session.h"

namespace qv {

ExportFrame::ExportFrame() : lock_(CardLock()), open_result_(OpenSession()) {}

ExportFrame::~ExportFrame() {
  // Reached with the reader open only when a step threw: never leave the reader open.
  if (!finished_) CloseSession();
}

std::int32_t ExportFrame::SelectStore() {
  CardSession& s = Session();
  if (!s.storeDfKnown) {
    CloseSession();
    s.errorCode = ERR_SELECT_STORE;
    return s.errorCode;
  }
  if (SelectFile(FileId{s.storeDfId[0], s.storeDfId[1]}) != 0) {
    s.errorCode = ERR_SELECT_STORE;
    CloseSession();
    return s.errorCode;
  }
  return 0;
}

std::int32_t ExportFrame::Step(std::int32_t result, std::int32_t code) {
  CardSession& s = Session();
  s.errorCode = code;
  if (result == 0) return 0;
  CloseSession();
  finished_ = true;
  return s.errorCode;
}

std::int32_t ExportFrame::Finish() {
  CloseSession();
  finished_ = true;
  return 0;
}

}  // namespace qv
