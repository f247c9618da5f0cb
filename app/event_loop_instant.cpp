/*
 * Ties the instant's release to the current thread's event dispatcher for as long as this object
 * lives.
 */
#include "app/event_loop_instant.h"

#include <QAbstractEventDispatcher>
#include <QObject>

EventLoopInstant::EventLoopInstant(UiInstantDevice& device) {
  QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
  const auto release = [&device] { device.releaseInstant(); };
  aboutToBlock_ = QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, release);
  awake_ = QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, release);
}

EventLoopInstant::~EventLoopInstant() {
  // No receiver object bounds these lambdas, so they must be cut before their device reference
  // dangles.
  QObject::disconnect(aboutToBlock_);
  QObject::disconnect(awake_);
}
