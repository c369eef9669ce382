#include "refinement/mlx/MlxTokenizerMetadata.h"

#include <gguf.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include "refinement/mlx/MlxCheckpointConverter.h"

namespace parlwise::refinement::mlx {

namespace {

using nlohmann::json;

// llama.cpp's token types.
enum TokenType : int32_t { normal = 1, control = 3, userDefined = 4, unused = 5, byte = 6 };

[[noreturn]] void badTokenizer(const QString& why) {
  throw MlxConversionError(MlxConversionErrorCode::invalidTokenizer,
                           QStringLiteral("The model's tokenizer cannot be used: %1").arg(why));
}

std::optional<json> readJsonFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  try {
    return json::parse(in);
  } catch (const json::exception&) {
    badTokenizer(QStringLiteral("%1 is not valid JSON.").arg(QString::fromStdString(path.filename().string())));
  }
}

bool boolOr(const json& c, const char* key, bool fallback) {
  const auto it = c.find(key);
  return it != c.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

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
  return std::nullopt;
}

// The Split regex of the pre-tokeniser, alone or inside a Sequence.
std::string splitRegex(const json& pre) {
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
  if (!model.value("byte_fallback", false)) return false;
  const json& normalizer = tokenizer.value("normalizer", json());
  const bool marksSpaces = hasStep(normalizer, "Replace", [](const json& s) {
    return s.value("content", "") == "\u2581" && s.contains("pattern") && s["pattern"].value("String", "") == " ";
  });
  return marksSpaces && !hasStep(normalizer, "Prepend") && !hasStep(tokenizer.value("pre_tokenizer", json()), "Metaspace");
}

bool isByteToken(const std::string& t) {
  return t.size() == 6 && t.starts_with("<0x") && t.back() == '>' && std::isxdigit(uint8_t(t[3])) && std::isxdigit(uint8_t(t[4]));
}

std::string chatTemplate(const std::filesystem::path& dir, const json& tc) {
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
      {R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)",
       "llama-bpe"},
      // o200k, as Phi-4-mini's tokenizer splits
      {R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)",
       "gpt-4o"},
  };
  const auto it = known.find(regex);
  return it == known.end() ? "" : it->second;
}

void writeTokenizerMetadata(gguf_context* g, const std::filesystem::path& dir, const json& config, int64_t vocabRows) {
  const auto tokenizer = readJsonFile(dir / "tokenizer.json");
  if (!tokenizer) badTokenizer(QStringLiteral("tokenizer.json is missing."));
  const json tc = readJsonFile(dir / "tokenizer_config.json").value_or(json::object());
  const json& model = tokenizer->value("model", json::object());
  if (model.value("type", "") != "BPE" || !model.contains("vocab") || !model["vocab"].is_object())
    badTokenizer(QStringLiteral("only byte-level BPE tokenizers are supported."));

  std::vector<std::string> tokens(static_cast<size_t>(vocabRows));
  std::vector<int32_t> types(size_t(vocabRows), unused);
  auto place = [&](int64_t id, const std::string& text, int32_t type) {
    if (id < 0 || id >= vocabRows)
      badTokenizer(QStringLiteral("token %1 lies outside the model's %2 embedding rows (a tokenizer of another model?).")
                       .arg(id).arg(vocabRows));
    tokens[size_t(id)] = text;
    types[size_t(id)] = type;
  };
  const bool spaceMarker = isSpaceMarkerBpe(*tokenizer, model);
  const bool byteLevel = hasStep(tokenizer->value("pre_tokenizer", json()), "ByteLevel");
  if (!spaceMarker && !byteLevel) badTokenizer(QStringLiteral("its kind of BPE is not one llama.cpp runs."));
  for (const auto& [text, id] : model["vocab"].items())
    place(id.get<int64_t>(), text, spaceMarker && isByteToken(text) ? byte : normal);
  std::map<std::string, int64_t> added;
  for (const auto& t : tokenizer->value("added_tokens", json::array())) {
    const std::string content = t.value("content", "");
    const bool special = t.value("special", false) ||
                         (content.size() > 4 && content.starts_with("<|") && content.ends_with("|>"));
    place(t.value("id", int64_t(-1)), content, special ? control : userDefined);
    added[content] = t.value("id", int64_t(-1));
  }
  for (int64_t i = 0; i < vocabRows; ++i)
    if (types[size_t(i)] == unused) tokens[size_t(i)] = "[PAD" + std::to_string(i) + "]";

  std::vector<std::string> merges;
  for (const auto& m : model.value("merges", json::array())) {
    if (m.is_string()) merges.push_back(m.get<std::string>());
    else if (m.is_array() && m.size() == 2) merges.push_back(m[0].get<std::string>() + " " + m[1].get<std::string>());
  }

  const char* pre = "gemma4";
  if (!spaceMarker) {
    pre = preTokenizerForRegex(splitRegex(tokenizer->value("pre_tokenizer", json())));
    if (!*pre) badTokenizer(QStringLiteral("its pre-tokenizer is not one llama.cpp knows."));
  }

  auto strings = [](const std::vector<std::string>& v) {
    std::vector<const char*> p;
    p.reserve(v.size());
    for (const auto& s : v) p.push_back(s.c_str());
    return p;
  };
  gguf_set_val_str(g, "tokenizer.ggml.model", spaceMarker ? "gemma4" : "gpt2");
  gguf_set_val_str(g, "tokenizer.ggml.pre", pre);
  auto tokenPtrs = strings(tokens);
  gguf_set_arr_str(g, "tokenizer.ggml.tokens", tokenPtrs.data(), tokenPtrs.size());
  gguf_set_arr_data(g, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
  auto mergePtrs = strings(merges);
  gguf_set_arr_str(g, "tokenizer.ggml.merges", mergePtrs.data(), mergePtrs.size());

  // Special tokens: by content from tokenizer_config, else the config's ids. Either must name a
  // token this tokenizer has, which also catches the tokenizer of another model.
  auto idOf = [&](const std::string& content) -> std::optional<int64_t> {
    if (const auto a = added.find(content); a != added.end()) return a->second;
    if (const auto v = model["vocab"].find(content); v != model["vocab"].end()) return v->get<int64_t>();
    return std::nullopt;
  };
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
    if (const auto content = tokenContent(tc, s.configKey)) {
      id = idOf(*content);
      if (!id) badTokenizer(QStringLiteral("its %1 \"%2\" is not one of its tokens.")
                                .arg(QString::fromLatin1(s.configKey), QString::fromStdString(*content)));
    } else if (const auto it = text.find(s.idKey); it != text.end()) {
      const json& v = it->is_array() && !it->empty() ? (*it)[0] : *it;
      if (v.is_number_integer()) id = v.get<int64_t>();
    }
    if (!id) continue;
    if (*id < 0 || *id >= vocabRows || types[size_t(*id)] == unused)
      badTokenizer(QStringLiteral("the model's %1 %2 is not one of its tokens (a tokenizer of another model?).")
                       .arg(QString::fromLatin1(s.idKey)).arg(*id));
    gguf_set_val_u32(g, s.ggufKey, uint32_t(*id));
  }
  // Without the flag, a post-processor that puts a special token first says the same; with
  // neither, llama.cpp's default for the vocabulary holds.
  if (tc.contains("add_bos_token") && tc["add_bos_token"].is_boolean())
    gguf_set_val_bool(g, "tokenizer.ggml.add_bos_token", tc["add_bos_token"].get<bool>());
  else if (hasStep(tokenizer->value("post_processor", json()), "TemplateProcessing", [](const json& s) {
             return s.contains("single") && s["single"].is_array() && !s["single"].empty() &&
                    s["single"][0].contains("SpecialToken");
           }))
    gguf_set_val_bool(g, "tokenizer.ggml.add_bos_token", true);
  gguf_set_val_bool(g, "tokenizer.ggml.add_eos_token", boolOr(tc, "add_eos_token", false));
  if (const std::string tmpl = chatTemplate(dir, tc); !tmpl.empty())
    gguf_set_val_str(g, "tokenizer.chat_template", tmpl.c_str());
}

}  // namespace parlwise::refinement::mlx
