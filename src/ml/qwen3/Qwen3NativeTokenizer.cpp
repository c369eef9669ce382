/*
 * Builds a byte-level BPE tokenizer from a vocabulary, an optional merge list and the added
 * tokens, and keeps its "<|...|>" tokens sorted longest first. Encoding splits the text at special
 * tokens, when they are allowed, then into words that begin at whitespace. It groups characters as
 * grapheme clusters, byte-level encodes each word and hands it to the BPE. Decoding concatenates
 * the byte-level-decoded tokens, repairs broken UTF-8 and trims the ends.
 */
#include "ml/qwen3/Qwen3NativeTokenizer.h"

#include <nlohmann/json.hpp>
#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <memory>
#include <sstream>

namespace parlwise {
namespace {

// For example "<|endoftext|>": anything between the "<|" and "|>" delimiters counts.
bool isSpecialText(std::string_view token) {
  return token.size() >= 2 && token.starts_with("<|") && token.ends_with("|>");
}

// Calls `visit` with each extended grapheme cluster of UTF-8 `text`.
template <typename Visit>
void forEachCharacter(std::string_view text, Visit&& visit) {
  // Empty text never opens ICU.
  if (text.empty()) return;
  UErrorCode status = U_ZERO_ERROR;
  // Both ICU calls share one status, and ICU calls do nothing when the status already holds a
  // failure, so a failed open falls straight through to the per-byte path. The unique_ptr deleters
  // are not called for null handles.
  std::unique_ptr<UText, decltype(&utext_close)> utext(
      utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status), &utext_close);
  std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> breaks(
      ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status), &ubrk_close);
  if (U_SUCCESS(status)) ubrk_setUText(breaks.get(), utext.get(), &status);
  if (U_FAILURE(status)) {
    // Without ICU's data every byte is its own character: nothing is lost, only grouped differently.
    for (size_t i = 0; i < text.size(); ++i) visit(text.substr(i, 1));
    return;
  }
  // Consecutive boundaries bound each cluster: with breaks at 0, 1 and 3, the slices are [0, 1)
  // and [1, 3).
  int32_t start = ubrk_first(breaks.get());
  for (int32_t end = ubrk_next(breaks.get()); end != UBRK_DONE; start = end, end = ubrk_next(breaks.get()))
    visit(text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
}

// A missing file yields an empty string, which the non-throwing parse turns into a discarded
// value, so no tokens are added.
std::string readOptionalFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::ostringstream content;
  content << in.rdbuf();
  return std::move(content).str();
}

// from_chars does not accept a leading '+', so the sign is stripped first. The whole key must be
// consumed and must fit in int32: "151643" gives 151643, "+7" gives 7, and both "12a" and
// "3000000000" give nullopt.
std::optional<int32_t> parseDecimalId(const std::string& key) {
  std::string_view digits(key);
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  value = negative ? -value : value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

// "added_tokens_decoder": {"151643": {"content": "<|endoftext|>", ...}, ...}. A file that is
// unreadable or shaped otherwise is simply not used.
std::vector<std::pair<int32_t, std::string>> readAddedTokens(const std::filesystem::path& file) {
  std::vector<std::pair<int32_t, std::string>> added;
  const nlohmann::json config = nlohmann::json::parse(readOptionalFile(file), nullptr, false);
  if (!config.is_object()) return added;
  const auto decoder = config.find("added_tokens_decoder");
  if (decoder == config.end() || !decoder->is_object()) return added;
  // A single entry that is not an object rejects the whole table. After that, entries with a bad
  // id or without string content are skipped one by one.
  for (const auto& entry : decoder->items())
    if (!entry.value().is_object()) return added;
  for (const auto& entry : decoder->items()) {
    const auto id = parseDecimalId(entry.key());
    const auto content = entry.value().find("content");
    if (id && content != entry.value().end() && content->is_string())
      added.emplace_back(*id, content->get<std::string>());
  }
  return added;
}

// Only invalidFormat keeps its kind; every other file error is reported as unreadable.
Qwen3TokenizerError toTokenizerError(const ml::BpeFileError& error) {
  const QString message = QString::fromStdString(error.what());
  return error.kind() == ml::BpeFileError::Kind::invalidFormat ? Qwen3TokenizerError::invalidFormat(message)
                                                               : Qwen3TokenizerError::unreadable(message);
}

// Text made only of spaces and tabs becomes empty. Otherwise the tail is cut first so that the
// index `first` still holds when the head is cut.
void trimSpacesAndTabs(std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) {
    text.clear();
    return;
  }
  text.erase(text.find_last_not_of(" \t") + 1);
  text.erase(0, first);
}

}  // namespace

Qwen3TokenizerError Qwen3TokenizerError::invalidFormat(const QString& message) {
  return Qwen3TokenizerError(Code::invalidFormat, QStringLiteral("Invalid tokenizer format: ") + message);
}

Qwen3TokenizerError Qwen3TokenizerError::unreadable(const QString& message) {
  return Qwen3TokenizerError(Code::unreadable, message);
}

// merges.txt is optional, so without it the merge table stays empty. The added tokens are applied
// after the vocabulary is built, and the special list is collected after that so it includes them.
Qwen3NativeTokenizer Qwen3NativeTokenizer::fromDirectory(const std::filesystem::path& directory) {
  Qwen3NativeTokenizer tokenizer;
  try {
    ml::BpeTokenizer::Vocab vocab = ml::BpeTokenizer::readVocabJson(directory / "vocab.json");
    const auto mergesFile = directory / "merges.txt";
    std::unordered_map<std::string, int32_t> merges;
    if (std::filesystem::exists(mergesFile)) merges = ml::BpeTokenizer::readMerges(mergesFile);
    tokenizer.bpe_ = ml::BpeTokenizer(std::move(vocab), std::move(merges));
  } catch (const ml::BpeFileError& error) {
    throw toTokenizerError(error);
  }
  for (const auto& [id, content] : readAddedTokens(directory / "tokenizer_config.json"))
    tokenizer.bpe_.setToken(id, content);

  for (const auto& [token, id] : tokenizer.bpe_.vocab())
    if (isSpecialText(token)) tokenizer.specialTokens_.emplace_back(token, id);
  // Sorting is by code-point count, longest first, with ties broken by ascending id, so encode
  // tries a longer special before any shorter one that is its prefix.
  std::sort(tokenizer.specialTokens_.begin(), tokenizer.specialTokens_.end(), [](const auto& a, const auto& b) {
    const size_t lengthA = ml::decodeUtf8(a.first).size(), lengthB = ml::decodeUtf8(b.first).size();
    return lengthA != lengthB ? lengthA > lengthB : a.second < b.second;
  });
  return tokenizer;
}

const std::unordered_map<char32_t, uint8_t>& Qwen3NativeTokenizer::unicodeToByteTable() {
  return ml::ByteLevelTables::instance().unicodeToByte;
}

// Words start at a space, line feed or tab and run to the next one; nothing else splits them.
std::vector<std::string> Qwen3NativeTokenizer::preTokenize(std::string_view text) const {
  std::vector<std::string> words;
  std::string current;
  forEachCharacter(text, [&](std::string_view character) {
    if (character == " " || character == "\n" || character == "\t") {
      if (!current.empty()) words.push_back(ml::byteLevelEncode(current));
      current.assign(character);
    } else {
      current.append(character);
    }
  });
  if (!current.empty()) words.push_back(ml::byteLevelEncode(current));
  return words;
}

void Qwen3NativeTokenizer::appendPlain(std::string_view text, std::vector<int32_t>& ids) const {
  for (const std::string& word : preTokenize(text)) bpe_.appendIds(word, ids);
}

std::vector<int32_t> Qwen3NativeTokenizer::encode(std::string_view text, bool allowSpecialTokens) const {
  std::vector<int32_t> ids;
  // With no merges, each grapheme cluster is looked up whole, and clusters missing from the
  // vocabulary are dropped.
  if (!bpe_.hasMerges()) {
    forEachCharacter(text, [&](std::string_view character) {
      if (auto id = bpe_.tokenId(character)) ids.push_back(*id);
    });
    return ids;
  }
  if (!allowSpecialTokens || specialTokens_.empty()) {
    appendPlain(text, ids);
    return ids;
  }
  size_t position = 0;
  while (position < text.size()) {
    size_t matchStart = std::string_view::npos;
    const std::pair<std::string, int32_t>* match = nullptr;
    // Every special is searched from `position`. Strict `<` keeps the earlier entry, which is the
    // longer one, when two start at the same place, and a match exactly at `position` stops the
    // search because nothing can start earlier. "a<|x|>b" encodes as "a", the id of "<|x|>", then
    // "b".
    for (const auto& special : specialTokens_) {
      const size_t found = text.find(special.first, position);
      if (found < matchStart) matchStart = found, match = &special;  // equal starts keep the longer
      if (found == position) break;
    }
    // With no special left in the rest of the text, it is all plain.
    if (!match) {
      appendPlain(text.substr(position), ids);
      break;
    }
    appendPlain(text.substr(position, matchStart - position), ids);
    ids.push_back(match->second);
    position = matchStart + match->first.size();
  }
  return ids;
}

std::string Qwen3NativeTokenizer::decode(std::span<const int32_t> ids) const {
  std::string bytes;
  for (int32_t id : ids) {
    const std::string* token = bpe_.tokenText(id);
    // Ids with no text are skipped along with the specials.
    if (!token || isSpecialText(*token)) continue;
    if (token->starts_with('<') && token->ends_with('>') && token->find('|') == std::string::npos)
      bytes += *token;  // markers such as "<asr_text>" keep their literal text
    else
      ml::appendByteLevelDecoded(*token, bytes);
  }
  // All bytes are joined before the repair, so a character split across two tokens is reassembled
  // and not replaced.
  std::string text = ml::repairUtf8(bytes);
  trimSpacesAndTabs(text);
  return text;
}

}  // namespace parlwise
