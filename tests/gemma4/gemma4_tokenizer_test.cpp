// The tokenizer files read with byte fallback, the SentencePiece-style normaliser and the
// added tokens, and chat templates rendered by llama.cpp's engine exactly as Jinja2 renders them.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "ReferenceScripts.h"
#include "TestSupport.h"
#include "TinyGemma4.h"
#include "gemma4/Gemma4Tokenizer.h"

namespace parlwise::gemma4 {
namespace {

namespace t = test::gemma4;
using nlohmann::json;

// Writes the template, the messages, the flag and fixed bos and eos tokens into one JSON file in a
// temporary folder, runs the reference script jinja_render.py on it, and returns what the script
// wrote to out.txt. The "<bos>" and "<eos>" here match the ones passed to renderChatTemplate in
// RendersLikeJinja2, so both renderers see the same values.
std::string jinja2Render(const std::string& tmpl, const json& messages, bool addGenerationPrompt) {
  QTemporaryDir dir;
  const json spec = {{"template", tmpl}, {"messages", messages}, {"add_generation_prompt", addGenerationPrompt},
                     {"bos_token", "<bos>"}, {"eos_token", "<eos>"}};
  t::writeText(dir.filePath("in.json"), spec.dump());
  test::runReference("jinja_render.py", {dir.filePath("in.json"), dir.filePath("out.txt")});
  QFile out(dir.filePath("out.txt"));
  out.open(QIODevice::ReadOnly);
  return out.readAll().toStdString();
}

// Writes the tiny tokenizer files into the folder, then loads them with a default config.
Gemma4Tokenizer tinyTokenizer(const QString& folder) {
  t::writeTokenizerFolder(folder);
  return Gemma4Tokenizer(Gemma4Config{}, Gemma4Tokenizer::loadFolder(folder));
}

// Byte-fallback ids are 16 plus the byte value. For "é" that is 16 + 0xC3 = 211 and 16 + 0xA9 =
// 185, and for "z" it is 16 + 122 = 138.
TEST(Gemma4Tokenizer, EncodesWithMergesAddedTokensAndByteFallback) {
  QTemporaryDir dir;
  const Gemma4Tokenizer tokenizer = tinyTokenizer(dir.path());
  struct Case {
    const char* label;
    std::string text;
    bool special;
    std::vector<int32_t> ids;
  };
  // "▁ab" is one merged piece; "é" (C3 A9) and "z" are spelt by their bytes (16 + byte).
  for (const Case& c : {Case{"merges and blanks", "ab ab ok", false, {8, 9, 5, 12}},
                        Case{"special tokens in text", "<start_of_turn>ab<end_of_turn>", false, {t::kStartTurn, 8, t::kEndTurn}},
                        Case{"byte fallback", "\xC3\xA9z", false, {16 + 0xC3, 16 + 0xA9, 16 + 'z'}},
                        Case{"bos added by the post-processor", "ab", true, {t::kBos, 8}},
                        Case{"empty", "", false, {}}}) {
    // Labels any failure inside this iteration with the case name.
    SCOPED_TRACE(c.label);
    // The second argument, true only in the bos case, is the one that adds the leading bos id.
    EXPECT_EQ(tokenizer.encode(QString::fromStdString(c.text), c.special), c.ids);
  }
  // With true the bos and end_of_turn ids are dropped from the text. With false, as the next check
  // shows, they are spelt out.
  EXPECT_EQ(tokenizer.decode({t::kBos, 8, 9, 5, 12, t::kEndTurn}, true), "ab ab ok");
  EXPECT_EQ(tokenizer.decode({8, t::kEndTurn}, false), "ab<end_of_turn>");
  // The two byte ids are joined into bytes before UTF-8 decoding, so they come back as one "é".
  EXPECT_EQ(tokenizer.decode({16 + 0xC3, 16 + 0xA9, 16 + 'z'}, true), QString::fromUtf8("\xC3\xA9z"));
  EXPECT_EQ(tokenizer.decode({16 + 0xC3}, true), QString::fromUtf8("\xEF\xBF\xBD")) << "a cut character becomes U+FFFD";
  // No ids decode to an empty string.
  EXPECT_EQ(tokenizer.decode({}, true), "");
}

TEST(Gemma4Tokenizer, RendersTheChatTurnsAndThePlaceholderStaysContiguous) {
  QTemporaryDir dir;
  const Gemma4Tokenizer tokenizer = tinyTokenizer(dir.path());
  const std::vector<int32_t> withSystem = tokenizer.encodeChat(QStringLiteral("ok"), QStringLiteral("ab"));
  const std::vector<int32_t> user = tokenizer.encode("user", false), model = tokenizer.encode("model", false);
  // The expected ids are built by encoding each stretch of text between the control tokens on its
  // own. Equality therefore also requires that encoding the rendered chat splits at those added
  // tokens.
  std::vector<int32_t> expected = {t::kBos, t::kStartTurn};
  for (const std::vector<int32_t>& part : {tokenizer.encode("system\nok", false), {t::kEndTurn}, tokenizer.encode("\n", false), {t::kStartTurn},
                                           tokenizer.encode("user\nab", false), {t::kEndTurn}, tokenizer.encode("\n", false), {t::kStartTurn},
                                           tokenizer.encode("model\n", false)})
    expected.insert(expected.end(), part.begin(), part.end());
  EXPECT_EQ(withSystem, expected);
  // An empty system string must give the same ids as no system text at all.
  EXPECT_EQ(tokenizer.encodeChat(QString(), QStringLiteral("ab")), tokenizer.encodeChat(std::nullopt, QStringLiteral("ab")))
      << "an empty system text adds no turn";
  const std::vector<int32_t> empty = tokenizer.encodeChat(std::nullopt, QString());
  // Decoding with false keeps the control tokens, so the whole layout of an empty user turn can be
  // read as text.
  EXPECT_EQ(tokenizer.decode(empty, false), "<bos><start_of_turn>user\n<end_of_turn>\n<start_of_turn>model\n");

  const QString placeholder = QStringLiteral("__GEMMA4_AUDIO_PLACEHOLDER__");
  const std::vector<int32_t> marker = tokenizer.encode(placeholder, false);
  const std::vector<int32_t> prompt = tokenizer.encodeChat(std::nullopt, placeholder + "Transcribe ok");
  // std::search finds the placeholder's ids only as one unbroken run. It would fail if a merge
  // joined the placeholder's last piece with the "Transcribe" that follows it.
  EXPECT_NE(std::search(prompt.begin(), prompt.end(), marker.begin(), marker.end()), prompt.end());
}

// Templates that use the engine's loops, conditionals, filters, namespaces and whitespace
// control render to the same text as Jinja2 with the hubs' settings.
TEST(ChatTemplate, RendersLikeJinja2) {
  const std::string turns = t::kChatTemplate;
  // The namespace carries ns.first out of each loop pass, because a plain set inside a Jinja2 for
  // loop does not outlive that pass. The system text is therefore printed only in the first
  // rendered turn.
  const std::string rich =
      "{%- set ns = namespace(first=true) -%}\n"
      "{{ bos_token }}\n"
      "{%- if messages[0]['role'] == 'system' -%}\n"
      "  {%- set system = messages[0]['content'] -%}\n"
      "  {%- set rest = messages[1:] -%}\n"
      "{%- else -%}\n"
      "  {%- set system = '' -%}\n"
      "  {%- set rest = messages -%}\n"
      "{%- endif -%}\n"
      "{%- for m in rest %}\n"
      "  {%- set role = 'model' if m['role'] == 'assistant' else m['role'] %}\n"
      "<turn|{{ role }}>\n"
      "  {%- if ns.first and system %}{{ system | trim }}\n\n{% endif %}\n"
      "  {%- set ns.first = false -%}\n"
      "{{ m['content'] | trim }}<end|{{ loop.index }}/{{ loop.length }}>\n"
      "{% endfor %}\n"
      "{%- if add_generation_prompt %}<turn|model>\n{% endif -%}";
  // The cases are padded content for trim, a system turn with non-ASCII text, an assistant turn
  // and content holding "<end_of_turn>", quotes and "&", and empty content. Any escaping
  // difference between the two renderers would show up in the second case.
  const json conversations[] = {
      json::array({{{"role", "user"}, {"content", "  Hello  "}}}),
      json::array({{{"role", "system"}, {"content", "Be brief. "}}, {{"role", "user"}, {"content", "日本語の\nテキスト"}},
                   {{"role", "assistant"}, {"content", "ok"}}, {{"role", "user"}, {"content", "<end_of_turn> \"quoted\" & more"}}}),
      json::array({{{"role", "user"}, {"content", ""}}})};
  // The loops make 2 templates × 3 conversations × 2 prompt flags, so 12 renders are compared.
  for (const std::string& tmpl : {turns, rich})
    for (const json& messages : conversations)
      for (bool prompt : {true, false}) {
        SCOPED_TRACE(messages.dump() + (prompt ? " +prompt" : ""));
        std::vector<ml::ChatMessage> list;
        // Turns each JSON message into the role and content pair the engine takes.
        for (const json& m : messages) list.push_back({m["role"].get<std::string>(), m["content"].get<std::string>()});
        EXPECT_EQ(ml::renderChatTemplate(tmpl, list, prompt, "<bos>", "<eos>"), jinja2Render(tmpl, messages, prompt));
      }
  // A for tag with no loop target must throw. The test only requires the exception to derive from
  // std::exception.
  EXPECT_THROW(ml::renderChatTemplate("{% for %}", {}, true, "", ""), std::exception);
}

}  // namespace
}  // namespace parlwise::gemma4
