// File-driven test vectors: the NIST CAVP response files (`KEY = value` lines grouped into
// records, `[...]` section headers, `#` comments) and the RFC vector files shipped in the same
// format by Debian's python3-cryptography-vectors.
//
//   for (const VectorRecord& r : LoadVectorFile("hashes/SHA1/SHA1ShortMsg.rsp")) {
//     auto msg = r.Bytes("Msg");
//     ...
//   }
//
// A record is a run of `name = value` lines. It ends at a blank line, at a section header, or
// when a name repeats within it. Consecutive header lines form one section: `[ENCRYPT]` gives
// the section name, `[mod = 1024]` a section parameter. With `inherit` set, each record also
// carries the latest value of every field set earlier in its section that it does not set
// itself (a modulus given once for many signatures, a Monte Carlo seed before its checkpoints).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qv::test {

struct VectorRecord {
  std::string file;  // file name, for messages
  int line = 0;      // line on which the record starts

  std::string section;                            // names of the section headers without '='
  std::map<std::string, std::string> parameters;  // `[name = value]` headers of the section
  std::map<std::string, std::string> fields;      // the record's own (and inherited) fields

  bool Has(std::string_view name) const;
  // The field's text; throws std::out_of_range naming the file and line when it is missing.
  const std::string& Get(std::string_view name) const;
  // The field's hex value decoded; throws std::invalid_argument for malformed hex.
  std::vector<std::uint8_t> Bytes(std::string_view name) const;
  // The field as a decimal integer.
  long long Int(std::string_view name) const;
  // A section parameter's text, or "" when the section has no such parameter.
  std::string Parameter(std::string_view name) const;
  // "file:line" for failure messages.
  std::string Where() const;
};

struct LoadOptions {
  bool inherit = false;
};

// Decodes hex digits (either case; spaces and tabs are skipped). Throws std::invalid_argument
// for an odd number of digits or a character that is not a hex digit.
std::vector<std::uint8_t> HexDecode(std::string_view hex);
std::string HexEncode(const std::uint8_t* data, std::size_t length);
inline std::string HexEncode(const std::vector<std::uint8_t>& bytes) {
  return HexEncode(bytes.data(), bytes.size());
}

// The directory holding the vector tree: $QV_VECTORS_DIR when set, else the installed
// python3-cryptography-vectors package. Empty when none is found.
std::filesystem::path VectorsDir();

// A path relative to the vector tree (an absolute path is taken as it is). Throws
// std::runtime_error, saying which package to install, when the tree or the file is missing.
std::filesystem::path VectorPath(const std::filesystem::path& relative);

// Every record of a file (relative paths resolve through VectorPath). Throws
// std::runtime_error for a missing or unreadable file.
std::vector<VectorRecord> LoadVectorFile(const std::filesystem::path& path,
                                         const LoadOptions& options = {});

// Parses vector text directly (for tests of the parser and for inline vectors).
std::vector<VectorRecord> ParseVectors(std::string_view text, const std::string& name = "<text>",
                                       const LoadOptions& options = {});

}  // namespace qv::test
