// The prompts as the models receive them, byte for byte, and the template file's rules.
#include "foundation/Paths.h"
#include "refinement/RefinementPrompts.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace parlwise {
namespace {

QString golden(const char* name) {
  QFile file(qEnvironmentVariable("PARLWISE_SOURCE_DIR") + "/tests/refinement/golden/" + name);
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
  return QString::fromUtf8(file.readAll());
}

// Creates the application support directory, then truncates and rewrites the user prompt file, so
// each call fully replaces the bytes of the previous case. A failed ASSERT here returns only from
// this helper, and the calling test keeps running.
void writeUserTemplate(const QByteArray& bytes) {
  ASSERT_TRUE(paths::ensureDirectory(paths::applicationSupport()));
  QFile file(userPromptFileURL());
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(bytes);
}

// A user copy with a comment, an indented filler line that is not a line start match and
// the filler line that the full prompt takes out.
const QByteArray kUserTemplate =
    "# my notes\n"
    "House rules:\n"
    "- Keep names.\n"
    "- Remove filler words and hesitations (um, uh)\n"
    "\n"
    "- Write numbers as digits.\n";

// Starts from default-constructed options and lets the lambda set fields, so each case lists only
// the fields that differ from the defaults.
LLMRefinementOptions options(std::function<void(LLMRefinementOptions&)> edit) {
  LLMRefinementOptions o;
  edit(o);
  return o;
}

// Each test gets its own TemporaryHome, so the user prompt file resolves under a scratch data
// directory. The install test checks that path, and no test sees a template written by another.
class PromptsTest : public ::testing::Test {
 protected:
  test::TemporaryHome home;
};

// Each case passes hints, options and language to buildShortSystemPrompt and compares the result
// byte for byte with a golden file. The golden name is streamed on failure, so the failing case is
// identified.
TEST_F(PromptsTest, ShortPromptsMatchTheirTextsExactly) {
  struct Case {
    const char* golden;
    QStringList hints;
    QString language;
    LLMRefinementOptions options;
  };
  const Case cases[] = {
      {"short_en_plain.txt", {}, "en", {}},
      {"short_ja_plain.txt", {}, "ja", {}},
      {"short_ja_hints_fillers_chat.txt", {"Parlwise", "東京"}, "ja",
       options([](auto& o) { o.removeFillers = true; o.appContext = AppStyleContext::casualShort; })},
      // Only the exact code "ja" is Japanese.
      {"short_jaJP_hints_fillers_code.txt", {"Parlwise"}, "ja-JP",
       options([](auto& o) { o.removeFillers = true; o.appContext = AppStyleContext::conciseCodeChat; })},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(buildShortSystemPrompt(c.hints, c.options, c.language), golden(c.golden)) << c.golden;
  }
}

// One empty hint adds nothing, and a neutral app context matches the default options. Two empty
// hints, however, join to ", " and the dictionary sentence appears with that text. The exact
// suffix pins both the separator and the blank line before the dictionary.
TEST_F(PromptsTest, ShortPromptDictionaryAndNeutralContext) {
  const QString plain = buildShortSystemPrompt({}, {}, "en");
  const auto neutral = options([](auto& o) { o.appContext = AppStyleContext::neutral; });
  EXPECT_EQ(buildShortSystemPrompt({""}, neutral, "en"), plain);
  EXPECT_EQ(buildShortSystemPrompt({"", ""}, {}, "en"),
            plain + "\n\nDictionary: , \nReplace only when the full pronunciation matches. No partial matches.");
}

// Every case rewrites the user file before building the prompt. The userTemplate flag picks
// kUserTemplate or a file holding only comments, which the loader treats as no template.
TEST_F(PromptsTest, FullPromptsMatchTheirTextsExactly) {
  writeUserTemplate(kUserTemplate);
  struct Case {
    const char* golden;
    QStringList hints;
    QString language;
    LLMRefinementOptions options;
    bool userTemplate;
  };
  const Case cases[] = {
      {"full_en_keigo_custom.txt", {"Parlwise", "Kubernetes"}, "en", options([](auto& o) {
         o.convertToKeigo = true;
         o.removeFillers = true;
         o.customPrompt = "Use British spelling.";
         o.appContext = AppStyleContext::formalEmail;
       }), true},
      {"full_ja_translate_style.txt", {"東京"}, "ja", options([](auto& o) {
         o.translateToLanguage = "en";
         o.styleContext = "STYLE\nshort sentences";
         o.appContext = AppStyleContext::casualShort;
         o.customPrompt = "";
       }), false},
      {"full_de_compress.txt", {}, "de", options([](auto& o) {
         o.compressText = true;
         o.styleContext = "";
         o.appContext = AppStyleContext::conciseCodeChat;
       }), true},
      {"full_ja_keigo_compress.txt", {}, "ja", options([](auto& o) {
         o.convertToKeigo = true;
         o.compressText = true;
         o.removeFillers = true;
       }), true},
  };
  for (const Case& c : cases) {
    // Only comments: no template, so the fallback sentence stands in.
    writeUserTemplate(c.userTemplate ? kUserTemplate : QByteArray("# nothing here\n\n   # indented\n"));
    // Since a case needs the file it wrote, the write and the build stay in this order inside the
    // loop.
    EXPECT_EQ(buildFullSystemPrompt(c.hints, c.options, c.language), golden(c.golden)) << c.golden;
  }
}

// A non-empty style context suppresses the compression rules even with compressText set, and the
// style text becomes the very last block after the English output rule.
TEST_F(PromptsTest, StyleContextDropsCompressionAndEmptyTranslationTargetStillTranslates) {
  const QString styled = buildFullSystemPrompt({}, options([](auto& o) {
    o.compressText = true;
    o.styleContext = "Writes tersely.";
  }), "en");
  EXPECT_FALSE(styled.contains("COMPRESS"));
  EXPECT_FALSE(styled.contains("KATAKANA"));
  EXPECT_TRUE(styled.endsWith("- Output in English. Do NOT translate to any other language.\n\nWrites tersely."));

  // An empty translation target still counts as a translation request: it is not plain cleanup,
  // and the translate rule is emitted with an empty language name.
  const auto emptyTarget = options([](auto& o) { o.translateToLanguage = ""; });
  EXPECT_FALSE(emptyTarget.isPlainCleanup());
  EXPECT_TRUE(buildFullSystemPrompt({}, emptyTarget, "en")
                  .endsWith("Additional rules:\n- Translate into natural . Output only the translated text."));
}

// Rules of loadRefinementPromptTemplate: a file with nothing but comments and blank lines, an
// empty file, or bytes that are not valid UTF-8 all give nullopt. A line is dropped when its first
// non-blank character is '#', while a '#' later in a line stays. CR and LF each end a line, so
// CRLF leaves an empty line between lines. U+2028 and U+0085 also split lines. Only the whole text
// is trimmed, so inner indentation and trailing spaces survive.
TEST_F(PromptsTest, TemplateLoadingRules) {
  struct Case {
    const char* name;
    QByteArray file;
    std::optional<QString> expected;
  };
  const Case cases[] = {
      {"comments and blanks only", "# a\n\n  \t# b\n\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"indented comment dropped, inner # kept", "  # note\nkeep # this\n\t#tab\nlast", "keep # this\nlast"},
      {"CR LF gives an empty line after each line", "one\r\ntwo\r\nthree", "one\n\ntwo\n\nthree"},
      {"other line separators", QString("a\u2028b\u0085c").toUtf8(), "a\nb\nc"},
      {"trimmed as a whole, inner lines unchanged", "\n\n  first  \n\n  second\n\n", "first  \n\n  second"},
      {"not UTF-8", "ok\n\xff\xfe broken", std::nullopt},
  };
  for (const Case& c : cases) {
    writeUserTemplate(c.file);
    EXPECT_EQ(loadRefinementPromptTemplate(), c.expected) << c.name;
  }
}

// The filler rule line is matched by its prefix at the start of a line, so trailing words or a
// period still match. Every matching line that has a line after it is removed, which is why two in
// a row leave only "b". A matching last line is kept, and so is an occurrence in the middle of a
// line.
TEST_F(PromptsTest, FullPromptRemovesTheTemplatesFillerLineUnlessLast) {
  struct Case {
    QByteArray file;
    QString expectedTemplate;
  };
  const Case cases[] = {
      {"a\n- Remove filler words and hesitations like um\nb", "a\nb"},
      {"- Remove filler words and hesitations\n- Remove filler words and hesitations.\nb", "b"},
      {"a\n- Remove filler words and hesitations", "a\n- Remove filler words and hesitations"},
      {"a - Remove filler words and hesitations here\nb", "a - Remove filler words and hesitations here\nb"},
  };
  for (const Case& c : cases) {
    writeUserTemplate(c.file);
    // convertToKeigo makes the options non-plain, so the full prompt is built. That prompt places
    // the template between the style-rules sentence and "Additional rules:", with a blank line on
    // each side.
    EXPECT_TRUE(buildFullSystemPrompt({}, options([](auto& o) { o.convertToKeigo = true; }), "en")
                    .contains("Output length may differ per style rules.\n\n" + c.expectedTemplate +
                              "\n\nAdditional rules:\n"))
        << c.file.constData();
  }
}

// With no user copy in the fresh home, the loader falls back to the bundled template. The template
// still carries the filler line, yet the full prompt drops it because the removeFillers option
// controls that rule.
TEST_F(PromptsTest, UserCopyOverridesTheApplicationTemplateAndIsReadAnew) {
  ASSERT_FALSE(QFileInfo::exists(userPromptFileURL()));
  const std::optional<QString> bundled = loadRefinementPromptTemplate();
  ASSERT_TRUE(bundled);
  EXPECT_TRUE(bundled->contains("Remove filler words and hesitations"));
  EXPECT_FALSE(bundled->contains(u'#'));
  // The bundled filler line is governed by the option, never sent as a template rule.
  EXPECT_FALSE(buildFullSystemPrompt({}, options([](auto& o) { o.convertToKeigo = true; }), "en")
                   .contains("Remove filler words and hesitations"));

  // Each load reads the file again: "mine" is returned at once, and a later rewrite to "edited"
  // shows up in the next full prompt without any reload step.
  writeUserTemplate("mine");
  EXPECT_EQ(loadRefinementPromptTemplate(), QString("mine"));
  writeUserTemplate("edited");
  EXPECT_TRUE(buildFullSystemPrompt({}, options([](auto& o) { o.compressText = true; }), "en").contains("\n\nedited\n\n"));
}

// installUserPromptFile copies the bundled template to the user path, and the copy loads as the
// same text. It must be owner-writable.
TEST_F(PromptsTest, InstallingTheUserCopy) {
  const QString target = userPromptFileURL();
  EXPECT_EQ(target, home.dataHome() + "/Parlwise/prompt.md");
  const std::optional<QString> bundled = loadRefinementPromptTemplate();

  installUserPromptFile();
  ASSERT_TRUE(QFileInfo(target).isFile());
  EXPECT_EQ(loadRefinementPromptTemplate(), bundled);
  // The user opens it to edit it; resource copies come out read-only.
  EXPECT_TRUE(QFileInfo(target).permission(QFileDevice::WriteOwner));
  QFile file(target);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write("my own");
  file.close();

  // A second install leaves an existing user copy alone, so the user's edits survive.
  installUserPromptFile();
  EXPECT_EQ(loadRefinementPromptTemplate(), QString("my own"));
}

// Only keigo, compression, a translation target (even an empty one) or a non-empty custom prompt
// or style context make options non-plain. Removing fillers and choosing an app context still
// count as plain cleanup, and so do an empty custom prompt and an empty style context.
TEST(RefinementOptionsTest, PlainCleanup) {
  struct Case {
    const char* name;
    LLMRefinementOptions options;
    bool plain;
  };
  const Case cases[] = {
      {"nothing", {}, true},
      {"fillers and target application", options([](auto& o) {
         o.removeFillers = true;
         o.appContext = AppStyleContext::formalEmail;
       }), true},
      {"empty custom prompt and style", options([](auto& o) {
         o.customPrompt = "";
         o.styleContext = "";
       }), true},
      {"keigo", options([](auto& o) { o.convertToKeigo = true; }), false},
      {"compression", options([](auto& o) { o.compressText = true; }), false},
      {"empty translation target", options([](auto& o) { o.translateToLanguage = ""; }), false},
      {"custom prompt", options([](auto& o) { o.customPrompt = "x"; }), false},
      {"style context", options([](auto& o) { o.styleContext = "x"; }), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.options.isPlainCleanup(), c.plain) << c.name;
}

// The budget depends on the prompt kind and on user-perceived length. Plain cleanup gives 100 for
// 40 characters and 120 for 60. The full prompt and the own refiner give 150 and 180. The families
// text is 60 graphemes built from many more code points, and it lands on the same budgets as 60
// 'a's, so length is counted in graphemes.
TEST(RefinePromptSpecTest, PromptKindAndTokenBudget) {
  test::TemporaryHome home;
  const QString forty = QString("a").repeated(40);
  const QString sixty = QString("a").repeated(60);
  // 60 user-perceived characters of several code points each.
  const QString families = QString("👨‍👩‍👧").repeated(30) + QString("e\u0301").repeated(30);
  const auto keigo = options([](auto& o) { o.convertToKeigo = true; });
  const auto own = std::optional<QString>("parlwise/refiner-2b");
  struct Case {
    const char* name;
    QString text;
    LLMRefinementOptions options;
    std::optional<QString> model;
    int maxTokens;
  };
  const Case cases[] = {
      {"plain 40", forty, {}, std::nullopt, 100},
      {"plain 60", sixty, {}, QString("mlx-community/Qwen3-4B"), 120},
      {"plain counts graphemes", families, {}, std::nullopt, 120},
      {"full 40", forty, keigo, std::nullopt, 150},
      {"full 60", sixty, keigo, std::nullopt, 180},
      {"own refiner 40", forty, {}, own, 150},
      {"own refiner counts graphemes", families, {}, own, 180},
  };
  for (const Case& c : cases) {
    const RefinePromptSpec spec = buildRefinePromptSpec(c.text, {"Hint"}, "en", c.options, c.model);
    EXPECT_EQ(spec.maxTokens, c.maxTokens) << c.name;
    // The own refiner ID gets a fixed one-line system prompt and the bare text. Every other model,
    // or none, gets the short or full prompt according to isPlainCleanup, with the text wrapped
    // between transcription markers.
    if (c.model == own) {
      EXPECT_EQ(spec.systemPrompt, "Refine this speech transcription. Output only the corrected text.") << c.name;
      EXPECT_EQ(spec.userPrompt, c.text) << c.name;
    } else {
      EXPECT_EQ(spec.systemPrompt, c.options.isPlainCleanup() ? buildShortSystemPrompt({"Hint"}, c.options, "en")
                                                              : buildFullSystemPrompt({"Hint"}, c.options, "en"))
          << c.name;
      EXPECT_EQ(spec.userPrompt, "---TRANSCRIPTION---\n" + c.text + "\n---END---") << c.name;
    }
  }
}

// Tags always come in the order compress, filler, keigo, each followed by a space. Translation and
// the custom prompt add no tag. As in the full prompt, a style context drops the compress tag, so
// compress plus fillers plus style gives only "[filler] text".
TEST(RefinePromptSpecTest, OwnRefinerTags) {
  struct Case {
    LLMRefinementOptions options;
    QString userPrompt;
  };
  const Case cases[] = {
      {{}, "text"},
      {options([](auto& o) {
         o.compressText = true;
         o.removeFillers = true;
         o.convertToKeigo = true;
         o.translateToLanguage = "en";
         o.customPrompt = "ignored";
       }), "[compress] [filler] [keigo] text"},
      {options([](auto& o) {
         o.compressText = true;
         o.removeFillers = true;
         o.styleContext = "style";
       }), "[filler] text"},
      {options([](auto& o) { o.convertToKeigo = true; }), "[keigo] text"},
  };
  for (const Case& c : cases) EXPECT_EQ(ownRefinerUserPrompt("text", c.options), c.userPrompt);
}


// Region and script subtags appear in parentheses, an empty code stays empty, and an unknown code
// such as "qx" comes back unchanged.
TEST(LanguageNameTest, EnglishNamesWithTheCodeAsFallback) {
  const std::pair<QString, QString> cases[] = {
      {"ja", "Japanese"}, {"en", "English"},          {"de", "German"},
      {"ja-JP", "Japanese (Japan)"}, {"zh-Hans", "Chinese (Simplified)"}, {"", ""},
      {"qx", "qx"},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(englishLanguageName(code), name) << code.toStdString();
}

}  // namespace
}  // namespace parlwise
