// The accompaniment player: decodes an address (Decoder), plays it on the device with a
// sample-exact position (Transport), and shows its own face (PlayerWidget).
#pragma once

#include <QPointer>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "audio/device.h"
#include "media/accompaniment_player.h"
#include "media/player/decoded_audio.h"
#include "media/player/decoder.h"
#include "media/player/transport.h"
#include "media/take_notes.h"

namespace media {

class PlayerWidget;

// Every member is for the UI thread. Positions in the interface are seconds; the frame-based
// members below serve the player's face and the tests.
class MediaPlayer final : public AccompanimentPlayer, public PlayerControls, public PlayerSettings {
 public:
  // Attaches itself as the device's renderer (and detaches when destroyed); `device` must
  // outlive it. Starts with nothing loaded, automatic start on, volume 50 and `enabled` false.
  // It wants the device's streams from each start until it pauses, stops, loads another address
  // or is destroyed (past the end of the accompaniment it may still want them).
  explicit MediaPlayer(audio::Device& device, DecoderOptions options = {});
  ~MediaPlayer() override;
  MediaPlayer(const MediaPlayer&) = delete;
  MediaPlayer& operator=(const MediaPlayer&) = delete;

  // AccompanimentPlayer. A new address halts at the beginning and starts decoding it; with
  // automatic start on, playback begins as soon as its first frames are decoded.
  void setURL(std::string_view url) override;
  std::string URL() const override { return url_; }
  // The address as the face shows it: a local file's path (a file:// address decoded), else
  // the address without surrounding blanks or quotes.
  const std::string& shownAddress() const { return shownAddress_; }
  PlayerControls& controls() override { return *this; }
  PlayerSettings& settings() override { return *this; }
  bool enabled() const override { return enabled_; }
  void setEnabled(bool enabled) override;
  // Made on first use, so a player without a face needs no QApplication.
  QWidget* widget() override;
  void setTakeView(const TakeView* view) override;
  // The take the face shows; null for none.
  const TakeView* takeView() const { return takeView_; }

  // PlayerControls. Positions at rest lie on whole milliseconds (halves to even), and so does
  // the position read while playing: the one a pause at that instant would leave. A run that
  // is paused, stopped or moved is heard up to that resting place (playing on the fraction of
  // a millisecond still before it), so the run that resumes from it skips no frame. Playing
  // keeps time with the take: frames not decoded yet are heard as silence and the position
  // runs on.
  void play() override;
  void pause() override;
  void stop() override;
  double currentPosition() const override;
  void setCurrentPosition(double seconds) override;

  // PlayerSettings.
  bool autoStart() const override { return autoStart_; }
  void setAutoStart(bool autoStart) override { autoStart_ = autoStart; }
  int volume() const override { return volume_; }
  void setVolume(int volume) override;

  // The face's own play button: plays as play() does, with the take's frames as they are now
  // mixed in when `withVoice` and a take is open that is not being recorded into. Every other
  // start (play(), the window's) plays the accompaniment alone.
  void playFromFace(bool withVoice);
  // The face's voice toggle: while the face's own play runs, mixes the take in or leaves it out
  // from now on.
  void setVoiceMixed(bool withVoice);
  // Whether the take is mixed into what plays.
  bool voiceMixed() const { return transport_.voice() != nullptr; }

  // The frame being heard now.
  audio::Frames positionFrames() const;
  // Playing, or waiting for frames to play.
  bool playing() const;
  // Playing over frames that have not been decoded yet (a slow or stalled stream): silence is
  // heard while the position runs on.
  bool waitingForData() const;
  // What the player and the recorder share: the player tells it each address it is given, and
  // its face shows what it says about the take. Null (the default): neither. Must outlive the
  // player.
  void setTakeNotes(TakeNotes* notes) { notes_ = notes; }
  // Why the take is not safe against a crash, as the recorder says; empty when it is.
  std::string takeNotice() const { return notes_ != nullptr ? notes_->unsafeReason() : ""; }
  // What the device would have the singer know about the sound server now.
  audio::DeviceNotice deviceNotice() const { return device_.notice(); }
  // The device it plays on: the face measures its latency.
  audio::Device& device() const { return device_; }
  // Whether a take is being recorded now, as the take's view says: the face measures no latency
  // meanwhile. Without a view, never.
  bool takeRecording() const { return takeView_ != nullptr && takeView_->takeRecording(); }
  // The accompaniment being decoded; null when nothing is loaded.
  const DecodedAudio* audio() const { return audio_.get(); }

 private:
  // The face reads the player again at once: what the window just did shows without waiting
  // for the face's next look, however seldom it looks while at rest.
  void showOnFace();
  // A frame as a resting place: on the millisecond grid, and not past a known end.
  audio::Frames restingFrame(audio::Frames frame) const;
  void wantStreams(bool wanted);
  void start();
  // The take's frames to mix in now, or null.
  std::shared_ptr<const TakeFrames> voiceToMix() const;

  audio::Device& device_;
  const DecoderOptions options_;
  Transport transport_;
  std::shared_ptr<DecodedAudio> audio_;
  std::unique_ptr<Decoder> decoder_;
  std::string url_;
  std::string shownAddress_;
  bool autoStart_ = true;
  int volume_ = 50;
  bool enabled_ = false;
  bool streamsWanted_ = false;
  TakeNotes* notes_ = nullptr;
  const TakeView* takeView_ = nullptr;
  bool playingFromFace_ = false;  // the face's own play started what runs
  // The window may reparent the face and so delete it first.
  QPointer<PlayerWidget> widget_;
};

}  // namespace media
