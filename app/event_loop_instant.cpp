#include "app/event_loop_instant.h"

#include <QAbstractEventDispatcher>
#include <QObject>

EventLoopInstant::EventLoopInstant(audio::UiInstantDevice& device)
    : connection_(QObject::connect(QAbstractEventDispatcher::instance(),
                                   &QAbstractEventDispatcher::aboutToBlock,
                                   [&device] { device.releaseInstant(); })) {}

EventLoopInstant::~EventLoopInstant() { QObject::disconnect(connection_); }
