#include "layout.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "qv_config.h"

namespace qvcard {
namespace {

using cardos::Bytes;
using cardos::CardState;
using cardos::File;

constexpr std::uint16_t kStoreDfId = 0x0001;
constexpr char kStoreName[] = "quorvane";

Bytes Data(std::initializer_list<std::uint8_t> head, std::span<const std::uint8_t> tail = {}) {
  Bytes b(head);
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

bool Create(CardState& card, File* parent, std::uint16_t fid, const Bytes& data) {
  return cardos::CreateCardFile(card, parent, fid, data) == cardos::sw::kOk;
}

bool Key(CardState& card, File* df, const Bytes& data) {
  File* kf = df != nullptr ? df->KeyFile() : nullptr;
  return kf != nullptr && cardos::InstallKey(card, *kf, data) == cardos::sw::kOk;
}

}  // namespace

bool BlankCard(bool has_ssf33, CardState* out) {
  CardState card;
  card.hasSsf33 = has_ssf33;
  std::copy(std::begin(qv::config::kTransportKey), std::end(qv::config::kTransportKey),
            card.transportKey.begin());
  if (!cardos::MakeCardSerial(&card.serial)) return false;
  *out = std::move(card);
  return true;
}

bool FormattedCard(bool has_ssf33, CardState* out) {
  namespace cfg = qv::config;
  CardState card;
  if (!BlankCard(has_ssf33, &card)) return false;

  // The master file and its key.
  if (!Create(
          card, nullptr, cardos::kMfFid,
          Data({0x38, 0xFF, 0xFF, 0xF0, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}))) {
    return false;
  }
  File* mf = card.mf.get();
  if (!Create(card, mf, 0x0000, Data({0x3F, 0x00, 0x1C, 0x01, 0xF0, 0xFF, 0xFF})) ||
      !Key(card, mf, Data({0x39, 0xF0, 0xF0, 0x0A, 0x66}, cfg::kCardMasterKey))) {
    return false;
  }

  // The key-store DF: name field, keys, PIN.
  std::uint8_t name[cardos::kDfNameSize] = {};
  std::memcpy(name, kStoreName, sizeof kStoreName - 1);
  if (!Create(card, mf, kStoreDfId, Data({0x38, 0x0A, 0x8C, 0xEF, 0xEF, 0xFF, 0xFF, 0xFF}, name))) {
    return false;
  }
  File* df = mf->Child(kStoreDfId);
  std::uint8_t pin[8] = {cfg::kDefaultUserPin[0],
                         cfg::kDefaultUserPin[1],
                         cfg::kDefaultUserPin[2],
                         cfg::kDefaultUserPin[3],
                         cfg::kDefaultUserPin[4],
                         cfg::kDefaultUserPin[5],
                         0x00,
                         0x00};
  bool ok =
      Create(card, df, 0x0000, Data({0x3F, 0x00, 0x96, 0xFF, 0xEF, 0xFF, 0xFF})) &&
      Key(card, df, Data({0x39, 0xF0, 0xF0, 0x0A, 0x33}, cfg::kApplicationMasterKey)) &&
      Key(card, df, Data({0x36, 0xF0, 0xF0, 0xFF, 0x33}, cfg::kCardMasterKey)) &&
      Key(card, df, Data({0x37, 0xF0, 0xF0, 0xFF, 0x33}, cfg::kCardMasterKey)) &&
      Key(card, df, Data({0x38, 0xF0, 0xF0, 0xFF, 0x33}, cfg::kCardMasterKey)) &&
      Key(card, df, Data({0x3B, 0xF0, 0xF0, 0x00, 0x33}, cfg::kUnlockKey)) &&
      (!has_ssf33 || Key(card, df, Data({0x33, 0xF0, 0xF0, 0x01, 0x33}, cfg::kSsf33UserKey))) &&
      Key(card, df, Data({0x3A, 0xF0, 0xEF, 0x0E, 0x99}, pin));
  cardos::Wipe(pin, sizeof pin);
  if (!ok) return false;

  // The two key pairs' files and the file store.
  const Bytes pub = Data({0x3E, 0x00, 0x87, 0xF0, 0xF0, 0xF0, 0xEF});
  const Bytes priv = Data({0x3D, 0x01, 0x4A, 0xF1, 0xF0, 0xFF, 0xEF});
  ok = Create(card, df, 0x0001, pub) && Create(card, df, 0x0002, priv) &&
       Create(card, df, 0x0003, pub) && Create(card, df, 0x0004, priv) &&
       Create(card, df, 0x0006, Data({0x28, 0x08, 0x00, 0xF0, 0xF0, 0xFF, 0xFF})) &&
       Create(card, df, 0x0007, Data({0x28, 0x24, 0x00, 0xF0, 0xF0, 0xFF, 0xFF}));
  if (!ok) return false;

  // The empty file-system record: no files, next record at 8, no data used.
  const std::uint8_t empty_record[8] = {0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00};
  std::copy(std::begin(empty_record), std::end(empty_record), df->Child(0x0006)->data.begin());

  *out = std::move(card);
  return true;
}

}  // namespace qvcard
