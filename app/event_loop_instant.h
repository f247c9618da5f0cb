// Lets the device's held instant go each time the UI's event loop is about to wait, in the main
// loop and in the loops of modal boxes alike, so each turn of the loop (one click's handler,
// or the part of it after a box closed) happens at one instant on the clock.
#pragma once

#include <QMetaObject>

#include "audio/ui_instant_device.h"

class EventLoopInstant {
 public:
  // UI thread, once the application object exists.
  explicit EventLoopInstant(audio::UiInstantDevice& device);
  ~EventLoopInstant();
  EventLoopInstant(const EventLoopInstant&) = delete;
  EventLoopInstant& operator=(const EventLoopInstant&) = delete;

 private:
  QMetaObject::Connection connection_;
};
