/*
 * Finds test vector files and turns their "key = value" lines and bracketed headers into records.
 * LoadVectorFile resolves the path and reads the text, and ParseVectors feeds it line by line to a
 * Parser, which holds the section, parameters and half-built record between lines. A blank line, a
 * header, a repeated key or the end of the text closes a record. The lookups that throw name the
 * file and line the record began at.
 */
#include "support/vectors.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qv::test {
namespace {

std::string_view Trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct Parser {
  std::string name;
  LoadOptions options;
  std::vector<VectorRecord> records;

  std::string section;
  std::map<std::string, std::string> parameters;
  // Filled by Finish and emptied by the first header of a new run, so values do not pass from one
  // section to the next.
  std::map<std::string, std::string> latest;  // fields seen in this section, for inheritance
  bool inHeaderRun = false;

  VectorRecord current;
  bool open = false;

  void Finish() {
    if (!open) return;
    open = false;
    if (current.fields.empty()) return;
    const auto own = current.fields;
    // emplace leaves existing keys alone, so a record's own value wins over an inherited one.
    // After a record with Key, IV and PT, one with only PT gets the earlier Key and IV.
    if (options.inherit) {
      for (const auto& [k, v] : latest) current.fields.emplace(k, v);
    }
    for (const auto& [k, v] : own) latest[k] = v;
    records.push_back(std::move(current));
    current = VectorRecord{};
  }

  void Header(std::string_view inside, int) {
    Finish();
    // Headers with no field between them belong together, even across blank lines. The first one
    // drops the old section and its parameters; the others add to it, so [A] then [B] gives the
    // section "A B".
    if (!inHeaderRun) {
      section.clear();
      parameters.clear();
      latest.clear();
      inHeaderRun = true;
    }
    const auto eq = inside.find('=');
    if (eq == std::string_view::npos) {
      if (!section.empty()) section += ' ';
      section += std::string(Trim(inside));
    } else {
      parameters[std::string(Trim(inside.substr(0, eq)))] =
          std::string(Trim(inside.substr(eq + 1)));
    }
  }

  void Field(std::string_view key, std::string_view value, int line) {
    const std::string k(key);
    // A key seen twice means a new record has begun, which splits records that have no blank line
    // between them.
    if (open && current.fields.count(k) != 0) Finish();
    if (!open) {
      current = VectorRecord{};
      current.file = name;
      current.line = line;
      current.section = section;
      current.parameters = parameters;
      open = true;
    }
    current.fields[k] = std::string(value);
    inHeaderRun = false;
  }
};

}  // namespace

bool VectorRecord::Has(std::string_view name) const {
  return fields.find(std::string(name)) != fields.end();
}

const std::string& VectorRecord::Get(std::string_view name) const {
  const auto it = fields.find(std::string(name));
  if (it == fields.end()) {
    throw std::out_of_range(Where() + ": record has no field " + std::string(name));
  }
  return it->second;
}

std::vector<std::uint8_t> VectorRecord::Bytes(std::string_view name) const {
  try {
    // Only a decoding error is caught and given the location; the out_of_range of a missing field
    // already carries it and passes through.
    return HexDecode(Get(name));
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(Where() + ": field " + std::string(name) + ": " + e.what());
  }
}

long long VectorRecord::Int(std::string_view name) const {
  const std::string& text = Get(name);
  std::size_t used = 0;
  long long value = 0;
  try {
    value = std::stoll(text, &used, 10);
  } catch (const std::exception&) {
    used = 0;
  }
  // stoll stops at the first character it can't use, so "12ab" gives used = 2 of 4 and is refused.
  // Text with no number, or one too large, ends here with used = 0.
  if (used == 0 || used != text.size()) {
    throw std::invalid_argument(Where() + ": field " + std::string(name) + " is not a number");
  }
  return value;
}

std::string VectorRecord::Parameter(std::string_view name) const {
  const auto it = parameters.find(std::string(name));
  return it == parameters.end() ? std::string() : it->second;
}

std::string VectorRecord::Where() const {
  return file + ":" + std::to_string(line);
}

// Blanks may stand anywhere, even inside a pair: "0a 1B" and "0 a1B" both give 0x0A 0x1B. Empty
// text gives an empty vector.
std::vector<std::uint8_t> HexDecode(std::string_view hex) {
  std::vector<std::uint8_t> out;
  out.reserve(hex.size() / 2);
  int high = -1;
  for (const char c : hex) {
    if (c == ' ' || c == '\t') continue;
    const int d = HexDigit(c);
    if (d < 0) throw std::invalid_argument(std::string("not a hex digit: '") + c + "'");
    if (high < 0) {
      high = d;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | d));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

std::string HexEncode(const std::uint8_t* data, std::size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (std::size_t i = 0; i < length; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

std::filesystem::path VectorsDir() {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (const char* env = std::getenv("QV_VECTORS_DIR"); env != nullptr && *env != '\0') {
    // A variable that is set decides alone: if it names no directory the result is empty, and the
    // usual places are not tried.
    return fs::is_directory(env, ec) ? fs::path(env) : fs::path();
  }
  const fs::path fixed[] = {"/usr/lib/python3/dist-packages/cryptography_vectors",
                            "/usr/share/python3-cryptography-vectors"};
  for (const auto& p : fixed) {
    if (fs::is_directory(p, ec)) return p;
  }
  // Versioned interpreter directories (python3.11/site-packages and the like).
  for (const fs::path root : {"/usr/lib", "/usr/local/lib"}) {
    // With ec, a root that can't be opened gives an empty loop instead of an exception. The order
    // of entries is unspecified, so with several interpreters any match may be returned.
    for (const auto& entry : fs::directory_iterator(root, ec)) {
      if (entry.path().filename().string().rfind("python3", 0) != 0) continue;
      for (const char* sub : {"dist-packages", "site-packages"}) {
        const fs::path candidate = entry.path() / sub / "cryptography_vectors";
        if (fs::is_directory(candidate, ec)) return candidate;
      }
    }
  }
  return {};
}

std::filesystem::path VectorPath(const std::filesystem::path& relative) {
  namespace fs = std::filesystem;
  fs::path full = relative;
  // An absolute path skips the search, so it works without the vectors installed.
  if (relative.is_relative()) {
    const fs::path dir = VectorsDir();
    if (dir.empty()) {
      throw std::runtime_error(
          "test vectors not found: install python3-cryptography-vectors or set QV_VECTORS_DIR");
    }
    full = dir / relative;
  }
  std::error_code ec;
  if (!fs::is_regular_file(full, ec)) {
    throw std::runtime_error("vector file not found: " + full.string());
  }
  return full;
}

std::vector<VectorRecord> ParseVectors(std::string_view text, const std::string& name,
                                       const LoadOptions& options) {
  Parser parser;
  parser.name = name;
  parser.options = options;
  int lineNumber = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view raw = text.substr(0, end);
    // Without a final newline, end is npos: the last line is taken whole and the text becomes
    // empty, which ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++lineNumber;

    const std::string_view line = Trim(raw);
    if (line.empty()) {
      parser.Finish();
      continue;
    }
    if (line.front() == '#') continue;
    // A line that passes both tests has at least two characters, so size() - 2 can't wrap.
    if (line.front() == '[' && line.back() == ']') {
      parser.Header(line.substr(1, line.size() - 2), lineNumber);
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;  // prose in a README-style header
    parser.Field(Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)), lineNumber);
  }
  parser.Finish();
  // A member of a local is not moved on return by itself, so without std::move the records would
  // be copied.
  return std::move(parser.records);
}

std::vector<VectorRecord> LoadVectorFile(const std::filesystem::path& path,
                                         const LoadOptions& options) {
  const std::filesystem::path full = VectorPath(path);
  std::ifstream in(full, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read vector file: " + full.string());
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file sets the fail bit on text, not on in, so it passes and gives no records.
  if (in.bad()) throw std::runtime_error("cannot read vector file: " + full.string());
  // The path goes in as the caller wrote it, so error messages show that and not the resolved one.
  return ParseVectors(text.str(), path.string(), options);
}

}  // namespace qv::test
