/*
 * Loads the Cohere vocabulary without a protocol-buffer library. The constructor first takes
 * special-token names from the JSON config, then walks the SentencePiece model's piece messages
 * with WireReader and numbers them in file order. buildPromptTokens maps fixed prompt tokens to
 * ids. decode turns ids back into text and joins byte-fallback pieces into UTF-8.
 */
#include "asr/cohere/CohereTokenizer.h"

#include "foundation/Log.h"
#include "foundation/ProtobufWire.h"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>

namespace parlwise {

namespace {

PARLWISE_DEFINE_LOG(lcTokenizer, "CohereTokenizer")

const std::string kUnderline = "\xE2\x96\x81";  // U+2581

// A string counts as valid UTF-8 when a round trip through QString leaves it unchanged, since
// invalid sequences are replaced when decoding.
bool validUtf8(const std::string& s) { return QString::fromUtf8(s.data(), qsizetype(s.size())).toUtf8().toStdString() == s; }

std::optional<std::string> pieceText(const uint8_t* data, size_t size) {
  WireReader r(data, size);
  std::optional<std::string> text;
  while (!r.atEnd()) {
    const uint64_t key = r.varint();
    // Field 1 with wire type 2 (length-delimited) holds the piece text. Other fields are skipped,
    // and a wire type that cannot be skipped ends the scan with whatever was found.
    if ((key >> 3) == 1 && (key & 7) == 2) {
      auto [p, n] = r.block();
      std::string s(reinterpret_cast<const char*>(p), n);
      // A later field 1 overrides an earlier one. Invalid UTF-8 clears the text, which drops the
      // piece.
      text = validUtf8(s) ? std::optional(s) : std::nullopt;
    } else if (!r.skip(key & 7)) {
      break;
    }
  }
  return text;
}

std::optional<int> byteFallbackValue(const std::string& piece) {
  // Accepts exactly "<0xHH>" with two hex digits of either case. For example, "<0x41>" gives 65
  // and "<0xG1>" gives nothing.
  if (piece.size() != 6 || piece.compare(0, 3, "<0x") != 0 || piece[5] != '>') return std::nullopt;
  int v = 0;
  for (int i = 3; i < 5; ++i) {
    const char c = piece[size_t(i)];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    v = v * 16 + d;
  }
  return v;
}

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  // Searching resumes after the inserted text, so a replacement that itself contains `from` is not
  // scanned again.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

}  // namespace

CohereTokenizerError CohereTokenizerError::fileNotFound(const QString& file) {
  return {Code::fileNotFound, QStringLiteral("Tokenizer file not found: ") + file};
}

CohereTokenizerError CohereTokenizerError::invalidFormat(const QString& detail) {
  return {Code::invalidFormat, QStringLiteral("Invalid tokenizer format: ") + detail};
}

CohereTokenizer::CohereTokenizer(const std::filesystem::path& dir) {
  nlohmann::json config = nlohmann::json::object();
  if (std::ifstream in(dir / "tokenizer_config.json"); in) {
    // Parsing does not throw. Malformed JSON gives a discarded value, which falls back to an empty
    // object like any non-object, so every default token name stays.
    config = nlohmann::json::parse(in, nullptr, false);
    if (!config.is_object()) config = nlohmann::json::object();
  }
  auto stringOr = [&](const char* key, std::string& field) {
    if (auto it = config.find(key); it != config.end() && it->is_string()) field = it->get<std::string>();
  };
  stringOr("bos_token", bosToken_);
  stringOr("eos_token", eosToken_);
  stringOr("pad_token", padToken_);
  stringOr("unk_token", unkToken_);

  const auto modelPath = dir / "tokenizer.model";
  std::error_code ec;
  // A missing model is fileNotFound, while one that exists but cannot be opened is invalidFormat.
  if (!std::filesystem::exists(modelPath, ec)) throw CohereTokenizerError::fileNotFound(QStringLiteral("tokenizer.model"));
  std::ifstream in(modelPath, std::ios::binary);
  if (!in) throw CohereTokenizerError::invalidFormat(QStringLiteral("tokenizer.model cannot be read"));
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  try {
    WireReader r(bytes.data(), bytes.size());
    int32_t id = 0;
    while (!r.atEnd()) {
      const uint64_t key = r.varint();
      // Every piece message advances id, even one whose text is dropped, so ids follow the model's
      // piece order and a dropped piece just leaves a gap in both maps.
      if ((key >> 3) == 1 && (key & 7) == 2) {
        auto [p, n] = r.block();
        if (auto text = pieceText(p, n)) {
          idToToken_[id] = *text;
          tokenToId_[*text] = id;
        }
        ++id;
      } else if (!r.skip(key & 7)) {
        break;
      }
    }
  } catch (const WireFormatError& e) {
    throw CohereTokenizerError::invalidFormat(QString::fromLatin1(e.what()));
  }

  std::vector<std::string> special{bosToken_, eosToken_, padToken_, unkToken_};
  if (auto it = config.find("additional_special_tokens"); it != config.end() && it->is_array()) {
    // The additional list is used only when every element is a string; a single non-string
    // discards all of it.
    bool allStrings = true;
    for (const auto& v : *it) allStrings = allStrings && v.is_string();
    if (allStrings)
      for (const auto& v : *it) special.push_back(v.get<std::string>());
  }
  // Names absent from the vocabulary are ignored, so specialTokenIds_ can hold fewer ids than
  // there are names.
  for (const std::string& s : special)
    if (auto found = tokenToId_.find(s); found != tokenToId_.end()) specialTokenIds_.insert(found->second);
  qCInfo(lcTokenizer, "Loaded tokenizer: %ld tokens, %ld special tokens", long(idToToken_.size()),
         long(specialTokenIds_.size()));
}

int32_t CohereTokenizer::idOf(const std::string& token) const {
  auto it = tokenToId_.find(token);
  return it == tokenToId_.end() ? -1 : it->second;
}

std::vector<int32_t> CohereTokenizer::buildPromptTokens(const std::string& language, bool punctuation) const {
  const std::string lang = "<|" + language + "|>";
  // The language tag appears twice. Any token the vocabulary lacks becomes -1 in the prompt
  // instead of raising an error.
  const std::vector<std::string> tokens{"<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", lang, lang,
                                        punctuation ? "<|pnc|>" : "<|nopnc|>", "<|noitn|>", "<|notimestamp|>",
                                        "<|nodiarize|>"};
  std::vector<int32_t> ids;
  for (const std::string& t : tokens) ids.push_back(idOf(t));
  return ids;
}

std::string CohereTokenizer::decode(const std::vector<int32_t>& ids, bool skipSpecialTokens) const {
  std::string out, pending;
  // Byte-fallback bytes collect in pending and are emitted together only when they form valid
  // UTF-8; an invalid run is dropped whole.
  auto flush = [&] {
    if (!pending.empty() && validUtf8(pending)) out += pending;
    pending.clear();
  };
  for (int32_t id : ids) {
    // Negative ids, special ids when skipping, and ids absent from the vocabulary are passed over
    // silently.
    if (id < 0) continue;
    if (skipSpecialTokens && specialTokenIds_.count(id)) continue;
    auto it = idToToken_.find(id);
    if (it == idToToken_.end()) continue;
    if (auto byte = byteFallbackValue(it->second)) {
      pending.push_back(char(*byte));
      continue;
    }
    flush();
    std::string piece = it->second;
    // U+2581 marks a word start in the pieces, so a piece of U+2581 followed by "hello" becomes "
    // hello".
    replaceAll(piece, kUnderline, " ");
    out += piece;
  }
  flush();
  // Only spaces and tabs are trimmed from both ends, and output that is all blank becomes an empty
  // string.
  const size_t first = out.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const size_t last = out.find_last_not_of(" \t");
  return out.substr(first, last - first + 1);
}

}  // namespace parlwise
