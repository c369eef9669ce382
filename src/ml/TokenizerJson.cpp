/*
 * Builds a BPE tokenizer from a folder's tokenizer.json and tokenizer_config.json. Only a fixed
 * subset of normalizer, pre-tokenizer, post-processor and decoder steps is accepted; any other
 * throws BpeFileError. encode cuts the text at added tokens and hands each segment to
 * appendSegment, which normalises it, splits it into words and passes them to BpeTokenizer. decode
 * joins token pieces, undoes the decoder replacements and repairs the bytes as UTF-8.
 * renderChatTemplate runs a jinja chat template over a message list.
 */
#include "ml/TokenizerJson.h"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "jinja/runtime.h"
#include "jinja/parser.h"
#include "json.h"

namespace parlwise::ml {
namespace {

using nlohmann::json;

// A file that cannot be opened is unreadable; text that is not JSON is invalidFormat.
json readJson(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw BpeFileError(BpeFileError::Kind::unreadable, "cannot read " + file.string());
  try {
    return json::parse(in);
  } catch (const json::exception& e) {
    throw BpeFileError(BpeFileError::Kind::invalidFormat, file.filename().string() + ": " + e.what());
  }
}

[[noreturn]] void unsupported(const std::string& what) {
  throw BpeFileError(BpeFileError::Kind::invalidFormat, "tokenizer.json: unsupported " + what);
}

// A token given as a string or as an added-token object {"content": ...}.
std::string tokenText(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object() && v.contains("content") && v["content"].is_string()) return v["content"].get<std::string>();
  return {};
}

// The search resumes after the inserted text, so a replacement that contains the pattern never
// loops. An empty pattern does nothing.
void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
}

// Only literal {"String": ...} patterns are accepted; regex patterns are rejected.
std::string stringPattern(const json& step, const char* what) {
  const json& pattern = step.value("pattern", json::object());
  if (!pattern.contains("String")) unsupported(std::string(what) + " pattern (only plain strings)");
  return pattern["String"].get<std::string>();
}

// A Sequence becomes its list of steps, a null node none, and any other node a one-step list. The
// list key is whichever of the three names is present.
std::vector<json> steps(const json& node) {
  if (node.is_null()) return {};
  if (node.value("type", "") == "Sequence") {
    const char* key = node.contains("normalizers") ? "normalizers" : node.contains("pretokenizers") ? "pretokenizers" : "decoders";
    return node.value(key, json::array()).get<std::vector<json>>();
  }
  return {node};
}

// Byte value of a "<0xXX>" piece, or -1.
int byteOfPiece(const std::string& piece) {
  if (piece.size() != 6 || piece.compare(0, 3, "<0x") != 0 || piece[5] != '>') return -1;
  return std::stoi(piece.substr(3, 2), nullptr, 16);
}

}  // namespace

TokenizerJson TokenizerJson::loadFolder(const std::filesystem::path& folder) {
  const json tokenizer = readJson(folder / "tokenizer.json");
  const json config = readJson(folder / "tokenizer_config.json");
  TokenizerJson t;

  const json& model = tokenizer.value("model", json::object());
  // A model without a type is taken as BPE.
  if (model.value("type", "BPE") != "BPE") unsupported("model type " + model.value("type", ""));
  BpeTokenizer::Vocab vocab;
  const json pieces = model.value("vocab", json::object());
  for (auto it = pieces.begin(); it != pieces.end(); ++it) vocab[it.key()] = it->get<int32_t>();
  std::unordered_map<std::string, int32_t> ranks;
  int32_t rank = 0;
  // Merges come either as "a b" strings or as ["a", "b"] pairs, joined with one space. A merge's
  // rank is its position, so earlier merges rank lower.
  for (const json& merge : model.value("merges", json::array())) {
    if (merge.is_string()) ranks.emplace(merge.get<std::string>(), rank++);
    else ranks.emplace(merge.at(0).get<std::string>() + " " + merge.at(1).get<std::string>(), rank++);
  }
  t.bpe_ = BpeTokenizer(std::move(vocab), std::move(ranks));
  t.bpe_.setByteFallback(model.value("byte_fallback", false));

  for (const json& a : tokenizer.value("added_tokens", json::array())) {
    t.added_.push_back({a.at("content").get<std::string>(), a.at("id").get<int32_t>(), a.value("special", false)});
    // Registering added tokens in the BPE model lets tokenId and tokenText find them.
    t.bpe_.setToken(t.added_.back().id, t.added_.back().content);
  }
  // Longest first, so the first match in encode is the longest one. Ties keep file order.
  std::stable_sort(t.added_.begin(), t.added_.end(), [](const AddedToken& a, const AddedToken& b) { return a.content.size() > b.content.size(); });

  for (const json& step : steps(tokenizer.value("normalizer", json()))) {
    const std::string type = step.value("type", "");
    if (type == "Replace") t.normalizer_.push_back({stringPattern(step, "normalizer Replace"), step.value("content", "")});
    else if (type == "Prepend") t.prepend_ = step.value("prepend", "");
    else if (type != "NFC" && type != "NFKC") unsupported("normalizer " + type);  // our inputs are composed already
  }
  for (const json& step : steps(tokenizer.value("pre_tokenizer", json()))) {
    const std::string type = step.value("type", "");
    // This runs after the normalizer loop, so the space replacement is the last normalizer, and
    // appendSegment takes its content as the word boundary. Only the "always" prepend scheme sets
    // a prefix.
    if (type == "Metaspace") {
      t.split_ = Split::metaspace;
      t.normalizer_.push_back({" ", step.value("replacement", "\xE2\x96\x81")});
      if (step.value("prepend_scheme", "never") == "always") t.prepend_ = step.value("replacement", "\xE2\x96\x81");
    } else if (type == "Split") {
      t.split_ = Split::onString;
      t.splitOn_ = stringPattern(step, "pre_tokenizer Split");
    } else {
      unsupported("pre_tokenizer " + type);
    }
  }
  const json& post = tokenizer.value("post_processor", json());
  // Only the "single" template is read. Special tokens before the Sequence item go to prefix_ and
  // those after it go to suffix_. Example: [CLS] $A [SEP] gives prefix [CLS] and suffix [SEP]. Ids
  // absent from the vocabulary are skipped.
  if (!post.is_null() && post.value("type", "") == "TemplateProcessing") {
    bool afterSequence = false;
    for (const json& item : post.value("single", json::array())) {
      if (item.contains("Sequence")) {
        afterSequence = true;
      } else if (item.contains("SpecialToken")) {
        const auto id = t.bpe_.tokenId(item["SpecialToken"].at("id").get<std::string>());
        if (id) (afterSequence ? t.suffix_ : t.prefix_).push_back(*id);
      }
    }
  }
  for (const json& step : steps(tokenizer.value("decoder", json()))) {
    const std::string type = step.value("type", "");
    if (type == "Replace") t.decodeReplace_.push_back({stringPattern(step, "decoder Replace"), step.value("content", "")});
    else if (type == "Strip") t.decodeStripLeading_ = step.value("start", 0) > 0;
    else if (type == "Metaspace") t.decodeReplace_.push_back({step.value("replacement", "\xE2\x96\x81"), " "});
    else if (type != "ByteFallback" && type != "Fuse") unsupported("decoder " + type);
  }

  t.bosToken_ = tokenText(config.value("bos_token", json()));
  t.eosToken_ = tokenText(config.value("eos_token", json()));
  // A string in the config wins. Otherwise, including a non-string value, chat_template.jinja is
  // read if present; with neither, the template stays empty.
  const json& chat = config.value("chat_template", json());
  if (chat.is_string()) {
    t.chatTemplate_ = chat.get<std::string>();
  } else if (std::ifstream in(folder / "chat_template.jinja", std::ios::binary); in) {
    std::ostringstream text;
    text << in.rdbuf();
    t.chatTemplate_ = text.str();
  }
  return t;
}

void TokenizerJson::appendSegment(const std::string& segment, std::vector<int32_t>& ids) const {
  if (segment.empty()) return;
  // Each segment between added tokens gets the prefix of its own.
  std::string text = prepend_ + segment;
  for (const Replace& r : normalizer_) replaceAll(text, r.pattern, r.content);
  auto word = [&](size_t begin, size_t end) {
    if (end > begin) bpe_.appendIds(std::string_view(text).substr(begin, end - begin), ids);
  };
  if (split_ == Split::none || (split_ == Split::onString && splitOn_.empty())) return word(0, text.size());
  // For metaspace the boundary is the replacement string that the space normaliser wrote.
  const std::string boundary = split_ == Split::metaspace ? normalizer_.back().content : splitOn_;
  // Each word begins at a boundary (the boundary stays with the word that follows it).
  size_t start = 0;
  // Searching from boundary.size() keeps a leading boundary inside the first word. Example with
  // "▁a▁b" (each ▁ is 3 bytes): the words are [0,4) "▁a" and [4,8) "▁b".
  for (size_t pos = text.find(boundary, boundary.size()); pos != std::string::npos; pos = text.find(boundary, pos + boundary.size())) {
    word(start, pos);
    start = pos;
  }
  word(start, text.size());
}

std::vector<int32_t> TokenizerJson::encode(const std::string& text, bool addSpecialTokens) const {
  std::vector<int32_t> ids;
  if (addSpecialTokens) ids = prefix_;
  size_t segmentStart = 0;
  // At each byte the added tokens are tried longest first. Text between matches is encoded as
  // ordinary segments, and added tokens are recognised anywhere in the raw text.
  for (size_t pos = 0; pos < text.size();) {
    const AddedToken* match = nullptr;
    for (const AddedToken& a : added_)
      if (!a.content.empty() && text.compare(pos, a.content.size(), a.content) == 0) {
        match = &a;
        break;
      }
    if (!match) {
      ++pos;
      continue;
    }
    appendSegment(text.substr(segmentStart, pos - segmentStart), ids);
    ids.push_back(match->id);
    pos += match->content.size();
    segmentStart = pos;
  }
  appendSegment(text.substr(segmentStart), ids);
  if (addSpecialTokens) ids.insert(ids.end(), suffix_.begin(), suffix_.end());
  return ids;
}

std::string TokenizerJson::decode(const std::vector<int32_t>& ids, bool skipSpecialTokens) const {
  std::string bytes;
  for (int32_t id : ids) {
    // With skipping on, only added tokens marked special are dropped.
    if (skipSpecialTokens && std::any_of(added_.begin(), added_.end(), [&](const AddedToken& a) { return a.special && a.id == id; }))
      continue;
    const std::string* piece = bpe_.tokenText(id);
    // Ids without a piece are silently dropped.
    if (!piece) continue;
    // A "<0xXX>" piece becomes one raw byte. Consecutive byte pieces may together form one
    // multi-byte character, so the result is only repaired once all pieces are joined.
    if (const int byte = bpe_.byteFallback() ? byteOfPiece(*piece) : -1; byte >= 0) {
      bytes += char(byte);
      continue;
    }
    std::string text = *piece;
    for (const Replace& r : decodeReplace_) replaceAll(text, r.pattern, r.content);
    bytes += text;
  }
  // The strip applies once to the joined text, not to each piece.
  if (decodeStripLeading_ && !bytes.empty() && bytes.front() == ' ') bytes.erase(0, 1);
  return repairUtf8(bytes);
}

std::string renderChatTemplate(const std::string& templateText, const std::vector<ChatMessage>& messages, bool addGenerationPrompt,
                               const std::string& bosToken, const std::string& eosToken,
                               const std::map<std::string, bool>& switches) {
  jinja::lexer lexer;
  const auto tokens = lexer.tokenize(templateText);
  const jinja::program program = jinja::parse_from_tokens(tokens);
  json input = {{"bos_token", bosToken}, {"eos_token", eosToken}, {"add_generation_prompt", addGenerationPrompt}};
  // Switches are set after the three fixed keys, so a switch with one of their names replaces it;
  // "messages" is always set afterwards.
  for (const auto& [name, on] : switches) input[name] = on;
  input["messages"] = json::array();
  for (const ChatMessage& m : messages) input["messages"].push_back({{"role", m.role}, {"content", m.content}});
  jinja::context context(tokens.source);
  // The input reaches the jinja context as globals through a text round trip into the common_json
  // type.
  jinja::global_from_json(context, common_json::parse(input.dump()), false);
  jinja::runtime runtime(context);
  const jinja::value result = runtime.execute(program);
  // The output parts are gathered into one string.
  return jinja::runtime::gather_string_parts(result)->as_string().str();
}

}  // namespace parlwise::ml
