// Belmirra: records a sung take over an accompaniment. Opens the sound server, builds the
// player and the recorder on it, and shows the window until it is closed.
#include <QApplication>
#include <memory>

#include "app/event_loop_instant.h"
#include "app/main_window.h"
#include "app/qt_dialogs.h"
#include "audio/pulse_device.h"
#include "audio/ui_instant_device.h"
#include "media/player/media_player.h"
#include "media/recorder/wave_recorder.h"

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  QtDialogs dialogs;

  // Declared first, so it outlives the window and both components attached to it.
  audio::PulseDeviceResult sound = audio::openPulseDevice("Belmirra");
  if (!sound.device) {
    dialogs.message(QStringLiteral("没有可用的声音服务器，无法播放伴奏和录音。\n") +
                    QString::fromStdString(sound.error));
    return 1;
  }

  // The components read the clock through this, so each click is handled at one instant.
  audio::UiInstantDevice device(*sound.device);
  EventLoopInstant eventLoopInstant(device);

  Form1 window(std::make_unique<media::MediaPlayer>(device),
               std::make_unique<media::WaveRecorder>(device), dialogs);
  dialogs.setParentWidget(&window);
  window.show();
  return application.exec();
}
