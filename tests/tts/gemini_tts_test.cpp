// The cloud synthesis engine's wire rules: prompt, response parsing, sample rate, retry delay.
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include "tts/GeminiTTSEngine.h"

using namespace parlwise;

TEST(GeminiTTS, ComposesThePromptOnlyAroundAnInstruction) {
  EXPECT_EQ(GeminiTTSEngine::composePrompt(" text ", std::nullopt), " text ");
  EXPECT_EQ(GeminiTTSEngine::composePrompt("text", QString(" \n ")), "text");
  const QString wrapped = GeminiTTSEngine::composePrompt("text ", QString("  calm  "));
  EXPECT_TRUE(wrapped.startsWith("Generate text-to-speech audio from the transcript below.\n"));
  EXPECT_TRUE(wrapped.endsWith("### DIRECTOR'S NOTES\ncalm\n\n### TRANSCRIPT\ntext "));
}

TEST(GeminiTTS, ReadsSampleRatesAndRetryDelays) {
  const struct {
    QString mime;
    std::optional<int> rate;
  } rates[] = {{"audio/L16;rate=16000", 16000}, {"audio/L16; RATE=22050 ", 22050}, {"audio/L16", std::nullopt},
               {"audio/L16;rate=", std::nullopt}, {"audio/L16;rate=x;rate=8000", std::nullopt}};
  for (const auto& c : rates) EXPECT_EQ(GeminiTTSEngine::sampleRate(c.mime), c.rate) << c.mime.toStdString();
  const struct {
    QString text;
    std::optional<long long> seconds;
  } delays[] = {{"Please retry in 37.2s.", 38}, {"please retry in 5s", 5}, {"Please retry in 5 s", std::nullopt},
                {"quota", std::nullopt}};
  for (const auto& c : delays) EXPECT_EQ(GeminiTTSEngine::retryAfterSeconds(c.text), c.seconds) << c.text.toStdString();
}

TEST(GeminiTTS, TakesTheFirstDecodableAudioPart) {
  const auto parse = [](const char* json) {
    return GeminiTTSEngine::extractAudioPart(QJsonDocument::fromJson(json).object());
  };
  const GeminiAudioPart part = parse(R"({"candidates":[{"content":{"parts":[{"text":"hi"},
      {"inlineData":{"mimeType":"audio/L16","data":"not base64!"}},
      {"inline_data":{"mime_type":"audio/L16;rate=24000","data":"AAEC"}}]}}]})");
  EXPECT_EQ(part.pcm, QByteArray::fromHex("000102"));
  EXPECT_EQ(part.mimeType, "audio/L16;rate=24000");
  const struct {
    const char* json;
    const char* error;
  } failures[] = {
      {R"({"candidates":[]})", "No candidates"},
      {R"({"candidates":[{"finishReason":"SAFETY"}]})", "No content/parts"},
      {R"({"candidates":[{"finishReason":"SAFETY","content":{"parts":[]}}]})", "No audio part (finishReason=SAFETY)"},
      {R"({"candidates":[{"content":{"parts":[{"text":"x"}]}}]})", "No inlineData audio part"},
  };
  for (const auto& c : failures) {
    try {
      parse(c.json);
      ADD_FAILURE() << c.json;
    } catch (const TTSError& e) {
      EXPECT_EQ(e.code(), TTSError::Code::invalidResponse);
      EXPECT_TRUE(e.description().endsWith(c.error)) << e.description().toStdString();
    }
  }
}
