// The two commands run from the window's buttons: the dialog, the locked
// panel, the log and the progress bar, against the simulated device on a
// pseudo-terminal that the settings file pins as a COM name.
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QtTest>
#include <memory>
#include <set>
#include <stdexcept>

#include <unistd.h>

#include "app/qt/FormControls.h"
#include "app/qt/Startup.h"
#include "tests/app/WindowTestSupport.h"
#include "serial/PortLock.h"
#include "tests/support/PackageBuilder.h"

namespace {

QStringList LogLines(TForm1& form) { return form.Memo->toPlainText().split('\n', Qt::SkipEmptyParts); }

// vireo-devsim as the user runs it: it prints the pty it serves first.
class DevsimProcess {
 public:
  explicit DevsimProcess(const QStringList& args = {}) {
    process_.setProgram(QStringLiteral(VIREO_DEVSIM_PROGRAM));
    process_.setArguments(QStringList{"--timeout-s", "60"} + args);
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start();
    if (!process_.waitForStarted(10000)) return;
    while (!process_.canReadLine() && process_.waitForReadyRead(10000)) {
    }
    path_ = QString::fromUtf8(process_.readLine()).trimmed();
  }
  ~DevsimProcess() {
    if (process_.state() != QProcess::NotRunning) {
      process_.terminate();
      if (!process_.waitForFinished(10000)) process_.kill();
      process_.waitForFinished(10000);
    }
  }
  const QString& Path() const { return path_; }
  // True when the device ended by itself (a restart request) with exit code 0.
  bool EndsByItself() {
    if (process_.state() != QProcess::NotRunning && !process_.waitForFinished(10000)) return false;
    return process_.exitStatus() == QProcess::NormalExit && process_.exitCode() == 0;
  }

 private:
  QProcess process_;
  QString path_;
};

// A package the simulated device takes: protocol 5, its page sizes, three
// regions of 5, 2 and 3 pages.
std::vector<std::uint8_t> ThreeRegionPackage() {
  using vireo::test::Bytes;
  return vireo::test::PackageBuilder()
      .Header(5, 128, 16, 256)
      .Region(1, Bytes(600, 0x11))
      .Region(2, Bytes(20, 0x22))
      .Region(3, Bytes(700, 0x33))
      .Trailer()
      .Build();
}

// What the window looked like whenever its events were processed during a command.
struct Observation {
  bool Running;
  bool PanelEnabled;
  int LogLines;
};

}  // namespace

class CommandTest : public QObject {
  Q_OBJECT

 private slots:
  void cancelledDialogLogsNothing_data();
  void cancelledDialogLogsNothing();
  void upgradeThroughTheWindow();
  void sendFontsThroughTheWindow();
  void boardLogThroughTheWindow();
  void unusableBoardLogRunsNothing();
  void requiredSignatureRefusesTheFile();
  void closeDuringCommandWaitsForItsEnd();
  void vanishingDeviceLeavesTheWindowUsable();
  void closeWhileTheDialogIsOpen();
  void portHeldByAnotherRun();
  void escapedExceptionEndsTheProgram_data();
  void escapedExceptionEndsTheProgram();

 private:
  // A window whose settings file pins COM57 to `devicePath`, COM57 in its port box.
  std::unique_ptr<TForm1> PinnedWindow(TestWindow& t, const QString& devicePath) {
    QFile ini(t.SettingsFileName());
    if (!ini.open(QIODevice::WriteOnly)) return nullptr;
    ini.write("[Ports]\nCOM57=" + devicePath.toUtf8() + "\n");
    ini.close();
    t.Ports = {{"COM57", devicePath, "simulated device"}};
    auto form = std::make_unique<TForm1>(t.Setup());
    form->show();
    return form;
  }
};

void CommandTest::cancelledDialogLogsNothing_data() {
  QTest::addColumn<QString>("button");
  QTest::addColumn<QString>("title");
  QTest::addColumn<QString>("filters");
  QTest::addColumn<QString>("suffix");
  QTest::newRow("Upgrade") << "ButtonFlash" << "Open firmware" << "Firmware files *.fw (*.fw);;All files (*)" << "fw";
  QTest::newRow("Send fonts") << "Button1" << "Open font" << "Font files *.bmp (*.bmp);;All files (*)" << "bmp";
}

void CommandTest::cancelledDialogLogsNothing() {
  QFETCH(QString, button);
  QFETCH(QString, title);
  QFETCH(QString, filters);
  QFETCH(QString, suffix);
  TestWindow t;
  TForm1 form(t.Setup());
  form.show();
  auto* clicked = form.findChild<QPushButton*>(button);
  QTest::mouseClick(clicked, Qt::LeftButton);

  QCOMPARE(t.Dialogs.size(), std::size_t{1});
  QCOMPARE(t.Dialogs[0].Title, title);
  QCOMPARE(t.Dialogs[0].NameFilters, filters);
  QCOMPARE(t.Dialogs[0].DefaultSuffix, suffix);
  QCOMPARE(t.Dialogs[0].Directory, QString());
  QCOMPARE(t.Dialogs[0].FileName, QString());
  QCOMPARE(t.PanelEnabledAtDialog, std::vector<bool>{false});
  QCOMPARE(form.Memo->toPlainText(), QString());
  QVERIFY(form.Panel->isEnabled());
  QVERIFY(!form.CommandRunning());

  // A name that does not exist: the command's error line, and the next dialog
  // opens in that folder with that name; the other command keeps its own.
  const std::string missing = t.Dir.Path() + "/missing." + suffix.toStdString();
  t.Answers = {std::nullopt, missing};
  QTest::mouseClick(clicked, Qt::LeftButton);
  QCOMPARE(LogLines(form).last(), QStringLiteral("Error: [Cannot open file %1].").arg(QString::fromStdString(missing)));
  QTest::mouseClick(clicked, Qt::LeftButton);
  QCOMPARE(t.Dialogs[2].FileName, QString::fromStdString(missing));
  QCOMPARE(t.Dialogs[2].Directory, QString::fromStdString(t.Dir.Path() + "/"));
  auto* other = form.findChild<QPushButton*>(button == "Button1" ? "ButtonFlash" : "Button1");
  QTest::mouseClick(other, Qt::LeftButton);
  QCOMPARE(t.Dialogs[3].FileName, QString());
  QVERIFY(form.Panel->isEnabled());
}

void CommandTest::upgradeThroughTheWindow() {
  DevsimProcess device;
  QVERIFY2(!device.Path().isEmpty(), "vireo-devsim did not report its pty");
  TestWindow t;
  t.Answers = {t.Dir.Write("v5.fw", ThreeRegionPackage())};
  auto form = PinnedWindow(t, device.Path());
  QVERIFY(form);
  QCOMPARE(form->PortText(), std::string("COM57"));

  // Watch the window while the command runs: a timer only fires when the
  // command lets the window process its events.
  std::vector<Observation> seen;
  QTimer watch;
  watch.setInterval(0);
  connect(&watch, &QTimer::timeout, [&] {
    seen.push_back({form->CommandRunning(), form->Panel->isEnabled(), static_cast<int>(LogLines(*form).size())});
  });
  watch.start();
  QTest::mouseClick(form->ButtonFlash, Qt::LeftButton);
  watch.stop();

  const QStringList log = LogLines(*form);
  const QStringList head = {"Reading file...",
                            "The file size was read: 1362 bytes.",
                            "DeviceID: 5 (05).",
                            "Flash page size: 128.",
                            "EEPROM page size: 16.",
                            "FlashRbf page size: 256.",
                            "Connecting....",
                            "Connected.",
                            "Port: COM57",
                            "Baudrate: 9600",
                            "Reading protocol version...",
                            "Protokol version: 5.",
                            "Switching to 115200...",
                            "Connected.",
                            "Port: COM57",
                            "Baudrate: 115200",
                            "Flash sending..."};
  // The whole log when it is short (a refused port says why in one line).
  QVERIFY2(log.size() >= head.size(), qPrintable(log.join('\n')));
  QCOMPARE(log.mid(0, head.size()), head);
  QVERIFY(log.contains("Flash sending is completed successfully..."));
  QVERIFY(log.contains("Eeprom sending is completed successfully..."));
  QCOMPARE(log.count("   Page sent successfully."), 5 + 2 + 3);
  QCOMPARE(log.mid(log.size() - 3), QStringList({"Device restart ...", "Upgrade completed.", "Port disconnected."}));
  QVERIFY(device.EndsByItself());

  // The bar followed the last region: 3 pages of flash_rbf.
  QCOMPARE(form->ProgressBar1->maximum(), 3);
  QVERIFY(form->Panel->isEnabled());
  QVERIFY(!form->ComSocket.IsOpen());

  // The window processed its events during the transfer, with the panel locked.
  std::set<int> logSizesSeenRunning;
  for (const Observation& o : seen) {
    if (!o.Running) continue;
    QVERIFY(!o.PanelEnabled);
    logSizesSeenRunning.insert(o.LogLines);
  }
  QVERIFY2(logSizesSeenRunning.size() >= 2, "the window did not process its events between pages");
}

void CommandTest::sendFontsThroughTheWindow() {
  DevsimProcess device;
  QVERIFY2(!device.Path().isEmpty(), "vireo-devsim did not report its pty");
  TestWindow t;
  // Any 74 518 bytes convert: the pixels are read at a fixed offset.
  t.Answers = {t.Dir.Write("font.bmp", std::vector<std::uint8_t>(74518, 0x01))};
  auto form = PinnedWindow(t, device.Path());
  QVERIFY(form);
  form->ComboBoxSpeed->setCurrentIndex(1);
  QTest::mouseClick(form->Button1, Qt::LeftButton);

  const QStringList log = LogLines(*form);
  QCOMPARE(log.mid(0, 8), QStringList({"Reading a file...", "The file size was read: 74518 bytes.", "Connecting....",
                                       "Connected.", "Port: COM57", "Baudrate: 115200", "Fonts sending...",
                                       "   The size of the data to be transmitted.: 16320."}));
  QCOMPARE(log.count("   Page sent successfully."), 62);
  QCOMPARE(log.mid(log.size() - 2), QStringList({"Fonts sending is completed successfully.", "Port disconnected."}));
  QCOMPARE(form->ProgressBar1->maximum(), 62);
  QVERIFY(form->Panel->isEnabled());
  QVERIFY(!form->ComSocket.IsOpen());
}

// With [Log] File= in the settings, an Upgrade that reached the device
// appends the board's record; the message log is the one without it, and a
// cancelled dialog writes no record.
void CommandTest::boardLogThroughTheWindow() {
  DevsimProcess device;
  QVERIFY2(!device.Path().isEmpty(), "vireo-devsim did not report its pty");
  TestWindow t;
  const std::string package = t.Dir.Write("v5.fw", ThreeRegionPackage());
  t.Answers = {package};
  const QString log = QString::fromStdString(t.Dir.Path() + "/line 3.jsonl");
  QFile ini(t.SettingsFileName());
  QVERIFY(ini.open(QIODevice::WriteOnly));
  ini.write("[Ports]\nCOM57=" + device.Path().toUtf8() + "\n[log]\nfile=" + log.toUtf8() + "\nOperator = Ewa\n");
  ini.close();
  t.Ports = {{"COM57", device.Path(), "simulated device"}};
  TForm1 form(t.Setup());
  form.show();
  QTest::mouseClick(form.ButtonFlash, Qt::LeftButton);
  QTest::mouseClick(form.ButtonFlash, Qt::LeftButton);  // the dialog cancelled: no board, no record

  const QStringList lines = LogLines(form);
  QCOMPARE(lines.mid(lines.size() - 3), QStringList({"Device restart ...", "Upgrade completed.", "Port disconnected."}));
  QCOMPARE(lines.count("Connecting...."), 1);
  QFile file(log);
  QVERIFY(file.open(QIODevice::ReadOnly));
  const QList<QByteArray> records = file.readAll().split('\n');
  QCOMPARE(records.size(), 2);  // one line and its end
  QCOMPARE(records[1], QByteArray());
  const QJsonObject r = QJsonDocument::fromJson(records[0]).object();
  QCOMPARE(r["command"].toString(), QString("upgrade"));
  QCOMPARE(r["operator"].toString(), QString("Ewa"));
  QCOMPARE(r["port"].toString(), QString("COM57"));
  QCOMPARE(r["device"].toString(), device.Path());
  QCOMPARE(r["file"].toString(), QString::fromStdString(package));
  QCOMPARE(r["device_id"].toInt(), 5);
  QCOMPARE(r["protocol_version"].toInt(), 5);
  QCOMPARE(r["outcome"].toString(), QString("passed"));
  QCOMPARE(r["exit"].toInt(), 0);
  QCOMPARE(r["regions_sent"].toInt(), 3);
  QCOMPARE(r["board"].toInt(), 1);
  QCOMPARE(r["file_sha256"].toString().size(), 64);
  QVERIFY(device.EndsByItself());
}

// A board log that cannot be opened: one line in the message log, and the
// command does not even ask for its file.
void CommandTest::unusableBoardLogRunsNothing() {
  DevsimProcess device;
  QVERIFY2(!device.Path().isEmpty(), "vireo-devsim did not report its pty");
  TestWindow t;
  t.Answers = {t.Dir.Write("v5.fw", ThreeRegionPackage())};
  const std::string log = t.Dir.Path() + "/missing/line3.csv";
  QFile ini(t.SettingsFileName());
  QVERIFY(ini.open(QIODevice::WriteOnly));
  ini.write("[Ports]\nCOM57=" + device.Path().toUtf8() + "\n[Log]\nFile=" + QByteArray::fromStdString(log) + "\n");
  ini.close();
  t.Ports = {{"COM57", device.Path(), "simulated device"}};
  TForm1 form(t.Setup());
  QTest::mouseClick(form.ButtonFlash, Qt::LeftButton);
  QCOMPARE(LogLines(form), QStringList({QString::fromStdString(
                               "Cannot open the board log " + log +
                               " (No such file or directory); nothing was sent to the device.")}));
  QVERIFY(t.Dialogs.empty());
  QVERIFY(form.Panel->isEnabled());
}

// With [Signature] Require=yes, a package without a good signature is
// refused after it was read: one line says why, and the device hears nothing.
void CommandTest::requiredSignatureRefusesTheFile() {
  TestWindow t;
  const QString record = QString::fromStdString(t.Dir.Path() + "/device.record");
  QString devicePath;
  {
    DevsimProcess device({"--record", record});
    QVERIFY2(!device.Path().isEmpty(), "vireo-devsim did not report its pty");
    devicePath = device.Path();
    const std::string package = t.Dir.Write("v5.fw", ThreeRegionPackage());
    t.Answers = {package};
    QFile ini(t.SettingsFileName());
    QVERIFY(ini.open(QIODevice::WriteOnly));
    ini.write("[Ports]\nCOM57=" + device.Path().toUtf8() +
              "\n[Signature]\nKey=RWQ7rzQt2GwpSP2IwNF2PRQaMEPWrl33CBbdo9SJg4NnSX/hrgqyxO0M\nRequire=yes\n");
    ini.close();
    t.Ports = {{"COM57", device.Path(), "simulated device"}};
    TForm1 form(t.Setup());
    QTest::mouseClick(form.ButtonFlash, Qt::LeftButton);
    const QStringList lines = LogLines(form);
    QCOMPARE(lines.last(), QString::fromStdString("Signature: no signature file (" + package +
                                                  ".minisig); a signature is required: nothing is sent"));
    QVERIFY(!lines.contains("Connecting...."));
    QVERIFY(form.Panel->isEnabled());
  }
  QFile file(record);
  QVERIFY(file.open(QIODevice::ReadOnly));
  QVERIFY2(!file.readAll().contains("request"), "the device heard a request");
}

void CommandTest::closeDuringCommandWaitsForItsEnd() {
  DevsimProcess device;
  QVERIFY2(!device.Path().isEmpty(), "vireo-devsim did not report its pty");
  TestWindow t;
  t.Answers = {t.Dir.Write("v5.fw", ThreeRegionPackage())};
  auto form = PinnedWindow(t, device.Path());
  QVERIFY(form);

  // The user closes the window in the middle of the flash transfer.
  bool closeAccepted = true;
  int linesAtClose = -1;
  QTimer user;
  user.setInterval(0);
  connect(&user, &QTimer::timeout, [&] {
    if (linesAtClose < 0 && LogLines(*form).contains("Flash sending...")) {
      linesAtClose = static_cast<int>(LogLines(*form).size());
      closeAccepted = form->close();
    }
  });
  user.start();
  QTest::mouseClick(form->ButtonFlash, Qt::LeftButton);
  user.stop();

  QVERIFY(linesAtClose > 0);
  QVERIFY(!closeAccepted);
  // The command ran to its end with the window still there.
  QCOMPARE(LogLines(*form).mid(LogLines(*form).size() - 2), QStringList({"Upgrade completed.", "Port disconnected."}));
  QVERIFY(!form->ComSocket.IsOpen());
  QVERIFY(form->ClosePending());
  QVERIFY(form->isVisible());
  // Then it closes by itself.
  QTRY_VERIFY(!form->isVisible());
  QVERIFY(device.EndsByItself());
}

// The USB adapter is pulled out during the flash region and plugged in again:
// the upgrade fails with its error lines, the window is usable at once, and
// the next upgrade through the same COM name (pinned to the adapter's link,
// as to a /dev/serial/by-id name) connects and goes through.
void CommandTest::vanishingDeviceLeavesTheWindowUsable() {
  TestWindow t;
  const QString link = QString::fromStdString(t.Dir.Path() + "/adapter");
  t.Answers = {t.Dir.Write("v5.fw", ThreeRegionPackage()), t.Dir.Path() + "/v5.fw"};
  std::unique_ptr<TForm1> form;
  {
    DevsimProcess device({"--link", link, "--fault", "flash:1:1=vanish"});
    QVERIFY2(!device.Path().isEmpty(), "vireo-devsim did not report its pty");
    form = PinnedWindow(t, link);
    QVERIFY(form);
    QTest::mouseClick(form->ButtonFlash, Qt::LeftButton);

    const QStringList log = LogLines(*form);
    QCOMPARE(log.mid(log.size() - 6),
             QStringList({"   Sending page: 2/5...", "      Wwaiting for confirmation...",
                          "      Confirmation error - attempt 1/5.", "   Sending page: 2/5...", "Flash sending error.",
                          "Port disconnected."}));
    QVERIFY(!log.contains("Upgrade completed."));
    QVERIFY(form->Panel->isEnabled());
    QVERIFY(!form->CommandRunning());
    QVERIFY(!form->ComSocket.IsOpen());
    // The simulated adapter is gone: the program ended by itself.
    QVERIFY(device.EndsByItself());
  }

  DevsimProcess device({"--link", link});
  QVERIFY2(!device.Path().isEmpty(), "vireo-devsim did not report its pty");
  const int before = static_cast<int>(LogLines(*form).size());
  QTest::mouseClick(form->ButtonFlash, Qt::LeftButton);
  const QStringList log = LogLines(*form).mid(before);
  QCOMPARE(log.mid(6, 4), QStringList({"Connecting....", "Connected.", "Port: COM57", "Baudrate: 9600"}));
  QCOMPARE(log.mid(log.size() - 3), QStringList({"Device restart ...", "Upgrade completed.", "Port disconnected."}));
  QVERIFY(form->Panel->isEnabled());
  QVERIFY(device.EndsByItself());
}

void CommandTest::closeWhileTheDialogIsOpen() {
  TestWindow t;
  TForm1Setup setup = t.Setup();
  TForm1* window = nullptr;
  bool closeAccepted = true;
  setup.OpenDialog = [&](QWidget*, const OpenDialogSetup&) -> std::optional<std::string> {
    closeAccepted = window->close();
    return std::nullopt;
  };
  TForm1 form(setup);
  window = &form;
  form.show();
  QTest::mouseClick(form.Button1, Qt::LeftButton);
  QVERIFY(!closeAccepted);
  QVERIFY(form.Panel->isEnabled());
  QTRY_VERIFY(!form.isVisible());
  QCOMPARE(form.Memo->toPlainText(), QString());
}

// Another run (the command line, a second window) holds the device: the
// window says so in its log and runs nothing, not even the file dialog; once
// the other run has let go, the command runs as ever.
void CommandTest::portHeldByAnotherRun() {
  DevsimProcess device;
  QVERIFY2(!device.Path().isEmpty(), "vireo-devsim did not report its pty");
  TestWindow t;
  t.Answers = {t.Dir.Write("v5.fw", ThreeRegionPackage())};
  auto form = PinnedWindow(t, device.Path());
  QVERIFY(form);
  vireo::PortLock other;
  QVERIFY2(other.Take(device.Path().toStdString()), other.Why().c_str());

  QTest::mouseClick(form->ButtonFlash, Qt::LeftButton);
  QCOMPARE(LogLines(*form), QStringList({QString::fromStdString(
                                "Port COM57 is held by another Vireo Boot Loader run: PID " + std::to_string(::getpid()) +
                                " (" + vireo::PortLockName(device.Path().toStdString()) + ").")}));
  QVERIFY(t.Dialogs.empty());
  QVERIFY(form->Panel->isEnabled());
  QVERIFY(!form->ComSocket.IsOpen());

  other.Release();
  QTest::mouseClick(form->ButtonFlash, Qt::LeftButton);
  QCOMPARE(t.Dialogs.size(), std::size_t{1});
  const QStringList log = LogLines(*form);
  QCOMPARE(log.mid(log.size() - 3), QStringList({"Device restart ...", "Upgrade completed.", "Port disconnected."}));
  QVERIFY(device.EndsByItself());
}

void CommandTest::escapedExceptionEndsTheProgram_data() {
  QTest::addColumn<bool>("standard");
  QTest::addColumn<QString>("message");
  QTest::newRow("standard exception") << true << "out of buffers";
  QTest::newRow("any other thrown object") << false << "";
}

void CommandTest::escapedExceptionEndsTheProgram() {
  QFETCH(bool, standard);
  QFETCH(QString, message);
  TestWindow t;
  TForm1Setup setup = t.Setup();
  setup.OpenDialog = [standard](QWidget*, const OpenDialogSetup&) -> std::optional<std::string> {
    if (standard) throw std::runtime_error("out of buffers");
    throw 42;
  };
  TForm1 form(setup);
  form.show();
  // The exception does not unwind through Qt's event delivery: the click
  // returns, the panel is unlocked, and the start-up gets the message for
  // its error box.
  QTest::mouseClick(form.ButtonFlash, Qt::LeftButton);
  QVERIFY(form.Panel->isEnabled());
  QVERIFY(!form.CommandRunning());
  QString shown = QStringLiteral("untouched");
  QVERIFY(TakeEscapedException(shown));
  QCOMPARE(shown, message);
  QVERIFY(!TakeEscapedException(shown));
}

QTEST_MAIN(CommandTest)
#include "CommandTest.moc"
