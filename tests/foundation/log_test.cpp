/*
 * Checks the logging helpers. redact hides user text unless debug logging is on, categories
 * defined with PARLWISE_DEFINE_LOG get the application prefix and start debug-enabled only with
 * that setting, and formatLine builds the stderr line.
 */
#include <gtest/gtest.h>

#include "foundation/Log.h"

using namespace parlwise::log;

namespace {
struct DebugLoggingScope {
  // Restores the previous debug setting when the scope ends, so other tests see it unchanged.
  explicit DebugLoggingScope(bool on) : was(debugLoggingEnabled()) { setDebugLoggingEnabled(on); }
  ~DebugLoggingScope() { setDebugLoggingEnabled(was); }
  bool was;
};
PARLWISE_DEFINE_LOG(lcProbe, "Probe")
}  // namespace

TEST(Log, UserTextIsPrivateUnlessDebugLoggingIsOn) {
  {
    DebugLoggingScope scope(false);
    EXPECT_EQ(redact(QStringLiteral("hello world")), QStringLiteral("<private>"));
    EXPECT_EQ(redact(std::string("Tanaka")), QStringLiteral("<private>"));
    EXPECT_FALSE(lcProbe().isDebugEnabled());
  }
  {
    DebugLoggingScope scope(true);
    EXPECT_EQ(redact(QStringLiteral("hello world")), QStringLiteral("hello world"));
    EXPECT_TRUE(lcProbe().isDebugEnabled());
  }
}

TEST(Log, CategoriesLiveUnderTheApplicationSubsystem) {
  EXPECT_STREQ(lcProbe().categoryName(), "app.parlwise.Parlwise.Probe");
  EXPECT_TRUE(lcProbe().isInfoEnabled());
}

TEST(Log, StderrLineCarriesLevelCategoryAndMessage) {
  const QString line = formatLine(QtWarningMsg, "app.parlwise.Parlwise.VAD", QStringLiteral("[VAD] load failed"));
  // Only the end of the line is pinned; whatever formatLine puts before the level is not checked.
  EXPECT_TRUE(line.endsWith(QStringLiteral(" warning app.parlwise.Parlwise.VAD: [VAD] load failed"))) << line.toStdString();
}
