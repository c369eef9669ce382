// Saving the speech: the save panel behind an injected chooser, the copy that never loses the
// user's earlier file, the video size check and the reveal over the session bus.
#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>
#include <gtest/gtest.h>

#include "ExportFixtures.h"
#include "LogCapture.h"
#include "TestSupport.h"
#include "readaloud/export/FileReveal.h"
#include "readaloud/export/TTSDownloadHelpers.h"

namespace parlwise {
namespace {

// Reads a whole file so tests can compare bytes. A file that cannot be opened gives an empty
// array, so a missing file compares equal to an empty one.
QByteArray contents(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Collects what the injected callbacks saw: every save-panel request in call order and every path
// passed to reveal. Tests can then check that a panel was shown or a file revealed without any
// real UI.
struct Recorder {
  std::vector<TTSSavePanelRequest> requests;
  QStringList revealed;
};

// Builds helpers whose panel always answers with the given choice, whose reveal only records the
// path, and whose clock is fixed so proposed names are exact. The recorder is captured by
// reference and must outlive the returned helpers.
TTSDownloadHelpers helpersChoosing(std::optional<QString> choice, Recorder& recorder) {
  TTSDownloadHelpers helpers;
  // The choice is copied into the lambda, so every panel call returns the same answer. In the
  // tests below, std::nullopt and an empty string both stand for a cancelled panel.
  helpers.chooseDestination = [choice, &recorder](const TTSSavePanelRequest& request) {
    recorder.requests.push_back(request);
    return choice;
  };
  helpers.reveal = [&recorder](const QString& path) { recorder.revealed << path; };
  // A fixed clock makes the timestamp in every proposed name known in advance. The name is the
  // prefix, then the date and time as digits, then the suffix.
  helpers.now = [] { return QDateTime(QDate(2026, 12, 16), QTime(9, 41, 21), Qt::LocalTime); };
  return helpers;
}

TEST(DownloadHelpers, ProposedNamesCarryTheLocalDateAndTime) {
  Recorder recorder;
  const auto helpers = helpersChoosing(std::nullopt, recorder);
  // The source path need not exist, because the panel is cancelled and only the request it
  // received is checked.
  helpers.saveWAV(QStringLiteral("/nonexistent.wav"));
  (void)helpers.chooseMP4Destination();
  ASSERT_EQ(recorder.requests.size(), 2u);
  EXPECT_EQ(recorder.requests[0].proposedName, QStringLiteral("Parlwise-TTS-20261216-094121.wav"));
  EXPECT_EQ(recorder.requests[0].suffix, QStringLiteral("wav"));
  EXPECT_EQ(recorder.requests[1].proposedName, QStringLiteral("Parlwise-TTS-20261216-094121.mp4"));
  EXPECT_EQ(recorder.requests[1].suffix, QStringLiteral("mp4"));
}

TEST(DownloadHelpers, CancelledPanelsWriteNothingAndReportNothing) {
  QTemporaryDir dir;
  const QString wav = test::writeSineWAV(dir.filePath("speech.wav"), 0.2);
  // A missing answer and an empty path both count as a cancel. Each must leave the folder
  // unchanged, report no error and log nothing starting with WAV or MP4.
  for (const std::optional<QString>& choice : {std::optional<QString>(), std::optional<QString>(QString())}) {
    Recorder recorder;
    const auto helpers = helpersChoosing(choice, recorder);
    test::LogCapture log;
    const TTSSaveResult wavResult = helpers.saveWAV(wav);
    const TTSSaveResult mp4Result = test::await(helpers.exportMP4(wav, QStringLiteral("text")));
    // A cancel is neither a failure nor a success: the result has no error and no URL.
    for (const auto& result : {wavResult, mp4Result}) {
      EXPECT_FALSE(result.failed());
      EXPECT_FALSE(result.url.has_value());
    }
    EXPECT_TRUE(recorder.revealed.isEmpty());
    EXPECT_EQ(log.countStartingWith(QStringLiteral("WAV")) + log.countStartingWith(QStringLiteral("MP4")), 0);
    // Only the source remains, so neither the WAV copy nor the video export left any file behind.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("speech.wav")});
  }
}

TEST(DownloadHelpers, SavingAWAVCopiesItOverAnEarlierFileAndRevealsIt) {
  QTemporaryDir dir;
  const QString wav = test::writeSineWAV(dir.filePath("speech.wav"), 0.2);
  const QString destination = dir.filePath("kept.wav");
  // The destination already holds other bytes. The save must replace them with the speech rather
  // than fail because the file exists.
  ASSERT_TRUE(test::writeFile(destination, "an earlier file"));
  Recorder recorder;
  test::LogCapture log;
  const TTSSaveResult result = helpersChoosing(destination, recorder).saveWAV(wav);
  ASSERT_FALSE(result.failed()) << result.errorDescription->toStdString();
  EXPECT_EQ(result.url, destination);
  EXPECT_EQ(contents(destination), contents(wav));
  EXPECT_EQ(recorder.revealed, QStringList{destination});
  EXPECT_EQ(log.count(QStringLiteral("WAV saved: ") + destination), 1);
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 2);  // no temporary file left
}

TEST(DownloadHelpers, AFailedOrSelfOverwritingSaveKeepsEveryFile) {
  QTemporaryDir dir;
  const QString wav = test::writeSineWAV(dir.filePath("speech.wav"), 0.2);
  const QByteArray speech = contents(wav);
  const QString notAFolder = dir.filePath("plain-file");
  ASSERT_TRUE(test::writeFile(notAFolder, "plain"));
  // Each case names a destination the save must refuse or fail on, together with the start of the
  // error text the user sees.
  struct Case {
    const char* name;
    QString destination;
    QString expectedStart;
  };
  // The second case reaches the source through a "/./" component, so the self-overwrite check must
  // match resolved paths, not raw strings. The third case asks for a file under a plain file,
  // where no folder can be created.
  const std::vector<Case> cases = {
      {"the source itself", wav, QStringLiteral("The speech can't be saved over its own file.")},
      {"the source through another spelling", dir.path() + "/./speech.wav",
       QStringLiteral("The speech can't be saved over its own file.")},
      {"a folder that cannot exist", notAFolder + "/copy.wav", QStringLiteral("“copy.wav” couldn't be saved: ")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    test::LogCapture log;
    const TTSSaveResult result = helpersChoosing(c.destination, recorder).saveWAV(wav);
    // Every case must fail, log its error text exactly once after "WAV save failed: ", reveal
    // nothing, and leave both the source and the plain file byte for byte as before.
    ASSERT_TRUE(result.failed());
    EXPECT_TRUE(result.errorDescription->startsWith(c.expectedStart)) << result.errorDescription->toStdString();
    EXPECT_EQ(log.count(QStringLiteral("WAV save failed: ") + *result.errorDescription), 1);
    EXPECT_TRUE(recorder.revealed.isEmpty());
    EXPECT_EQ(contents(wav), speech);
    EXPECT_EQ(contents(notAFolder), QByteArray("plain"));
  }
}

TEST(DownloadHelpers, ExportingAVideoWritesAndRevealsTheMP4) {
  QTemporaryDir dir;
  // Runs the real exporter from end to end. The probe then confirms that the output has exactly
  // one video stream.
  const QString wav = test::writeSineWAV(dir.filePath("speech.wav"), 0.5);
  const QString destination = dir.filePath("clip.mp4");
  Recorder recorder;
  test::LogCapture log;
  const TTSSaveResult result =
      test::await(helpersChoosing(destination, recorder).exportMP4(wav, QStringLiteral("Hello")));
  ASSERT_FALSE(result.failed()) << result.errorDescription->toStdString();
  EXPECT_EQ(result.url, destination);
  EXPECT_EQ(test::probe(destination).count(AVMEDIA_TYPE_VIDEO), 1);
  EXPECT_EQ(recorder.revealed, QStringList{destination});
  // The log line carries both the path and the size. Only its prefix up to "size=" is checked,
  // because the real file size varies.
  EXPECT_EQ(log.countStartingWith(QStringLiteral("MP4 saved: path=") + destination + " size="), 1);
}

// The size check, with an exporter that writes a file of a chosen size.
TEST(DownloadHelpers, AVideoUnderAThousandBytesCountsAsAFailedExport) {
  QTemporaryDir dir;
  const QString wav = test::writeSineWAV(dir.filePath("speech.wav"), 0.2);
  // 1000 bytes is the smallest accepted size: a 999-byte file must fail, while a 1000-byte file
  // must succeed and be revealed.
  for (const int size : {999, 1000}) {
    SCOPED_TRACE(size);
    const QString destination = dir.filePath(QStringLiteral("clip-%1.mp4").arg(size));
    Recorder recorder;
    auto helpers = helpersChoosing(destination, recorder);
    // Replaces the real exporter with one that writes exactly size bytes to the requested output.
    // This way only the size check decides the result.
    helpers.exportVideo = [size](TTSVideoExporter::ExportInput input) -> QCoro::Task<> {
      test::writeFile(input.outputURL, QByteArray(size, 'v'));
      co_return;
    };
    test::LogCapture log;
    const TTSSaveResult result = test::await(helpers.exportMP4(wav, QStringLiteral("text")));
    // The saved line is logged for both sizes, and the small file still exists afterwards. So the
    // size is logged before it is checked, and a rejected file is kept rather than deleted.
    EXPECT_EQ(log.count(QStringLiteral("MP4 saved: path=%1 size=%2 bytes").arg(destination).arg(size)), 1);
    EXPECT_TRUE(QFile::exists(destination));
    if (size == 999) {
      ASSERT_TRUE(result.failed());
      EXPECT_EQ(*result.errorDescription,
                QStringLiteral("Video file looks too small (999 bytes). Export may have failed silently."));
      EXPECT_TRUE(recorder.revealed.isEmpty());
    } else {
      EXPECT_FALSE(result.failed());
      EXPECT_EQ(recorder.revealed, QStringList{destination});
    }
  }
}

TEST(DownloadHelpers, AFailedVideoExportHandsBackTheExportersText) {
  QTemporaryDir dir;
  Recorder recorder;
  const QString destination = dir.filePath("clip.mp4");
  test::LogCapture log;
  const TTSSaveResult result = test::await(
      helpersChoosing(destination, recorder).exportMP4(dir.filePath("missing.wav"), QStringLiteral("text")));
  ASSERT_TRUE(result.failed());
  EXPECT_TRUE(result.errorDescription->startsWith(QStringLiteral("The file “missing.wav” couldn't be opened")));
  EXPECT_EQ(log.count(QStringLiteral("MP4 export failed: ") + *result.errorDescription), 1);
  EXPECT_TRUE(recorder.revealed.isEmpty());
  // A failed export leaves no file at the chosen destination.
  EXPECT_FALSE(QFile::exists(destination));

  const QString wav = test::writeSineWAV(dir.filePath("speech.wav"), 0.2);
  // Choosing the source WAV as the video destination must fail. The probe then shows the source
  // still holds its audio stream, so it was not overwritten.
  const TTSSaveResult overSource = test::await(helpersChoosing(wav, recorder).exportMP4(wav, QStringLiteral("x")));
  ASSERT_TRUE(overSource.failed());
  EXPECT_EQ(test::probe(wav).count(AVMEDIA_TYPE_AUDIO), 1);
}

// A file manager on the session bus that records what it was asked to show.
class FileManagerPeer : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

 public:
  // Every URI received, in order of arrival.
  QStringList shown;

 public slots:
  // Exported as the interface's ShowItems method. The startup id is ignored and only the URIs are
  // kept.
  void ShowItems(const QStringList& uris, const QString& startupId) {
    Q_UNUSED(startupId);
    shown << uris;
  }
};

TEST(DownloadHelpers, RevealAsksTheFileManagerOnTheSessionBus) {
  // Machines without a session bus skip this test rather than fail it.
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) GTEST_SKIP() << "no session bus";
  FileManagerPeer peer;
  // The peer takes the object path and the service name before the reveal, so the call reaches it
  // instead of a desktop file manager. If another process already owns the name, registration
  // fails and the test stops.
  ASSERT_TRUE(bus.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &peer,
                                 QDBusConnection::ExportAllSlots));
  ASSERT_TRUE(bus.registerService(QStringLiteral("org.freedesktop.FileManager1")));
  QTemporaryDir dir;
  // The space in the name checks that the path is sent as an encoded file URL, exactly as
  // QUrl::fromLocalFile builds it.
  const QString file = dir.filePath("saved file.wav");
  ASSERT_TRUE(test::writeFile(file));
  revealInFileManager(file);
  // The call arrives asynchronously, so the test waits up to twenty seconds for the slot to run.
  EXPECT_TRUE(test::waitUntil([&] { return !peer.shown.isEmpty(); }, std::chrono::seconds(20)));
  EXPECT_EQ(peer.shown, QStringList{QUrl::fromLocalFile(file).toString()});
  // Releases the name and the path so that later tests on the same bus can register them again.
  bus.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
  bus.unregisterObject(QStringLiteral("/org/freedesktop/FileManager1"));
}

}  // namespace
}  // namespace parlwise

#include "download_helpers_test.moc"
