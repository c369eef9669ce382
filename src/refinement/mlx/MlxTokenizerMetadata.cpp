/*
 * Turns a checkpoint folder's tokenizer files into llama.cpp's GGUF vocabulary keys.
 * writeTokenizerMetadata picks one of three readers: a SentencePiece model file, a
 * SentencePiece-style tokenizer.json, or a byte-level or space-marker BPE tokenizer.json. Each
 * reader fills a Vocabulary sized to the embedding rows. tokenizer.json's added tokens are then
 * laid over it, and rows left empty are named as pads. The result is written as GGUF arrays,
 * followed by special-token ids, BOS/EOS flags and the chat template. Every tokenizer that cannot
 * be mapped ends in badTokenizer, so callers see a single error code.
 */
#include "refinement/mlx/MlxTokenizerMetadata.h"

#include <gguf.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include "foundation/ProtobufWire.h"
#include "refinement/mlx/MlxCheckpointConverter.h"

namespace parlwise::refinement::mlx {

namespace {

using nlohmann::json;

// llama.cpp's token types.
enum TokenType : int32_t { normal = 1, unknownToken = 2, control = 3, userDefined = 4, unused = 5, byte = 6 };

// Marked noreturn so helpers such as readJsonFile can end in it without a return value; every
// tokenizer failure here shares its code and message prefix.
[[noreturn]] void badTokenizer(const QString& why) {
  throw MlxConversionError(MlxConversionErrorCode::invalidTokenizer,
                           QStringLiteral("The model's tokenizer cannot be used: %1").arg(why));
}

// A missing or unopenable file yields nullopt so callers can treat it as absent, but a present
// file that fails to parse throws rather than being ignored.
std::optional<json> readJsonFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  try {
    return json::parse(in);
  } catch (const json::exception&) {
    badTokenizer(QStringLiteral("%1 is not valid JSON.").arg(QString::fromStdString(path.filename().string())));
  }
}

// A key that is present but not a boolean, such as the string "true", counts as absent and returns
// the fallback.
bool boolOr(const json& c, const char* key, bool fallback) {
  const auto it = c.find(key);
  return it != c.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// An unopenable file gives an empty string, not an error.
std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A tokenizer_config entry such as "eos_token": a string, or {"content": ...}.
std::optional<std::string> tokenContent(const json& tc, const char* key) {
  const auto it = tc.find(key);
  if (it == tc.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_object() && it->contains("content") && (*it)["content"].is_string()) return (*it)["content"].get<std::string>();
  // A null or other-shaped entry returns nullopt, so the caller falls back to the config's numeric
  // id.
  return std::nullopt;
}

// The Split regex of the pre-tokeniser, alone or inside a Sequence.
std::string splitRegex(const json& pre) {
  // Returns the first Split regex found depth-first; with none, the empty result is treated as
  // unknown by preTokenizerForRegex and refused by readBpeJson.
  if (!pre.is_object()) return {};
  if (pre.value("type", "") == "Split" && pre.contains("pattern") && pre["pattern"].contains("Regex"))
    return pre["pattern"]["Regex"].get<std::string>();
  if (pre.value("type", "") == "Sequence")
    for (const auto& p : pre.value("pretokenizers", json::array()))
      if (auto r = splitRegex(p); !r.empty()) return r;
  return {};
}

// Whether a pre-tokeniser or normaliser (alone or inside a Sequence) has a step of `type`
// matching `accept`.
bool hasStep(const json& step, const char* type, const std::function<bool(const json&)>& accept = {}) {
  // Non-objects, including the null json() callers pass for a missing key, match nothing; the
  // search recurses through pretokenizers, normalizers and processors lists, so a step nested in
  // any Sequence counts.
  if (!step.is_object()) return false;
  if (step.value("type", "") == type && (!accept || accept(step))) return true;
  for (const char* list : {"pretokenizers", "normalizers", "processors"})
    for (const auto& s : step.value(list, json::array()))
      if (hasStep(s, type, accept)) return true;
  return false;
}

// Spaces written as U+2581 before merging, unknown characters falling back to byte tokens, and
// no space put before the text: the form llama.cpp's "gemma4" vocabulary runs.
bool isSpaceMarkerBpe(const json& tokenizer, const json& model) {
  // All must hold: byte fallback on, a Replace normaliser turning " " into U+2581, and no Prepend
  // normaliser or Metaspace pre-tokeniser; isSentencePieceBpe needs one of those last two, so the
  // two tests never both pass.
  if (!model.value("byte_fallback", false)) return false;
  const json& normalizer = tokenizer.value("normalizer", json());
  const bool marksSpaces = hasStep(normalizer, "Replace", [](const json& s) {
    return s.value("content", "") == "\u2581" && s.contains("pattern") && s["pattern"].value("String", "") == " ";
  });
  return marksSpaces && !hasStep(normalizer, "Prepend") && !hasStep(tokenizer.value("pre_tokenizer", json()), "Metaspace");
}

bool isByteToken(const std::string& t) {
  // Matches exactly "<0xHH>", e.g. "<0x0A>"; the uint8_t cast keeps negative char values away from
  // std::isxdigit.
  return t.size() == 6 && t.starts_with("<0x") && t.back() == '>' && std::isxdigit(uint8_t(t[3])) && std::isxdigit(uint8_t(t[4]));
}

std::string chatTemplate(const std::filesystem::path& dir, const json& tc) {
  // A chat_template.jinja beside the checkpoint wins over any template in tokenizer_config.json;
  // with neither, the empty result means no template key is written.
  if (const auto file = dir / "chat_template.jinja"; std::filesystem::exists(file)) return readText(file);
  const auto it = tc.find("chat_template");
  if (it == tc.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_array())  // named templates: the default one
    for (const auto& t : *it)
      if (t.value("name", "") == "default" && t.contains("template")) return t["template"].get<std::string>();
  return {};
}

}  // namespace

const char* preTokenizerForRegex(const std::string& regex) {
  static const std::map<std::string, const char*> known = {
      {R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)",
       "qwen2"},
      // Qwen3.5: marks join the letters they follow
      {R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?[\p{L}\p{M}]+|\p{N}| ?[^\s\p{L}\p{M}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)",
       "qwen35"},
      {R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)",
       "llama-bpe"},
      // o200k, as Phi-4-mini's tokenizer splits
      {R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)",
       "gpt-4o"},
  };
  // Lookup is by exact text, so a regex differing by one character from an entry (the qwen2 and
  // llama-bpe entries differ only in \p{N} versus \p{N}{1,3}) returns empty.
  const auto it = known.find(regex);
  return it == known.end() ? "" : it->second;
}

namespace {

// The GGUF vocabulary being built: one token text and type per embedding row.
struct Vocabulary {
  // Every row starts unused with empty text; rows never placed become "[PAD<id>]" in
  // writeTokenizerMetadata.
  explicit Vocabulary(int64_t rows) : rows(rows), tokens(size_t(rows)), types(size_t(rows), unused) {}
  void place(int64_t id, const std::string& text, int32_t type, float score = 0) {
    // Every reader goes through this check, so ids beyond the embedding rows are refused before
    // anything is written.
    if (id < 0 || id >= rows)
      badTokenizer(QStringLiteral("token %1 lies outside the model's %2 embedding rows (a tokenizer of another model?).")
                       .arg(id).arg(rows));
    tokens[size_t(id)] = text;
    types[size_t(id)] = type;
    // scores stays empty unless the SentencePiece path sized it, so BPE vocabularies drop the
    // score argument.
    if (!scores.empty()) scores[size_t(id)] = score;
    // The text-to-id map keeps the last id placed for a text, so an added token overrides a base
    // token of the same content; special-token lookups read this map.
    ids[text] = id;
  }
  // tokenizer.json's added tokens, over whatever the base vocabulary put at their ids.
  void placeAdded(const json& tokenizer) {
    for (const auto& t : tokenizer.value("added_tokens", json::array())) {
      const std::string content = t.value("content", "");
      // Content shaped like "<|im_end|>" counts as special without the flag and becomes a control
      // token; the length test keeps the four-character "<||>" out.
      const bool special = t.value("special", false) ||
                           (content.size() > 4 && content.starts_with("<|") && content.ends_with("|>"));
      // An entry without an id gets -1, which place rejects as outside the rows.
      const int64_t id = t.value("id", int64_t(-1));
      // Keeps the unknown type when the base vocabulary already marked that id so, e.g. an added
      // "<unk>" over the base unknown token.
      const bool unknown = id >= 0 && id < rows && types[size_t(id)] == unknownToken;
      place(id, content, unknown ? unknownToken : special ? control : userDefined);
    }
  }
  int64_t rows;
  std::vector<std::string> tokens;
  std::vector<int32_t> types;
  std::vector<float> scores;  // SentencePiece only
  std::map<std::string, int64_t> ids;
  std::vector<std::string> merges;  // BPE only
  // The tokenizer.ggml.model and .pre values; pre stays null when no pre-tokeniser name applies,
  // and then no key is written.
  const char* model = "gpt2";
  const char* pre = nullptr;
  // Set only by the SentencePiece readers; when unset, no add_space_prefix key is written.
  std::optional<bool> addSpacePrefix;
};

std::optional<std::vector<uint8_t>> readBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // An absent file is nullopt, which makes tokenizer.model optional.
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One merge of tokenizer.json: "left right" or ["left", "right"].
std::optional<std::pair<std::string, std::string>> mergePair(const json& m) {
  // A string is split at its first space, so "a b c" gives ("a", "b c"); a string without a space,
  // like any other shape, returns nullopt and callers skip it.
  if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string())
    return std::pair{m[0].get<std::string>(), m[1].get<std::string>()};
  if (!m.is_string()) return std::nullopt;
  const std::string s = m.get<std::string>();
  const size_t space = s.find(' ');
  if (space == std::string::npos) return std::nullopt;
  return std::pair{s.substr(0, space), s.substr(space + 1)};
}

// tokenizer.json in the Llama 2 form: BPE over "▁"-marked text with byte fallback, the marker
// put before the text by a Metaspace pre-tokeniser or a Prepend normaliser.
bool isSentencePieceBpe(const json& tokenizer, const json& model) {
  if (!model.value("byte_fallback", false)) return false;
  return hasStep(tokenizer.value("pre_tokenizer", json()), "Metaspace") ||
         hasStep(tokenizer.value("normalizer", json()), "Prepend",
                 [](const json& s) { return s.value("prepend", "") == "\u2581"; });
}

bool prependsSpace(const json& tokenizer) {
  bool metaspacePrepends = false;
  // The first Metaspace decides: its prepend_scheme, where "first" and "always" both count, or
  // else add_prefix_space (default true) read as "always" or "never"; only without a Metaspace
  // does any Prepend normaliser count.
  const bool metaspace = hasStep(tokenizer.value("pre_tokenizer", json()), "Metaspace", [&](const json& s) {
    metaspacePrepends = s.value("prepend_scheme", std::string(s.value("add_prefix_space", true) ? "always" : "never")) != "never";
    return true;
  });
  return metaspace ? metaspacePrepends : hasStep(tokenizer.value("normalizer", json()), "Prepend");
}

// A SentencePiece model file: its pieces with their scores and types; only BPE models, whose
// merge-by-score llama.cpp's "llama" vocabulary runs.
void readSentencePieceModel(const std::vector<uint8_t>& bytes, Vocabulary& v) {
  // Pieces get ids in file order from 0; id doubles as the piece count, so 0 after parsing means
  // an empty model.
  int64_t id = 0;
  int64_t modelType = 1;  // the format's default: Unigram
  bool addDummyPrefix = true;
  try {
    // Walks protobuf wire format by hand: each key is field << 3 | wire type, only
    // length-delimited top-level fields (type 2) are opened, others are skipped, and a wire type
    // skip cannot handle ends the walk.
    WireReader r(bytes.data(), bytes.size());
    while (!r.atEnd()) {
      const uint64_t key = r.varint();
      const uint64_t field = key >> 3;
      if ((key & 7) != 2) {
        if (!r.skip(key & 7)) break;
        continue;
      }
      auto [data, size] = r.block();
      WireReader inner(data, size);
      if (field == 1) {  // SentencePiece {piece = 1, score = 2, type = 3}
        std::string piece;
        float score = 0;
        int32_t type = normal;
        while (!inner.atEnd()) {
          const uint64_t k = inner.varint();
          // Inner keys combine field and wire type: piece is field 1 length-delimited, score field
          // 2 fixed32, type field 3 varint; the type is stored unchanged as the token type and
          // stays normal when absent.
          if (k == (1 << 3 | 2)) {
            auto [p, n] = inner.block();
            piece.assign(reinterpret_cast<const char*>(p), n);
          } else if (k == (2 << 3 | 5)) {
            score = inner.fixed32Float();
          } else if (k == (3 << 3 | 0)) {
            type = int32_t(inner.varint());
          } else if (!inner.skip(k & 7)) {
            break;
          }
        }
        v.place(id++, piece, type, score);
      } else if (field == 2 || field == 3) {  // TrainerSpec.model_type = 3, NormalizerSpec.add_dummy_prefix = 3
        while (!inner.atEnd()) {
          const uint64_t k = inner.varint();
          if (k == (3 << 3 | 0)) {
            const uint64_t value = inner.varint();
            if (field == 2) modelType = int64_t(value);
            else addDummyPrefix = value != 0;
          } else if (!inner.skip(k & 7)) {
            break;
          }
        }
      }
    }
  } catch (const WireFormatError& e) {
    badTokenizer(QStringLiteral("tokenizer.model is malformed (%1).").arg(QString::fromLatin1(e.what())));
  }
  if (id == 0) badTokenizer(QStringLiteral("tokenizer.model holds no pieces."));
  // A trainer spec without model_type keeps the Unigram default, so such a model is refused even
  // with pieces present.
  if (modelType != 2) badTokenizer(QStringLiteral("only SentencePiece models of the BPE kind are supported."));
  v.addSpacePrefix = addDummyPrefix;
}

// The same vocabulary from tokenizer.json: the merge ranks stand for the scores, so llama.cpp's
// highest-score-first merging follows the lowest-rank-first order of the merges.
void readSentencePieceJson(const json& tokenizer, const json& model, Vocabulary& v) {
  std::map<std::string, float> scores;
  // Example: merges ["▁ t", "h e"] score "▁t" -1 and "he" -2, and each entry that no merge
  // produces gets -(2+1) = -3 below; emplace keeps the first rank when two merges join to the same
  // text.
  float rank = 0;
  for (const auto& m : model.value("merges", json::array()))
    if (const auto pair = mergePair(m)) scores.emplace(pair->first + pair->second, -(++rank));
  const std::string unk = model.value("unk_token", std::string());
  for (const auto& [text, id] : model["vocab"].items()) {
    const auto score = scores.find(text);
    // "<0xHH>" entries and the unk_token text get their own types; all else is normal.
    const int32_t type = isByteToken(text) ? byte : text == unk ? unknownToken : normal;
    v.place(id.get<int64_t>(), text, type, score == scores.end() ? -(rank + 1) : score->second);
  }
  v.addSpacePrefix = prependsSpace(tokenizer);
}

// Byte-level BPE (or Gemma 4's space-marker BPE) with its merge list.
void readBpeJson(const json& tokenizer, const json& model, Vocabulary& v) {
  // Space-marker BPE is checked first, and at least one of the two forms must hold.
  const bool spaceMarker = isSpaceMarkerBpe(tokenizer, model);
  const bool byteLevel = hasStep(tokenizer.value("pre_tokenizer", json()), "ByteLevel");
  if (!spaceMarker && !byteLevel) badTokenizer(QStringLiteral("its kind of BPE is not one llama.cpp runs."));
  for (const auto& [text, id] : model["vocab"].items())
    v.place(id.get<int64_t>(), text, spaceMarker && isByteToken(text) ? byte : normal);
  for (const auto& m : model.value("merges", json::array()))
    if (const auto pair = mergePair(m)) v.merges.push_back(pair->first + " " + pair->second);
  if (spaceMarker) {
    v.model = v.pre = "gemma4";
  } else {
    v.pre = preTokenizerForRegex(splitRegex(tokenizer.value("pre_tokenizer", json())));
    // preTokenizerForRegex returns an empty string when unknown, caught by testing its first
    // character.
    if (!*v.pre) badTokenizer(QStringLiteral("its pre-tokenizer is not one llama.cpp knows."));
  }
}

// The pointers borrow from v's strings, so v must outlive them and stay unchanged until the gguf
// call that reads them.
std::vector<const char*> cStrings(const std::vector<std::string>& v) {
  std::vector<const char*> p;
  p.reserve(v.size());
  for (const auto& s : v) p.push_back(s.c_str());
  return p;
}

}  // namespace

void writeTokenizerMetadata(gguf_context* g, const std::filesystem::path& dir, const json& config, int64_t vocabRows) {
  // tokenizer.json decides the kind when present; a lone tokenizer.model is taken as SentencePiece
  // BPE, and with neither file the error names tokenizer.json.
  const auto tokenizer = readJsonFile(dir / "tokenizer.json");
  const auto spModel = readBytes(dir / "tokenizer.model");
  if (!tokenizer && !spModel) badTokenizer(QStringLiteral("tokenizer.json is missing."));
  const json tc = readJsonFile(dir / "tokenizer_config.json").value_or(json::object());
  const json model = tokenizer ? tokenizer->value("model", json::object()) : json::object();
  const bool hasVocab = model.contains("vocab") && model["vocab"].is_object();
  // The SentencePiece test runs first, so a tokenizer.json with byte fallback and a Metaspace or
  // U+2581 Prepend never reaches readBpeJson.
  const bool sentencePiece = !tokenizer || (model.value("type", "") == "BPE" && hasVocab && isSentencePieceBpe(*tokenizer, model));
  if (!sentencePiece && (model.value("type", "") != "BPE" || !hasVocab))
    badTokenizer(QStringLiteral("only BPE tokenizers are supported."));

  Vocabulary v(vocabRows);
  if (sentencePiece) {
    v.model = "llama";
    // Sizing scores here is what makes place record scores and the scores array get written.
    v.scores.assign(size_t(vocabRows), 0.0f);
    // The model file carries the true scores; tokenizer.json only their order.
    if (spModel) readSentencePieceModel(*spModel, v);
    else readSentencePieceJson(*tokenizer, model, v);
  } else {
    readBpeJson(*tokenizer, model, v);
  }
  // Added tokens go last so they override base entries at the same ids and in the text map.
  if (tokenizer) v.placeAdded(*tokenizer);
  // Example: row 7 left unplaced becomes "[PAD7]", keeping the token array as long as the
  // embedding; an unused SentencePiece piece with its own text keeps it.
  for (int64_t i = 0; i < vocabRows; ++i)
    if (v.types[size_t(i)] == unused && v.tokens[size_t(i)].empty()) v.tokens[size_t(i)] = "[PAD" + std::to_string(i) + "]";

  gguf_set_val_str(g, "tokenizer.ggml.model", v.model);
  if (v.pre) gguf_set_val_str(g, "tokenizer.ggml.pre", v.pre);
  auto tokenPtrs = cStrings(v.tokens);
  gguf_set_arr_str(g, "tokenizer.ggml.tokens", tokenPtrs.data(), tokenPtrs.size());
  gguf_set_arr_data(g, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, v.types.data(), v.types.size());
  if (!v.scores.empty()) gguf_set_arr_data(g, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, v.scores.data(), v.scores.size());
  // SentencePiece vocabularies merge by score, so only BPE writes a merge list.
  if (!sentencePiece) {
    auto mergePtrs = cStrings(v.merges);
    gguf_set_arr_str(g, "tokenizer.ggml.merges", mergePtrs.data(), mergePtrs.size());
  }
  if (v.addSpacePrefix) gguf_set_val_bool(g, "tokenizer.ggml.add_space_prefix", *v.addSpacePrefix);

  // Special tokens: by content from tokenizer_config, else the config's ids. Either must name a
  // token this tokenizer has, which also catches the tokenizer of another model.
  auto idOf = [&](const std::string& content) -> std::optional<int64_t> {
    if (const auto it = v.ids.find(content); it != v.ids.end()) return it->second;
    return std::nullopt;
  };
  // When config has text_config, ids are read from it rather than the top level.
  const json& text = config.contains("text_config") ? config["text_config"] : config;
  const struct {
    const char* configKey;
    const char* idKey;
    const char* ggufKey;
  } specials[] = {{"bos_token", "bos_token_id", "tokenizer.ggml.bos_token_id"},
                  {"eos_token", "eos_token_id", "tokenizer.ggml.eos_token_id"},
                  {"unk_token", "unk_token_id", "tokenizer.ggml.unknown_token_id"},
                  {"pad_token", "pad_token_id", "tokenizer.ggml.padding_token_id"}};
  for (const auto& s : specials) {
    std::optional<int64_t> id;
    // Content from tokenizer_config.json takes precedence; content missing from the vocabulary is
    // an error, not a fallback to the numeric id.
    if (const auto content = tokenContent(tc, s.configKey)) {
      id = idOf(*content);
      if (!id) badTokenizer(QStringLiteral("its %1 \"%2\" is not one of its tokens.")
                                .arg(QString::fromLatin1(s.configKey), QString::fromStdString(*content)));
    } else if (const auto it = text.find(s.idKey); it != text.end()) {
      // An id list uses its first entry, e.g. eos_token_id [1, 106] gives 1; a non-integer leaves
      // the token unset and nothing is written.
      const json& val = it->is_array() && !it->empty() ? (*it)[0] : *it;
      if (val.is_number_integer()) id = val.get<int64_t>();
    }
    if (!id) continue;
    // A numeric id must point at a placed row; an unused row means the ids belong to another
    // vocabulary.
    if (*id < 0 || *id >= vocabRows || v.types[size_t(*id)] == unused)
      badTokenizer(QStringLiteral("the model's %1 %2 is not one of its tokens (a tokenizer of another model?).")
                       .arg(QString::fromLatin1(s.idKey)).arg(*id));
    gguf_set_val_u32(g, s.ggufKey, uint32_t(*id));
  }
  // Without the flag, a post-processor that puts a special token first says the same; with
  // neither, llama.cpp's default for the vocabulary holds.
  if (tc.contains("add_bos_token") && tc["add_bos_token"].is_boolean())
    gguf_set_val_bool(g, "tokenizer.ggml.add_bos_token", tc["add_bos_token"].get<bool>());
  else if (tokenizer && hasStep(tokenizer->value("post_processor", json()), "TemplateProcessing", [](const json& s) {
             return s.contains("single") && s["single"].is_array() && !s["single"].empty() &&
                    s["single"][0].contains("SpecialToken");
           }))
    gguf_set_val_bool(g, "tokenizer.ggml.add_bos_token", true);
  // Always written: false unless tokenizer_config.json holds a boolean true.
  gguf_set_val_bool(g, "tokenizer.ggml.add_eos_token", boolOr(tc, "add_eos_token", false));
  if (const std::string tmpl = chatTemplate(dir, tc); !tmpl.empty())
    gguf_set_val_str(g, "tokenizer.chat_template", tmpl.c_str());
}

}  // namespace parlwise::refinement::mlx
