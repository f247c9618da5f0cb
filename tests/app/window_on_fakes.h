// The window built on the test doubles, with helpers to click its buttons and read its controls.
#pragma once

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <memory>
#include <vector>

#include "app/main_window.h"
#include "tests/app/fakes.h"

class WindowOnFakes {
 public:
  WindowOnFakes() {
    auto player = std::make_unique<FakePlayer>(log);
    auto recorder = std::make_unique<FakeRecorder>(log);
    this->player = player.get();
    this->recorder = recorder.get();
    form = std::make_unique<Form1>(std::move(player), std::move(recorder), dialogs);
  }

  template <typename T = QWidget>
  T* control(const char* name) const {
    T* found = form->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  QPushButton* button(const char* name) const { return control<QPushButton>(name); }

  // A click as the singer makes it: a disabled button ignores it.
  void click(const char* name) const { button(name)->click(); }
  void clickAll(std::initializer_list<const char*> names) const {
    for (const char* name : names) click(name);
  }

  QString label() const { return control<QLabel>("zhuang")->text(); }
  QString pauseCaption() const { return button("Command6")->text(); }
  bool startEnabled() const { return button("Command1")->isEnabled(); }
  bool stopEnabled() const { return button("Command2")->isEnabled(); }
  QString text1() const { return control<QLineEdit>("Text1")->text(); }

  CallLog log;
  FakeDialogs dialogs{log};
  FakePlayer* player = nullptr;
  FakeRecorder* recorder = nullptr;
  std::unique_ptr<Form1> form;
};

// Compares logs and prints both in full, unescaped, when they differ.
#define EXPECT_LOG(actual, ...)                                                    \
  do {                                                                             \
    const CallLog expectedLog_ = __VA_ARGS__;                                      \
    EXPECT_TRUE((actual) == expectedLog_) << "calls made:\n"                       \
                                          << joined(actual) << "calls expected:\n" \
                                          << joined(expectedLog_);                 \
  } while (false)

// Runs a table of clicks, each case on a window of its own: the case's steps before the click
// (not logged), the click, the calls it made, then `check(window, case)` for what it left. A case
// has a name, before, button and calls.
template <typename Case, typename Check>
void runClickTable(const std::vector<Case>& cases, Check check) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WindowOnFakes w;
    c.before(w);
    w.log.clear();
    w.click(c.button);
    EXPECT_LOG(w.log, c.calls);
    check(w, c);
  }
}
