// The window as it is built: every control, its place, its text and state, the label's look,
// the order of the focus, and that nothing moves when the window is resized.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontInfo>
#include <QGroupBox>
#include <QTest>

#include "tests/app/window_on_fakes.h"

namespace {

// Builds the window on fakes, shows it, and compares the real Qt widgets with fixed expectations.
// Each test gets its own window from the fixture, so a resize or a changed label text cannot leak
// into the next one. The table of these rows drives the check of every listed control's class,
// parent, geometry, text and state; the other tests look at what a table cannot express, such as
// stacking, fonts, focus order and behaviour on resize.
struct ControlCase {
  const char* name;
  const char* className;
  const char* parent;
  QRect geometry;
  const char* text;  // caption, title or contents; null where the control has none
  bool enabled;
  bool visible;
};

// Twips from the window's table, divided by 15.
const ControlCase kControls[] = {
    {"Command3", "QPushButton", "Form1", {360, 0, 121, 33}, "打开文件", true, true},
    {"Command1", "QPushButton", "Form1", {360, 40, 113, 33}, "开始播放 开始录音", true, true},
    {"Command2", "QPushButton", "Form1", {360, 72, 113, 33}, "停止播放 停止录音", false, true},
    {"Command6", "QPushButton", "Form1", {360, 120, 113, 33}, "暂停 歇一下", true, true},
    {"Frame1", "QGroupBox", "Form1", {0, 224, 225, 121}, "更改以前唱错的(悔棋)", true, true},
    {"Command5", "QPushButton", "Frame1", {8, 16, 209, 17}, "开始更改流程", true, true},
    {"hui", "QGroupBox", "Frame1", {16, 32, 193, 81}, "", true, true},
    {"Command7", "QPushButton", "hui", {8, 16, 177, 25}, "开始补唱这一句", true, true},
    {"Command4", "QPushButton", "hui", {8, 48, 177, 25}, "这句唱完了，结束修改", true, true},
    {"zhuang", "QLabel", "Form1", {256, 224, 201, 81}, "", true, true},
    {"Command8", "QPushButton", "Form1", {248, 320, 217, 25}, "保存录音", true, true},
    {"rec", "QWidget", "Form1", {8, 352, 459, 33}, nullptr, true, false},
    {"Text1", "QLineEdit", "Form1", {240, 392, 161, 33}, "Text1", true, true},
};

// Tries the widget kinds in turn, since Qt has no common text accessor for them. A row whose
// `text` is null never gets here.
QString textOf(QWidget* widget) {
  if (auto* button = qobject_cast<QPushButton*>(widget)) return button->text();
  if (auto* frame = qobject_cast<QGroupBox*>(widget)) return frame->title();
  if (auto* label = qobject_cast<QLabel*>(widget)) return label->text();
  if (auto* edit = qobject_cast<QLineEdit*>(widget)) return edit->text();
  return QString();
}

class MainWindow : public testing::Test {
 protected:
  // isVisible() is true only once the window itself has been shown, so the form must be up before
  // a test body runs. A fatal failure here makes GoogleTest skip the body.
  void SetUp() override {
    w.form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.form.get()));
  }
  WindowOnFakes w;
};

TEST_F(MainWindow, IsTheFormWithItsCaptionAndClientSize) {
  EXPECT_EQ(w.form->objectName(), "Form1");
  EXPECT_STREQ(w.form->metaObject()->className(), "Form1");
  EXPECT_EQ(w.form->windowTitle(), "Orvanta -Tessoly");
  // The size excludes the window frame. At 350 high it ends above "rec" (y 352) and "Text1" (y
  // 392), which both lie outside the client area.
  EXPECT_EQ(w.form->size(), QSize(475, 350));
  EXPECT_TRUE(w.form->isWindow());
}

TEST_F(MainWindow, EachControlHasItsKindPlaceTextAndState) {
  for (const ControlCase& c : kControls) {
    SCOPED_TRACE(c.name);
    QWidget* widget = w.control(c.name);
    // Fatal, so a missing control ends the test before the rows after it are checked.
    ASSERT_NE(widget, nullptr);
    EXPECT_STREQ(widget->metaObject()->className(), c.className);
    ASSERT_NE(widget->parentWidget(), nullptr);
    EXPECT_EQ(widget->parentWidget()->objectName(), c.parent);
    // Geometry is relative to the parent. Command7 at (8, 16) in "hui" at (16, 32) in "Frame1" at
    // (0, 224) sits at (24, 272) on the form.
    EXPECT_EQ(widget->geometry(), c.geometry);
    if (c.text) {
      EXPECT_EQ(textOf(widget), QString::fromUtf8(c.text));
    }
    EXPECT_EQ(widget->isEnabled(), c.enabled);
    // Visible here means not hidden, not seen: Text1 counts as visible although it lies below the
    // form's lower edge, while "rec" is really hidden.
    EXPECT_EQ(widget->isVisible(), c.visible);
  }
}

TEST_F(MainWindow, ThePlayerIsEmbeddedAtTheTopLeftWithItsControlsLocked) {
  QWidget* play = w.control("play");
  EXPECT_EQ(play, w.player->widget());
  EXPECT_EQ(play->parentWidget(), w.form.get());
  EXPECT_EQ(play->geometry(), QRect(0, 0, 361, 217));
  EXPECT_TRUE(play->isVisible());
  EXPECT_FALSE(w.player->enabled());
  // The face shows the take through the recorder's read-only view, handed over by the window.
  EXPECT_NE(w.player->takeView(), nullptr);
  EXPECT_EQ(w.player->takeView(), w.recorder->takeView());
}

TEST_F(MainWindow, TheLoadStepClosesTheRecorderThenSetsUpThePlayer) {
  // The log has not been cleared, so showing the window in the fixture must add no call of its own
  // to these.
  EXPECT_LOG(w.log, {"player.enabled = false", "recorder.Command = close",
                     "player.autoStart = false", "player.volume = 100"});
  EXPECT_FALSE(w.player->autoStart());
  EXPECT_EQ(w.player->volume(), 100);
}

TEST_F(MainWindow, ButtonsHaveNoDefaultNoAccessKeyAndLieAboveThePlayer) {
  for (QPushButton* button : w.form->findChildren<QPushButton*>()) {
    // The search is recursive and also finds buttons inside the player or in separate windows;
    // only the form's own Command buttons are meant.
    if (button->window() != w.form.get() || !button->objectName().startsWith("Command")) continue;
    SCOPED_TRACE(button->objectName().toStdString());
    EXPECT_FALSE(button->autoDefault());
    EXPECT_FALSE(button->isDefault());
    // Qt turns an ampersand in a button's text into an access key.
    EXPECT_FALSE(button->text().contains('&'));
  }
  // The button column starts one pixel inside the player's right edge.
  for (const char* name : {"Command3", "Command1", "Command2", "Command6"}) {
    QPushButton* button = w.button(name);
    // The player is 361 wide and covers x 0 to 360, and the buttons start at x 360, so both claim
    // this one column. childAt() returns the topmost widget, which must be the button.
    const QPoint onTheEdge(360, button->geometry().center().y());
    EXPECT_EQ(w.form->childAt(onTheEdge), button) << name;
  }
}

TEST_F(MainWindow, TheLabelIsRedOnButtonFaceInACalligraphicFontAndWraps) {
  auto* label = w.control<QLabel>("zhuang");
  const QPalette palette = label->palette();
  EXPECT_EQ(palette.color(QPalette::WindowText), QColor(255, 0, 0));
  EXPECT_EQ(palette.color(QPalette::Window), QApplication::palette().color(QPalette::Button));
  // Without this the label would not paint its own Window colour, and the check on the palette
  // would say nothing about what is seen.
  EXPECT_TRUE(label->autoFillBackground());
  EXPECT_TRUE(label->wordWrap());
  EXPECT_EQ(label->alignment(), Qt::AlignLeft | Qt::AlignTop);

  const QFont font = label->font();
  ASSERT_FALSE(font.families().isEmpty());
  EXPECT_EQ(font.families().front(), "隶书");
  EXPECT_TRUE(font.families().contains("AR PL UKai CN"));
  EXPECT_EQ(font.pointSize(), 18);
  EXPECT_EQ(font.weight(), QFont::Normal);
  EXPECT_FALSE(font.italic());
  // Whichever of the faces this machine has is the one drawn.
  EXPECT_TRUE(font.families().contains(QFontInfo(font).family()))
      << QFontInfo(font).family().toStdString();

  // A long text wraps inside the label, which keeps its size and cuts off the rest.
  label->setText(QString(60, QChar(0x5531)));
  // The text needs more than the label's 81 pixels of height at its width of 201, so this shows it
  // overflows before the geometry is checked.
  EXPECT_GT(label->heightForWidth(label->width()), label->height());
  EXPECT_EQ(label->geometry(), QRect(256, 224, 201, 81));
}

TEST_F(MainWindow, FramesLabelAndRecorderTakeNoFocus) {
  for (const char* name : {"Frame1", "hui", "zhuang", "rec"}) {
    EXPECT_EQ(w.control(name)->focusPolicy(), Qt::NoFocus) << name;
  }
  EXPECT_NE(w.control("Text1")->focusPolicy(), Qt::NoFocus);
}

TEST_F(MainWindow, FocusChainRunsInTheGivenOrder) {
  // The chain links widgets whatever their focus policy, so the frames, the label and the recorder
  // have a place in it although Tab never stops on them.
  const QStringList order = {"play",     "rec",      "Command3", "Text1",    "Command1",
                             "Command2", "Command6", "Frame1",   "Command5", "hui",
                             "Command4", "Command7", "Command8", "zhuang"};
  QStringList seen;
  QWidget* widget = w.control("play");
  // The chain is a ring that begins and ends at "play", hence the test at the bottom. Widgets not
  // in `order`, such as inner parts of the player, are passed over.
  do {
    if (order.contains(widget->objectName()) && !seen.contains(widget->objectName())) {
      seen << widget->objectName();
    }
    widget = widget->nextInFocusChain();
  } while (widget != w.control("play"));
  EXPECT_EQ(seen, order) << seen.join(' ').toStdString();
}

TEST_F(MainWindow, TabVisitsTheEnabledControlsInOrderIncludingTheHiddenTextBox) {
  // Keyboard focus exists only in the active window; without this focusWidget() could be null and
  // the key would have no target.
  QApplication::setActiveWindow(w.form.get());
  ASSERT_TRUE(QTest::qWaitForWindowActive(w.form.get()));
  w.button("Command3")->setFocus();
  // The stop button is disabled at start, so Tab passes it by.
  for (const char* next :
       {"Text1", "Command1", "Command6", "Command5", "Command4", "Command7", "Command8"}) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    EXPECT_EQ(QApplication::focusWidget()->objectName(), next);
  }
}

TEST_F(MainWindow, ResizingMovesNothingAndOnlyEnlargingUncoversText1) {
  std::vector<std::pair<QWidget*, QRect>> before;
  // Includes nested children, so a control shifting inside a frame is caught as well.
  for (QWidget* child : w.form->findChildren<QWidget*>())
    before.emplace_back(child, child->geometry());
  EXPECT_FALSE(w.form->rect().intersects(w.control("Text1")->geometry()));

  for (const QSize size : {QSize(1000, 800), QSize(200, 120), QSize(475, 350)}) {
    w.form->resize(size);
    // Lets pending resize and layout events run first; otherwise a move they cause could come
    // after the comparison.
    QApplication::processEvents();
    for (const auto& [child, geometry] : before) {
      EXPECT_EQ(child->geometry(), geometry) << child->objectName().toStdString();
    }
  }
  // At 1000 by 800 the box, which spans x 240 to 400 and y 392 to 424, lies fully inside the form.
  w.form->resize(1000, 800);
  EXPECT_TRUE(w.form->rect().contains(w.control("Text1")->geometry()));
  w.form->showMaximized();
  QApplication::processEvents();
  EXPECT_EQ(w.control("Text1")->geometry(), QRect(240, 392, 161, 33));
}

}  // namespace
