// The window as the program builds it, on the real sound server the harness runs: the real
// player and recorder on the sound-server device, each click's handler at one instant of the
// clock, and the boxes answered by the test. Nothing reaches the server until a click wants the
// streams.
#pragma once

#include <QTest>
#include <memory>

#include "app/event_loop_instant.h"
#include "app/main_window.h"
#include "app/ui_instant_device.h"
#include "audio/sound_server_device.h"
#include "media/player/media_player.h"
#include "media/recorder/wave_recorder.h"
#include "tests/app/fakes.h"

class WindowOnRealServer {
 public:
  WindowOnRealServer()
      : instant_(sound),
        eventLoopInstant_(instant_),
        player_(new media::MediaPlayer(instant_)),
        recorder_(new media::WaveRecorder(instant_)),
        form(std::unique_ptr<media::MediaPlayer>(player_),
             std::unique_ptr<media::WaveRecorder>(recorder_), dialogs) {}

  // Shows the window; false if it never appeared.
  bool show() {
    form.show();
    return QTest::qWaitForWindowExposed(&form);
  }
  media::MediaPlayer& player() { return *player_; }
  const media::WaveRecorder& recorder() const { return *recorder_; }

  audio::SoundServerDevice sound{"Belmirra tests"};
  CallLog log;
  FakeDialogs dialogs{log};

 private:
  UiInstantDevice instant_;
  EventLoopInstant eventLoopInstant_;
  media::MediaPlayer* player_;     // owned by the form
  media::WaveRecorder* recorder_;  // owned by the form

 public:
  Form1 form;
};
