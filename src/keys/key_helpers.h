// The names the key code uses for the pieces it shares with rooms below it: key paths (card),
// byte reversal and the PKCS #1 type 2 block (crypto), and the library's own
// temporary blobs (platform).
#pragma once

#include <cstdint>

#include "card/key_path.h"
#include "crypto/byte_order.h"
#include "crypto/pkcs1_block.h"
#include "platform/blob.h"

namespace qv::keys {

using layout::kKeyNameSize;
using layout::kKeyPathSize;
using layout::kStorePartSize;
using layout::SplitKeyPath;
inline constexpr std::uint32_t kBlockSize = kRsa1024BlockSize;      // a 1024-bit RSA block
inline constexpr std::uint32_t kBlockSize2048 = kRsa2048BlockSize;  // a 2048-bit RSA block

using qv::AllocBlob;
using qv::BuildPkcs1Type2Block;
using qv::BuildPkcs1Type2BlockOfSize;
using qv::FreeBlob;
using qv::ReverseBytes;

}  // namespace qv::keys
