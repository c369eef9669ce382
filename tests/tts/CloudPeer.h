#pragma once
// What the cloud-engine tests share: a home of their own, a self-signed certificate the test
// process trusts, the API key in the rigs' keyring, the service address pointed at a loopback
// peer, a recorder of how a synthesis ended, and the audio answers the peers send.
#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslConfiguration>
#include <QStringList>
#include <gtest/gtest.h>

#include <optional>

#include "LogCapture.h"
#include "LoopbackHttpServer.h"
#include "TestSupport.h"
#include "foundation/KeychainService.h"
#include "foundation/Paths.h"
#include "foundation/UserDefaultsStore.h"
#include "foundation/async/Clock.h"
#include "tts/records/TTSRecords.h"
#include "tts/records/TTSWav.h"
#include "tts/GeminiCloudAccess.h"

namespace parlwise::test {

inline const QString kTestKey = QStringLiteral("AIzaTestKey-0123456789abcdef");

// How one synthesis ended.
struct SynthesisRun {
  bool done = false;
  std::optional<TTSResult> result;
  std::optional<TTSError> error;
  QString otherError;  // any other exception's text
};

inline QCoro::Task<> record(QCoro::Task<TTSResult> task, SynthesisRun& run) {
  try {
    run.result = co_await std::move(task);
  } catch (const TTSError& e) {
    run.error = e;
  } catch (const std::exception& e) {
    run.otherError = QString::fromUtf8(e.what());
  }
  run.done = true;
}

// A recognisable 16-bit ramp of `samples` samples starting at `first`.
inline QByteArray rampPCM(int samples, qint16 first = 0) {
  QByteArray pcm;
  for (int i = 0; i < samples; ++i) {
    const qint16 v = qint16(first + i);
    pcm.append(char(v & 0xff)).append(char((v >> 8) & 0xff));
  }
  return pcm;
}

inline QJsonObject inlineAudio(const QByteArray& pcm, const QString& mime) {
  return {{"inlineData", QJsonObject{{"mimeType", mime}, {"data", QString::fromLatin1(pcm.toBase64())}}}};
}

// A generateContent answer carrying one audio part.
inline QByteArray audioAnswer(const QByteArray& pcm, const QString& mime = "audio/L16;codec=pcm;rate=24000") {
  const QJsonObject body{{"candidates", QJsonArray{QJsonObject{{"finishReason", "STOP"},
                                                               {"content", QJsonObject{{"parts", QJsonArray{inlineAudio(pcm, mime)}}}}}}}};
  return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

inline QStringList ttsOutputFiles(const QString& tag) {
  return QDir(paths::caches() + "/TTS").entryList({"tts-" + tag + "-*.wav"}, QDir::Files);
}

inline QByteArray fileBytes(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Every cloud test: its own home and settings, the key stored, the certificate trusted.
class CloudPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!rigsAvailable()) GTEST_SKIP() << "needs the session keyring of the rigs";
    tls = makeSelfSignedTls(home.root());
    if (!tls) GTEST_SKIP() << "needs openssl";
    previousTls = QSslConfiguration::defaultConfiguration();
    QSslConfiguration::setDefaultConfiguration(tls->client);
    KeychainService::shared().save(kTestKey, gemini::kAPIKeyAccount);
  }
  void TearDown() override {
    if (!tls) return;
    KeychainService::shared().deleteItem(gemini::kAPIKeyAccount);
    for (const char* key : {"geminiTTSModel", "geminiTTSVoice", "geminiLiveTTSModel"})
      UserDefaultsStore::shared().remove(key);
    QSslConfiguration::setDefaultConfiguration(previousTls);
    qunsetenv("PARLWISE_GEMINI_ENDPOINT");
  }
  void pointServiceAt(quint16 port) {
    qputenv("PARLWISE_GEMINI_ENDPOINT", QStringLiteral("https://127.0.0.1:%1").arg(port).toUtf8());
  }
  // No line of the log and no error text may hold the key.
  void expectKeyNowhere(const SynthesisRun& run) {
    EXPECT_TRUE(log.linesContaining(kTestKey).isEmpty()) << log.linesContaining(kTestKey).join('\n').toStdString();
    if (run.error) {
      EXPECT_FALSE(run.error->description().contains(kTestKey)) << run.error->description().toStdString();
    }
  }

  TemporaryHome home;
  LogCapture log;
  std::optional<SelfSignedTls> tls;
  QSslConfiguration previousTls;
  ManualClock clock;
};

// The REST service played by a loopback HTTPS server.
class RestPeerTest : public CloudPeerTest {
 protected:
  void SetUp() override {
    CloudPeerTest::SetUp();
    if (IsSkipped()) return;
    server = std::make_unique<LoopbackHttpServer>(tls->server);
    pointServiceAt(server->port());
  }
  std::unique_ptr<LoopbackHttpServer> server;
};

}  // namespace parlwise::test
