/*
 * Tests the replacement dictionary service: how its file format is parsed, serialized and
 * rewritten, how adds, updates and removals are saved, which pairs are refused, and when change
 * signals fire. Each test builds a service over fx.analytics. Several then build a second service
 * from the same file to check that what was saved reads back as the same pairs.
 */
#include <gtest/gtest.h>

#include "DictationFixture.h"
#include "dictation/HintPromptService.h"

#include <QDir>
#include <QSignalSpy>

using namespace parlwise;

namespace {

// An unreadable or missing file reads as an empty array, so such a file compares equal to empty
// expected content.
QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
// Builds the pair from UTF-8 literals so the Japanese and combining-accent cases compare as the
// intended text.
ReplacementPair p(const char* s, const char* t) { return {QString::fromUtf8(s), QString::fromUtf8(t)}; }

class Dictionary : public ::testing::Test {
 protected:
  test::DictationFixture fx;
};

}  // namespace

TEST_F(Dictionary, FilesAreReadLineByLineAfterTheHeader) {
  struct Case {
    const char* name;
    QByteArray file;
    ReplacementPairs pairs;
  };
  // Parsing starts after the first line whose text, ignoring leading spaces, begins with '#'.
  // After that, any line with a colon is split at its first colon and both sides are trimmed.
  // Lines with an empty side, lines that are not valid UTF-8, and lines with no colon are dropped
  // one by one. CR LF and U+2028 also end lines, and duplicate pairs are kept.
  const std::vector<Case> cases = {
      {"golden", "# Replacements\n\nFoo:bar\nAI:エーアイ\n", {p("Foo", "bar"), p("AI", "エーアイ")}},
      {"first colon splits", "# Replacements\n\na:b:c\n", {p("a", "b:c")}},
      {"no header", "Foo:bar\nbaz:qux\n", {}},
      {"any title", "  # My words\nx:y\n", {p("x", "y")}},
      {"lines before the header", "a:b\n# T\nc:d\n", {p("c", "d")}},
      {"later headers are pairs", "# T\n# note: here\n", {p("# note", "here")}},
      {"skipped lines", "# T\nno colon\n:empty source\nempty target:\n \t spaced \t: out \n", {p("spaced", "out")}},
      {"other line ends", "# T\r\na:b\r\nc:d\u2028e:f", {p("a", "b"), p("c", "d"), p("e", "f")}},
      {"one damaged line", "# T\na:b\nbad\xff:x\nc:d\n", {p("a", "b"), p("c", "d")}},
      {"duplicates stay", "# T\na:b\na:b\n", {p("a", "b"), p("a", "b")}},
  };
  for (const Case& c : cases) EXPECT_EQ(HintPromptService::parse(c.file), c.pairs) << c.name;
  // The header is followed by one blank line, then one "source:target" line each; an empty list
  // still gets the header and blank line.
  EXPECT_EQ(HintPromptService::serialize("# Replacements", {}), "# Replacements\n\n");
  EXPECT_EQ(HintPromptService::serialize("# Contact Replacements", {p("a", "b"), p("c", "d")}),
            "# Contact Replacements\n\na:b\nc:d\n");
}

// Both sides are trimmed, so the second call repeats the first exactly and adds nothing. A blank
// source is ignored. Four calls therefore give two signals and two events, the second with
// entry_count 2.
TEST_F(Dictionary, AddingTrimsSavesAndCountsNewPairsOnly) {
  HintPromptService service(fx.analytics);
  QSignalSpy changed(&service, &HintPromptService::replacementsChanged);
  service.addReplacement("  Foo ", " bar");
  service.addReplacement("Foo", "bar");
  service.addReplacement("Foo", "baz");
  service.addReplacement(" ", "x");
  EXPECT_EQ(service.replacements(), (ReplacementPairs{p("Foo", "bar"), p("Foo", "baz")}));
  EXPECT_EQ(changed.count(), 2);
  EXPECT_EQ(readFile(HintPromptService::replacementsFilePath()), "# Replacements\n\nFoo:bar\nFoo:baz\n");
  EXPECT_EQ(QFile::permissions(HintPromptService::replacementsFilePath()) & QFileDevice::ReadOther, 0);
  const auto events = fx.events("dictionary_entry_added");
  ASSERT_EQ(events.size(), 2);
  EXPECT_EQ(events[1].value("entry_count").toInt(), 2);

  service.updateReplacement(p("Foo", "baz"), "Foo", "qux");
  service.removeReplacement(p("Foo", "bar"));
  EXPECT_EQ(readFile(HintPromptService::replacementsFilePath()), "# Replacements\n\nFoo:qux\n");

  service.setContactReplacements({p("たなか", "田中")});
  service.saveContactReplacements();
  // A fresh service loads both files; replacementTargets lists the user targets first, then the
  // contact targets.
  HintPromptService reloaded(fx.analytics);
  EXPECT_EQ(reloaded.replacements(), (ReplacementPairs{p("Foo", "qux")}));
  EXPECT_EQ(reloaded.contactReplacements(), (ReplacementPairs{p("たなか", "田中")}));
  EXPECT_EQ(reloaded.replacementTargets(), (QStringList{"qux", QString::fromUtf8("田中")}));
}

// Editing the dictionary keeps every line it does not understand, as it was.
TEST_F(Dictionary, EditsKeepNotesOtherEncodingsAndLineEnds) {
  // The Latin-1 byte makes this line invalid UTF-8, so parsing skips it, yet every edit must write
  // its bytes back unchanged.
  const QByteArray latin1Line = "caf\xe9:Caf\xe9\r\n";
  // Only the line an edit touches is written in the normalized "source:target" form. "teh : the "
  // keeps its spaces otherwise, and an added line uses the file's CR LF ending.
  const QByteArray original = "# Replacements\r\n\r\nmy words for work\r\n" + latin1Line + "teh : the \r\nfriday:Friday\r\n";
  struct Case {
    const char* name;
    std::function<void(HintPromptService&)> edit;
    QByteArray expected;
  };
  const std::vector<Case> cases = {
      {"add", [](HintPromptService& s) { s.addReplacement("gonna", "going to"); }, original + "gonna:going to\r\n"},
      {"update", [](HintPromptService& s) { s.updateReplacement(p("teh", "the"), "teh", "THE"); },
       "# Replacements\r\n\r\nmy words for work\r\n" + latin1Line + "teh:THE\r\nfriday:Friday\r\n"},
      {"remove", [](HintPromptService& s) { s.removeReplacement(p("friday", "Friday")); },
       "# Replacements\r\n\r\nmy words for work\r\n" + latin1Line + "teh : the \r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString path = HintPromptService::replacementsFilePath();
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(original);
    file.close();
    HintPromptService service(fx.analytics);
    ASSERT_EQ(service.replacements(), (ReplacementPairs{p("teh", "the"), p("friday", "Friday")}));
    c.edit(service);
    EXPECT_EQ(readFile(path), c.expected);
    // Reading the written file again must give exactly the pairs held by the edited service.
    EXPECT_EQ(HintPromptService(fx.analytics).replacements(), service.replacements());
  }
}

TEST_F(Dictionary, PairsAddedToAFileWithoutAHeaderGetOne) {
  // With no header in the text, a newline is added if the text lacks one, then the header, a blank
  // line and the pairs; "x:y" above the header is not a pair.
  EXPECT_EQ(HintPromptService::rewrite("a note\nx:y", "# Replacements", {p("a", "b")}),
            "a note\nx:y\n# Replacements\n\na:b\n");
  EXPECT_EQ(HintPromptService::rewrite("", "# Replacements", {p("a", "b")}), "# Replacements\n\na:b\n");
}

TEST_F(Dictionary, PairsTheFileCouldNotHoldAreRejectedWhereTheyAreEntered) {
  HintPromptService service(fx.analytics);
  service.addReplacement("keep", "me");
  const QByteArray before = readFile(HintPromptService::replacementsFilePath());
  struct Case {
    const char* source;
    const char* target;
    ReplacementDictionaryError::Code code;
  };
  using enum ReplacementDictionaryErrorCode;
  // A colon in the source, or an LF, CR or U+2029 on either side, throws an error with this code
  // and a description. The update path throws for the same input.
  const std::vector<Case> cases = {
      {"a:b", "c", sourceContainsColon},
      {"two\nlines", "x", containsLineBreak},
      {"x", "two\rlines", containsLineBreak},
      {"x", "para\u2029graph", containsLineBreak},
  };
  for (const Case& c : cases) {
    try {
      service.addReplacement(QString::fromUtf8(c.source), QString::fromUtf8(c.target));
      ADD_FAILURE() << "accepted " << c.source;
    } catch (const ReplacementDictionaryError& e) {
      EXPECT_EQ(e.code(), c.code) << c.source;
      EXPECT_FALSE(e.description().isEmpty());
    }
    EXPECT_THROW(service.updateReplacement(p("keep", "me"), QString::fromUtf8(c.source), QString::fromUtf8(c.target)),
                 ReplacementDictionaryError);
  }
  // A colon is allowed in the target because parsing splits at the first colon: "time:10:30" reads
  // back as time and 10:30.
  service.addReplacement("time", "10:30");  // a colon in the target reads back fine
  EXPECT_EQ(HintPromptService(fx.analytics).replacements(), (ReplacementPairs{p("keep", "me"), p("time", "10:30")}));
  EXPECT_TRUE(readFile(HintPromptService::replacementsFilePath()).startsWith(before));
}

TEST_F(Dictionary, EqualListsDoNotNotifyAndCanonicalFormsAreEqual) {
  HintPromptService service(fx.analytics);
  QSignalSpy changed(&service, &HintPromptService::contactReplacementsChanged);
  // The decomposed and precomposed forms of é count as equal, so the second call changes nothing
  // and emits no signal.
  service.setContactReplacements({p("e\u0301", "x")});
  service.setContactReplacements({p("\u00e9", "x")});
  EXPECT_EQ(changed.count(), 1);
}
