/*
 * Implements a byte-level BPE tokenizer together with the UTF-8 helpers it rests on. Text bytes
 * are mapped one-to-one onto printable code points. A word in that form is split into code points,
 * and adjacent pairs are merged by rank from the merges file. The resulting pieces are looked up
 * in the vocabulary, with optional byte tokens as a fallback. Each word's ids are cached behind a
 * mutex, and any change to the vocabulary or merges clears the cache. Every decoding loop steps
 * with decodeOne, so ill-formed input always advances by at least one byte.
 */
#include "ml/BpeTokenizer.h"

#include <nlohmann/json.hpp>

#include <climits>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

namespace parlwise::ml {
namespace {

// 65536 words; at this size the whole cache is dropped rather than evicting single entries.
constexpr size_t kCacheLimit = 1 << 16;

struct Decoded {
  char32_t codePoint;  // valid only when ok
  size_t length;       // bytes consumed: the code point, or the maximal ill-formed subpart
  bool ok;
};

bool inRange(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

// One step of a UTF-8 decoder that reports maximal ill-formed subparts, as the WHATWG decoder does.
Decoded decodeOne(std::string_view s, size_t pos) {
  // The caller must ensure pos < s.size(). A lead byte of C0, C1, F5–FF or a stray continuation
  // byte fails with length 1.
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1, true};
  int continuation;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (inRange(b0, 0xC2, 0xDF)) {
    continuation = 1, cp = b0 & 0x1F;
  } else if (inRange(b0, 0xE0, 0xEF)) {
    continuation = 2, cp = b0 & 0x0F;
    // The narrowed second-byte ranges reject overlong three- and four-byte forms, the surrogate
    // range after ED and values past U+10FFFF after F4.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (inRange(b0, 0xF0, 0xF4)) {
    continuation = 3, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, false};
  }
  size_t length = 1;
  for (int i = 0; i < continuation; ++i) {
    // On a truncated or broken sequence the length covers only the bytes accepted so far. For
    // example, E3 81 41 fails with length 2, so 41 is decoded as 'A' on the next step.
    if (pos + length >= s.size()) return {0, length, false};
    const auto b = static_cast<unsigned char>(s[pos + length]);
    if (!inRange(b, lo, hi)) return {0, length, false};
    // Only the first continuation byte has a narrowed range; the rest take 80–BF.
    lo = 0x80, hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    ++length;
  }
  return {cp, length, true};
}

// Picks the byte count from the code point's size. For example, U+3042 is below 0x10000 and
// becomes E3 81 82.
void appendUtf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string readWholeFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  // Both failing to open and a read error raise the same unreadable kind; the message names only
  // the file, not its directory.
  if (!in) throw BpeFileError(BpeFileError::Kind::unreadable, "Cannot read " + file.filename().string());
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) throw BpeFileError(BpeFileError::Kind::unreadable, "Cannot read " + file.filename().string());
  return std::move(content).str();
}

bool isValidUtf8(std::string_view s) {
  for (size_t pos = 0; pos < s.size();) {
    const Decoded d = decodeOne(s, pos);
    if (!d.ok) return false;
    pos += d.length;
  }
  return true;
}

// Every newline character ends a line on its own, so CR LF leaves an empty line between.
bool isLineSeparator(char32_t cp) {
  return (cp >= 0x0A && cp <= 0x0D) || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}

}  // namespace

const ByteLevelTables& ByteLevelTables::instance() {
  // A function-local static, so the tables are built once, even with concurrent first calls. The
  // 188 printable bytes map to themselves. The other 68 take U+0100 upward in byte order, so 0x00
  // becomes U+0100 and space (0x20) becomes U+0120.
  static const ByteLevelTables tables = [] {
    ByteLevelTables t;
    t.byteToUnicode.resize(256);
    char32_t next = 0x100;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
      t.byteToUnicode[b] = printable ? static_cast<char32_t>(b) : next++;
      t.unicodeToByte.emplace(t.byteToUnicode[b], static_cast<uint8_t>(b));
    }
    return t;
  }();
  return tables;
}

std::string byteLevelEncode(std::string_view text) {
  const auto& map = ByteLevelTables::instance().byteToUnicode;
  std::string out;
  // Every mapped code point is below U+0800, so each byte becomes at most two UTF-8 bytes and the
  // reserve is never exceeded.
  out.reserve(text.size() * 2);
  for (char c : text) appendUtf8(map[static_cast<unsigned char>(c)], out);
  return out;
}

void appendByteLevelDecoded(std::string_view token, std::string& bytes) {
  const auto& map = ByteLevelTables::instance().unicodeToByte;
  for (size_t pos = 0; pos < token.size();) {
    const Decoded d = decodeOne(token, pos);
    if (d.ok) {
      // Code points outside the table, such as text of added tokens, and ill-formed bytes are
      // copied through unchanged.
      if (auto found = map.find(d.codePoint); found != map.end())
        bytes += static_cast<char>(found->second);
      else
        bytes.append(token.substr(pos, d.length));
    } else {
      bytes.append(token.substr(pos, d.length));
    }
    pos += d.length;
  }
}

// Each maximal ill-formed subpart becomes one U+FFFD. For example, E3 81 41 turns into U+FFFD
// followed by 'A'.
std::string repairUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t pos = 0; pos < bytes.size();) {
    const Decoded d = decodeOne(bytes, pos);
    if (d.ok)
      out.append(bytes.substr(pos, d.length));
    else
      out += "\xEF\xBF\xBD";
    pos += d.length;
  }
  return out;
}

std::u32string decodeUtf8(std::string_view text) {
  std::u32string out;
  for (size_t pos = 0; pos < text.size();) {
    const Decoded d = decodeOne(text, pos);
    // Ill-formed bytes are dropped without a replacement character.
    if (d.ok) out += d.codePoint;
    pos += d.length;
  }
  return out;
}

std::string encodeUtf8(std::u32string_view text) {
  std::string out;
  for (char32_t cp : text) appendUtf8(cp, out);
  return out;
}

BpeTokenizer::BpeTokenizer(Vocab vocab, std::unordered_map<std::string, int32_t> mergeRanks)
    : tokenToId_(std::move(vocab)), mergeRanks_(std::move(mergeRanks)) {
  idToToken_.reserve(tokenToId_.size());
  // If two tokens share an id, the reverse map keeps whichever the unordered map yields last.
  for (const auto& [token, id] : tokenToId_) idToToken_[id] = token;
}

BpeTokenizer::BpeTokenizer(const BpeTokenizer& other)
    : tokenToId_(other.tokenToId_), idToToken_(other.idToToken_), mergeRanks_(other.mergeRanks_), byteFallback_(other.byteFallback_) {}

BpeTokenizer& BpeTokenizer::operator=(const BpeTokenizer& other) {
  // Builds a full copy and then move-assigns it, which also clears this object's cache.
  if (this != &other) *this = BpeTokenizer(other);
  return *this;
}

BpeTokenizer::BpeTokenizer(BpeTokenizer&& other) noexcept
    : tokenToId_(std::move(other.tokenToId_)),
      idToToken_(std::move(other.idToToken_)),
      mergeRanks_(std::move(other.mergeRanks_)),
      byteFallback_(other.byteFallback_) {}

BpeTokenizer& BpeTokenizer::operator=(BpeTokenizer&& other) noexcept {
  tokenToId_ = std::move(other.tokenToId_);
  idToToken_ = std::move(other.idToToken_);
  mergeRanks_ = std::move(other.mergeRanks_);
  byteFallback_ = other.byteFallback_;
  // Cached ids belong to the old vocabulary and merges, so they are cleared; the lock is held only
  // for the clear.
  std::lock_guard lock(cacheMutex_);
  cache_.clear();
  return *this;
}

BpeTokenizer::Vocab BpeTokenizer::readVocabJson(const std::filesystem::path& file) {
  const std::string text = readWholeFile(file);
  const std::string name = file.filename().string();
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw BpeFileError(BpeFileError::Kind::invalidFormat, name + " is not valid JSON: " + e.what());
  }
  const auto notADictionary = [] {
    return BpeFileError(BpeFileError::Kind::invalidFormat, "Expected {token: id} dictionary");
  };
  if (!json.is_object()) throw notADictionary();
  Vocab vocab;
  vocab.reserve(json.size());
  for (const auto& [token, id] : json.items()) {
    // Ids must be integers that fit int32. An unsigned value above INT32_MAX and a signed value
    // outside the range both raise the same dictionary error.
    if (!id.is_number_integer()) throw notADictionary();
    if (id.is_number_unsigned() ? id.get<uint64_t>() > INT32_MAX
                                : (id.get<int64_t>() < INT32_MIN || id.get<int64_t>() > INT32_MAX))
      throw notADictionary();
    vocab[token] = static_cast<int32_t>(id.get<int64_t>());
  }
  return vocab;
}

std::unordered_map<std::string, int32_t> BpeTokenizer::readMerges(const std::filesystem::path& file) {
  const std::string text = readWholeFile(file);
  if (!isValidUtf8(text))
    throw BpeFileError(BpeFileError::Kind::invalidFormat, file.filename().string() + " is not UTF-8 text");
  std::unordered_map<std::string, int32_t> ranks;
  int32_t lineNumber = 0;
  auto useLine = [&](std::string_view line) {
    // A merge line needs exactly one space with text on both sides. Its rank is the index of the
    // line among all lines, comments and blanks included, so ranks can have gaps. A repeated pair
    // keeps its later, larger rank.
    if (!line.empty() && line.front() != '#') {
      const size_t space = line.find(' ');
      if (space != std::string_view::npos && space > 0 && space + 1 < line.size() &&
          line.find(' ', space + 1) == std::string_view::npos)
        ranks[std::string(line)] = lineNumber;
    }
    ++lineNumber;
  };
  size_t lineStart = 0;
  for (size_t pos = 0; pos < text.size();) {
    const Decoded d = decodeOne(text, pos);
    // The whole text was checked as UTF-8 above, so each step decodes a real code point. CR LF
    // yields two separators and an empty line that still advances the rank.
    if (isLineSeparator(d.codePoint)) {
      useLine(std::string_view(text).substr(lineStart, pos - lineStart));
      lineStart = pos + d.length;
    }
    pos += d.length;
  }
  // Takes the last line even without a final newline; text ending in a newline yields an empty
  // last line, which is skipped.
  useLine(std::string_view(text).substr(lineStart));
  return ranks;
}

void BpeTokenizer::setToken(int32_t id, const std::string& token) {
  // The token the id had before stays in tokenToId_, still pointing at this id. The cache is
  // cleared because pieces may now map to other ids.
  idToToken_[id] = token;
  tokenToId_[token] = id;
  std::lock_guard lock(cacheMutex_);
  cache_.clear();
}

std::optional<int32_t> BpeTokenizer::tokenId(std::string_view token) const {
  const auto found = tokenToId_.find(std::string(token));
  if (found == tokenToId_.end()) return std::nullopt;
  return found->second;
}

const std::string* BpeTokenizer::tokenText(int32_t id) const {
  const auto found = idToToken_.find(id);
  // The pointer refers to the text stored in the tokenizer; unknown ids give null.
  return found == idToToken_.end() ? nullptr : &found->second;
}

std::vector<std::string> BpeTokenizer::bpe(std::string_view byteLevelWord) const {
  std::vector<std::string> symbols;
  // Starts from one symbol per code point; an ill-formed subpart becomes a symbol of its own.
  for (size_t pos = 0; pos < byteLevelWord.size();) {
    const size_t length = decodeOne(byteLevelWord, pos).length;
    symbols.emplace_back(byteLevelWord.substr(pos, length));
    pos += length;
  }
  std::string key;
  while (symbols.size() >= 2) {
    int32_t bestRank = std::numeric_limits<int32_t>::max();
    size_t best = symbols.size();
    for (size_t i = 0; i + 1 < symbols.size(); ++i) {
      key.assign(symbols[i]).append(" ").append(symbols[i + 1]);
      const auto found = mergeRanks_.find(key);
      // The strict comparison keeps the leftmost occurrence of the lowest rank.
      if (found != mergeRanks_.end() && found->second < bestRank) bestRank = found->second, best = i;
    }
    if (best == symbols.size()) break;
    // Copied rather than referenced, because the loop below moves elements out of `symbols` while
    // it still compares against them.
    const std::string left = symbols[best], right = symbols[best + 1];
    std::vector<std::string> merged;
    merged.reserve(symbols.size());
    for (size_t i = 0; i < symbols.size(); ++i) {
      // Merges every non-overlapping occurrence, scanning left to right. For example, a a a with
      // "a a" ranked becomes aa a.
      if (i + 1 < symbols.size() && symbols[i] == left && symbols[i + 1] == right) {
        merged.push_back(left + right);
        ++i;
      } else {
        merged.push_back(std::move(symbols[i]));
      }
    }
    symbols = std::move(merged);
  }
  return symbols;
}

void BpeTokenizer::appendIds(std::string_view byteLevelWord, std::vector<int32_t>& ids) const {
  const std::string word(byteLevelWord);
  {
    std::lock_guard lock(cacheMutex_);
    if (auto found = cache_.find(word); found != cache_.end()) {
      ids.insert(ids.end(), found->second.begin(), found->second.end());
      return;
    }
  }
  std::vector<int32_t> wordIds;
  // bpe runs without the lock, so two threads may compute the same word; emplace below keeps the
  // first result.
  for (const std::string& piece : bpe(word)) {
    if (auto found = tokenToId_.find(piece); found != tokenToId_.end()) {
      wordIds.push_back(found->second);
    } else if (byteFallback_) {
      char name[8];
      for (unsigned char byte : piece) {
        std::snprintf(name, sizeof name, "<0x%02X>", unsigned(byte));
        if (auto b = tokenToId_.find(name); b != tokenToId_.end()) wordIds.push_back(b->second);
      }
    }
  }
  ids.insert(ids.end(), wordIds.begin(), wordIds.end());
  std::lock_guard lock(cacheMutex_);
  // A full cache is emptied before the new word goes in, so it holds at most kCacheLimit words.
  if (cache_.size() >= kCacheLimit) cache_.clear();
  cache_.emplace(word, std::move(wordIds));
}

}  // namespace parlwise::ml
