// The real boxes: their title, texts, buttons, and what each answer returns.
#include "app/qt_dialogs.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <functional>

namespace {

// Runs `answer` on the modal box once it is up, from inside its event loop.
void whenShown(std::function<void(QWidget*)> answer) {
  // The dialog calls block in their own event loop, so the answer is queued before the call and
  // the zero timer fires once that loop turns. `answer` is captured by copy because this function
  // has returned by then.
  QTimer::singleShot(0, [answer] {
    QWidget* box = QApplication::activeModalWidget();
    ASSERT_NE(box, nullptr);
    answer(box);
  });
}

// The buttons' texts, sorted; a button with a picture shows as "text+icon".
QStringList buttonTexts(QWidget* box) {
  QStringList texts;
  for (QAbstractButton* button : box->findChildren<QDialogButtonBox*>().front()->buttons()) {
    // The suffix makes a plain expected text fail to match when a style adds a picture to the
    // button.
    texts << button->text() + (button->icon().isNull() ? "" : "+icon");
  }
  // Button order differs between platforms, so expected lists are in sorted order, not in the
  // order on screen.
  texts.sort();
  return texts;
}

TEST(QtDialogs, MessageHasTheTitleTheTextAndOnlyOk) {
  QtDialogs dialogs;
  // Proves that the checks in the callback ran to their end. Capturing it by reference works
  // because the callback runs before message() returns.
  bool seen = false;
  whenShown([&](QWidget* widget) {
    auto* box = qobject_cast<QMessageBox*>(widget);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), "Belmirra");
    EXPECT_EQ(box->text(), "这句你还没唱过呢！");
    EXPECT_EQ(box->icon(), QMessageBox::NoIcon);
    EXPECT_EQ(buttonTexts(box), QStringList{"确定"});
    seen = true;
    box->button(QMessageBox::Ok)->click();
  });
  dialogs.message("这句你还没唱过呢！");
  EXPECT_TRUE(seen);
}

TEST(QtDialogs, InputShowsThePromptAndDefaultAndReturnsEmptyOnCancel) {
  struct Case {
    const char* name;
    // A null QString and an empty one differ here: QString() leaves the default alone, while ""
    // clears the field.
    QString typed;  // null: keep the default
    bool ok;
    QString returned;
  };
  const Case cases[] = {
      {"OK keeps the default", QString(), true, "我的歌.wav"},
      {"OK with a typed name", "第二遍.wav", true, "第二遍.wav"},
      {"OK with the name cleared", "", true, ""},
      {"Cancel", "typed but cancelled.wav", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QtDialogs dialogs;
    whenShown([&](QWidget* widget) {
      auto* box = qobject_cast<QInputDialog*>(widget);
      ASSERT_NE(box, nullptr);
      EXPECT_EQ(box->windowTitle(), "Belmirra");
      EXPECT_EQ(box->labelText(), "请输入  您唱的录音要保存的文件名");
      EXPECT_EQ(box->textValue(), "我的歌.wav");
      EXPECT_EQ(buttonTexts(box), (QStringList{"取消", "确定"}));
      if (!c.typed.isNull()) box->findChild<QLineEdit*>()->setText(c.typed);
      // Both calls end the modal loop and let input() return. Cancelling drops the typed text, so
      // the caller gets the same empty string as for a cleared name.
      c.ok ? box->accept() : box->reject();
    });
    EXPECT_EQ(dialogs.input("请输入  您唱的录音要保存的文件名", "我的歌.wav"), c.returned);
  }
}

TEST(QtDialogs, QuestionIsYesOrNoAndDefaultsToNo) {
  for (const bool yes : {true, false}) {
    QtDialogs dialogs;
    whenShown([&](QWidget* widget) {
      auto* box = qobject_cast<QMessageBox*>(widget);
      ASSERT_NE(box, nullptr);
      EXPECT_EQ(box->windowTitle(), "Belmirra");
      EXPECT_EQ(buttonTexts(box), (QStringList{"否", "是"}));
      EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::No));
      // The click closes the box, and the pressed button alone decides what question() returns.
      box->button(yes ? QMessageBox::Yes : QMessageBox::No)->click();
    });
    EXPECT_EQ(dialogs.question("录音还没有保存，确定不要这段录音了吗？"), yes);
  }
}

}  // namespace
