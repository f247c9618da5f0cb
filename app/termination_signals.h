// SIGTERM and SIGHUP (the desktop session ending, a terminal closing, a service manager's stop)
// turned into a Qt signal on the UI thread. The handler itself only writes the signal's number
// into a pipe (a self-pipe: nothing else is safe in a handler); a QSocketNotifier on the pipe's
// other end emits received() from the event loop. Once one has come, the system's default
// handling is back, so a second one ends the program at once, should closing hang.
#pragma once

#include <QObject>
#include <memory>

class QSocketNotifier;

class TerminationSignals final : public QObject {
  Q_OBJECT

 public:
  // UI thread. Catches the signals from now on; one such object at a time.
  explicit TerminationSignals(QObject* parent = nullptr);
  // UI thread. The default handling is back.
  ~TerminationSignals() override;

 signals:
  void received(int signal);

 private:
  void readPipe();

  int pipe_[2] = {-1, -1};
  std::unique_ptr<QSocketNotifier> notifier_;
};
