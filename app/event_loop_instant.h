// Lets the device's held instant go at each end and each start of a turn of the UI's event
// loop: when it is about to wait and when it wakes, in the main loop and in the loops of modal
// boxes alike. So each turn (one click's handler, or the part of it after a box closed) happens
// at one instant on the clock however long it takes, and a loop kept busy, which never waits,
// still sees time pass from one turn to the next.
#pragma once

#include <QMetaObject>

#include "app/ui_instant_device.h"

class EventLoopInstant {
 public:
  // UI thread, once the application object exists.
  explicit EventLoopInstant(UiInstantDevice& device);
  ~EventLoopInstant();
  EventLoopInstant(const EventLoopInstant&) = delete;
  EventLoopInstant& operator=(const EventLoopInstant&) = delete;

 private:
  QMetaObject::Connection aboutToBlock_;
  QMetaObject::Connection awake_;
};
