#include "app/main_window.h"

#include <QCloseEvent>
#include <QDateTime>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>

#include "media/recorder_position.h"

namespace {

// Captions, label texts and messages, exactly as the singer sees them.
const QString kCaption = QStringLiteral("Orvanta -Tessoly");
const QString kOpenFile = QStringLiteral("打开文件");
const QString kStart = QStringLiteral("开始播放 开始录音");
const QString kStop = QStringLiteral("停止播放 停止录音");
const QString kPause = QStringLiteral("暂停 歇一下");
const QString kResume = QStringLiteral("继续 休息好了");
const QString kFrame1 = QStringLiteral("更改以前唱错的(悔棋)");
const QString kBegin = QStringLiteral("开始更改流程");
const QString kResing = QStringLiteral("开始补唱这一句");
const QString kEnd = QStringLiteral("这句唱完了，结束修改");
const QString kSave = QStringLiteral("保存录音");
const QString kText1 = QStringLiteral("Text1");

const QString kRecording = QStringLiteral("正在录音");
const QString kPaused = QStringLiteral("暂停中……");
const QString kCorrecting = QStringLiteral("修改流程中……");
const QString kResinging = QStringLiteral("你正在补唱以前的错误，别忘了唱完以后立即按下结束修改");

const QString kAskAddress = QStringLiteral("请输入  背景音乐（配音） 的地址");
const QString kAskFileName = QStringLiteral("请输入  您唱的录音要保存的文件名");
const QString kDefaultFileName = QStringLiteral("我的歌.wav");
const QString kNotFinished = QStringLiteral("还没有唱完呢，您必须按“停止播放 停止录音”");
const QString kAlreadyCorrecting =
    QStringLiteral("正在修改呢，你必须点击“修改好了”来结束修改再说 ");
const QString kHowToRetake = QStringLiteral(
    "现在，请调整音乐到你唱错的那句前面（直接拖动播放器滑块 只能拖向唱过了的部分）\r\n"
    "点击“开始修补”立刻跟着音乐唱，唱完那一句需要重唱的句子后，请点击“修改好了”");
const QString kNotCorrecting = QStringLiteral("你没有点“开始修改”");
const QString kNotSungYet = QStringLiteral("这句你还没唱过呢！");
const QString kPausedForYou =
    QStringLiteral("我们为了让您歇口气，帮您按下了暂停，如果您喘了口气要继续唱，请按“继续”");
const QString kAskOtherFileName = QStringLiteral("录音没有保存。请输入另一个文件名：");
// Said when a save found nothing to write: no take open, or one that no sound ever reached.
const QString kNothingToSave = QStringLiteral(
    "录音里什么声音也没有，没有保存文件。请确认声音服务器在运行、话筒已接好，再重新录一次。");
// Asked before a take that was never saved is thrown away, by closing the window or by
// starting a new take: Yes throws it away.
const QString kDropUnsaved = QStringLiteral("录音还没有保存，确定不要这段录音了吗？");
// Asked before a save replaces a file that the take now open did not write; %1 is its path.
const QString kAskReplace =
    QStringLiteral("文件“%1”已经存在，不是这次录音保存的。要用这次的录音替换它吗？");

// Asked at start for each take an earlier run left unsaved: %1 when it began, %2 its length,
// %3 the file name typed at its start. Yes saves it.
const QString kOfferUnsaved = QStringLiteral(
    "上次有一段录音没来得及保存程序就结束了：%1开始唱的，长%2，原本要保存为“%3”。现在保存它吗？");
// Added when the takes kept on disk pass 1 GiB; %1 is their size in GiB.
const QString kKeptTakesSize = QStringLiteral("\r\n（没有保存的录音已占用 %1 GB 磁盘空间。）");
// Asked after No to the offer: Yes deletes the take for good.
const QString kConfirmDelete =
    QStringLiteral("不保存的话，这段录音会被永久删除，再也找不回来。确定删除它吗？");
const QString kCannotReopen = QStringLiteral("这段录音读不出来了，没法保存。");
constexpr std::uint64_t kKeptTakesWarning = std::uint64_t{1} << 30;

// "2025年3月7日 21:05".
QString sungAt(std::int64_t milliseconds) {
  return QDateTime::fromMSecsSinceEpoch(milliseconds)
      .toString(QStringLiteral("yyyy年M月d日 HH:mm"));
}

// "3分25秒", or "25秒" under a minute.
QString lengthText(double milliseconds) {
  const auto seconds = static_cast<long long>(milliseconds / 1000.0 + 0.5);
  if (seconds < 60) return QStringLiteral("%1秒").arg(seconds);
  return QStringLiteral("%1分%2秒").arg(seconds / 60).arg(seconds % 60);
}

// The window's figures are in twips: 15 make a pixel at 96 dots per inch.
constexpr int kTwipsPerPixel = 15;

// Where a control sits in its parent, in twips.
struct Twips {
  int left, top, width, height;
};

void place(QWidget* widget, const Twips& at) {
  widget->setGeometry(at.left / kTwipsPerPixel, at.top / kTwipsPerPixel, at.width / kTwipsPerPixel,
                      at.height / kTwipsPerPixel);
}

QPushButton* makeButton(QWidget* parent, const char* name, const QString& text, const Twips& at) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(QString::fromLatin1(name));
  place(button, at);
  // No button is the default one: Enter in the window presses none of them.
  button->setAutoDefault(false);
  button->setDefault(false);
  return button;
}

QGroupBox* makeFrame(QWidget* parent, const char* name, const QString& title, const Twips& at) {
  auto* frame = new QGroupBox(title, parent);
  frame->setObjectName(QString::fromLatin1(name));
  place(frame, at);
  frame->setFocusPolicy(Qt::NoFocus);
  return frame;
}

std::string utf8(const QString& text) { return text.toStdString(); }

}  // namespace

Form1::Form1(std::unique_ptr<media::AccompanimentPlayer> player,
             std::unique_ptr<media::VoiceRecorder> recorder, Dialogs& dialogs)
    : player_(std::move(player)), recorder_(std::move(recorder)), dialogs_(dialogs) {
  buildControls();
  // The face shows the take through a read-only view; neither component knows the other.
  player_->setTakeView(recorder_->takeView());
  connectHandlers();
  load();
}

// The recorder goes first (members end in reverse order); the face must not read its view then.
Form1::~Form1() { player_->setTakeView(nullptr); }

void Form1::buildControls() {
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(kCaption);
  resize(7125 / kTwipsPerPixel, 5250 / kTwipsPerPixel);

  // Controls are made in their tab order: Qt's focus chain follows creation, and
  // setTabOrder below leaves out the frames, the label and the stand-in, which take no focus.

  // The player keeps its face; the window only seats it. Its own controls are locked until a
  // retake begins.
  play_ = player_->widget();
  play_->setParent(this);
  play_->setObjectName(QStringLiteral("play"));
  place(play_, {0, 0, 5415, 3255});
  player_->setEnabled(false);

  // The recorder has no face: an invisible stand-in holds its place and its name.
  rec_ = new QWidget(this);
  rec_->setObjectName(QStringLiteral("rec"));
  place(rec_, {120, 5280, 6885, 495});
  rec_->setFocusPolicy(Qt::NoFocus);
  rec_->hide();

  command3_ = makeButton(this, "Command3", kOpenFile, {5400, 0, 1815, 495});

  text1_ = new QLineEdit(kText1, this);
  text1_->setObjectName(QStringLiteral("Text1"));
  place(text1_, {3600, 5880, 2415, 495});

  command1_ = makeButton(this, "Command1", kStart, {5400, 600, 1695, 495});
  command2_ = makeButton(this, "Command2", kStop, {5400, 1080, 1695, 495});
  command2_->setEnabled(false);
  command6_ = makeButton(this, "Command6", kPause, {5400, 1800, 1695, 495});

  frame1_ = makeFrame(this, "Frame1", kFrame1, {0, 3360, 3375, 1815});
  command5_ = makeButton(frame1_, "Command5", kBegin, {120, 240, 3135, 255});
  hui_ = makeFrame(frame1_, "hui", QString(), {240, 480, 2895, 1215});
  command4_ = makeButton(hui_, "Command4", kEnd, {120, 720, 2655, 375});
  command7_ = makeButton(hui_, "Command7", kResing, {120, 240, 2655, 375});

  command8_ = makeButton(this, "Command8", kSave, {3720, 4800, 3255, 375});

  zhuang_ = new QLabel(this);
  zhuang_->setObjectName(QStringLiteral("zhuang"));
  place(zhuang_, {3840, 3360, 3015, 1215});
  zhuang_->setFocusPolicy(Qt::NoFocus);
  zhuang_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  zhuang_->setWordWrap(true);
  zhuang_->setTextFormat(Qt::PlainText);
  QFont font;
  // A Kai face stands in for 隶书 where it is missing, then any CJK serif.
  font.setFamilies({QStringLiteral("隶书"), QStringLiteral("LiSu"), QStringLiteral("AR PL UKai CN"),
                    QStringLiteral("Noto Serif CJK SC")});
  font.setPointSize(18);
  font.setWeight(QFont::Normal);
  zhuang_->setFont(font);
  QPalette palette = zhuang_->palette();
  palette.setColor(QPalette::WindowText, QColor(255, 0, 0));
  palette.setColor(QPalette::Window, palette.color(QPalette::Button));
  zhuang_->setPalette(palette);
  zhuang_->setAutoFillBackground(true);

  // Where a button and the player overlap, the button is seen and clicked.
  for (QPushButton* button : {command3_, command1_, command2_, command6_}) button->raise();

  const QList<QWidget*> tabOrder = {play_,     rec_,      command3_, text1_,    command1_,
                                    command2_, command6_, frame1_,   command5_, hui_,
                                    command4_, command7_, command8_, zhuang_};
  for (qsizetype i = 1; i < tabOrder.size(); ++i) setTabOrder(tabOrder[i - 1], tabOrder[i]);
}

void Form1::connectHandlers() {
  connect(command3_, &QPushButton::clicked, this, &Form1::on_Command3_clicked);
  connect(command1_, &QPushButton::clicked, this, &Form1::on_Command1_clicked);
  connect(command2_, &QPushButton::clicked, this, &Form1::on_Command2_clicked);
  connect(command6_, &QPushButton::clicked, this, &Form1::on_Command6_clicked);
  connect(command8_, &QPushButton::clicked, this, &Form1::on_Command8_clicked);
  connect(command5_, &QPushButton::clicked, this, &Form1::on_Command5_clicked);
  connect(command7_, &QPushButton::clicked, this, &Form1::on_Command7_clicked);
  connect(command4_, &QPushButton::clicked, this, &Form1::on_Command4_clicked);
}

void Form1::load() {
  recorder_->setCommand("close");
  player_->settings().setAutoStart(false);
  player_->settings().setVolume(100);
}

void Form1::on_Command3_clicked() {
  text1_->setText(QString::number(media::roundRecorderPosition(recorder_->Position())));
  const QString address = dialogs_.input(kAskAddress, QString());
  player_->setURL(utf8(address));
  player_->controls().stop();
}

void Form1::on_Command1_clicked() {
  // A new take closes the open one unsaved; one click must not lose minutes of singing.
  if (recorder_->hasUnsavedAudio() && !dialogs_.question(kDropUnsaved)) return;
  recorder_->setCommand("close");
  recorder_->setNotify(false);
  recorder_->setWait(true);
  recorder_->setShareable(false);
  recorder_->setDeviceType("WaveAudio");
  recorder_->setFileName(utf8(dialogs_.input(kAskFileName, kDefaultFileName)));
  recorder_->setCommand("Open");
  player_->controls().play();
  recorder_->setCommand("Record");
  command1_->setEnabled(false);
  command2_->setEnabled(true);
  zhuang_->setText(kRecording);
}

void Form1::on_Command2_clicked() {
  player_->controls().stop();
  recorder_->setCommand("Stop");
  command1_->setEnabled(true);
  command2_->setEnabled(false);
  zhuang_->setText(QString());
}

void Form1::on_Command6_clicked() {
  // The caption alone says whether this click pauses or resumes.
  if (command6_->text() == kPause) {
    recorder_->setFrom(media::roundRecorderPosition(recorder_->Position()));
    recorder_->setCommand("Stop");
    player_->controls().pause();
    command6_->setText(kResume);
    zhuang_->setText(kPaused);
  } else {
    recorder_->setCommand("Record");
    player_->controls().play();
    command6_->setText(kPause);
    zhuang_->setText(kRecording);
  }
}

void Form1::on_Command8_clicked() {
  // Only a halted take may be saved; the last command word tells.
  if (recorder_->Command() != "Stop") {
    dialogs_.message(kNotFinished);
    return;
  }
  bool saveGiven = false;
  if (saveAskingFirst(saveGiven)) return;
  // Given up, the take stays in memory as it is; the stop word given again (which changes
  // nothing else) lets the next click on save try once more.
  if (saveGiven) recorder_->setCommand("Stop");
}

bool Form1::saveAskingFirst(bool& saveGiven) {
  // A take that could not be written, or that the singer would not let replace a file it did
  // not write, is still held: offer another name until one works or the singer gives up.
  for (;;) {
    if (recorder_->saveReplacesOtherFile() &&
        !dialogs_.question(kAskReplace.arg(QString::fromStdString(recorder_->savePath())))) {
      if (!askForAnotherFileName()) return false;
      continue;
    }
    recorder_->setCommand("save");
    // An empty WAV would pass for a take that was sung; the singer is told instead, and the
    // take stays as it is.
    if (recorder_->saveFoundNothing()) {
      dialogs_.message(kNothingToSave);
      return false;
    }
    saveGiven = true;
    const std::string error = recorder_->saveError();
    if (error.empty()) return true;
    dialogs_.message(QString::fromStdString(error));
    if (!askForAnotherFileName()) return false;
  }
}

void Form1::offerUnsavedTakes() {
  const std::vector<media::UnsavedTake> takes = recorder_->unsavedTakes();
  if (takes.empty()) return;
  const std::uint64_t kept = recorder_->unsavedTakesBytes();
  for (const media::UnsavedTake& take : takes) {
    QString text = kOfferUnsaved.arg(sungAt(take.sungAtMs), lengthText(take.milliseconds),
                                     QString::fromStdString(take.fileName));
    if (kept > kKeptTakesWarning)
      text += kKeptTakesSize.arg(static_cast<double>(kept) / kKeptTakesWarning, 0, 'f', 1);
    if (dialogs_.question(text)) {
      if (!recorder_->reopenUnsavedTake(take.id)) {
        dialogs_.message(kCannotReopen);
        continue;
      }
      bool saveGiven = false;
      saveAskingFirst(saveGiven);
      // Saved, the take goes; given up, it stays for the next start. The recorder is left
      // closed, as the load step left it.
      recorder_->setCommand("close");
    } else if (dialogs_.question(kConfirmDelete)) {
      recorder_->deleteUnsavedTake(take.id);
    }
  }
}

bool Form1::askForAnotherFileName() {
  // The whole path, so the singer sees where the take would have gone.
  const std::string path = recorder_->savePath();
  const QString name = dialogs_.input(
      kAskOtherFileName, QString::fromStdString(path.empty() ? recorder_->FileName() : path));
  if (name.isEmpty()) return false;
  recorder_->setFileName(utf8(name));
  return true;
}

void Form1::on_Command5_clicked() {
  if (correcting_) {
    dialogs_.message(kAlreadyCorrecting);
    return;
  }
  correcting_ = true;
  savedPosition_ = player_->controls().currentPosition();
  player_->controls().pause();
  recorder_->setCommand("Stop");
  dialogs_.message(kHowToRetake);
  player_->setEnabled(true);
  zhuang_->setText(kCorrecting);
}

void Form1::on_Command7_clicked() {
  if (!correcting_) {
    dialogs_.message(kNotCorrecting);
    return;
  }
  // A line can only be re-sung where the take already has one.
  if (player_->controls().currentPosition() > savedPosition_) {
    dialogs_.message(kNotSungYet);
    return;
  }
  recorder_->setCommand("stop");
  recorder_->setFrom(media::toRecorderPosition(player_->controls().currentPosition()));
  recorder_->setCommand("Record");
  player_->controls().play();
  zhuang_->setText(kResinging);
}

void Form1::on_Command4_clicked() {
  correcting_ = false;
  player_->controls().setCurrentPosition(savedPosition_);
  player_->controls().pause();
  recorder_->setCommand("Stop");
  recorder_->setFrom(media::toRecorderPosition(savedPosition_));
  command6_->setText(kResume);
  dialogs_.message(kPausedForYou);
  player_->setEnabled(false);
}

void Form1::closeEvent(QCloseEvent* event) {
  if (recorder_->hasUnsavedAudio()) {
    if (!dialogs_.question(kDropUnsaved)) {
      event->ignore();
      return;
    }
    // Let go on purpose: not kept for the next start to offer back.
    recorder_->letTakeGo();
  }
  event->accept();
}
