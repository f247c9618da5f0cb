// The accompaniment player as the window sees it: an address, a transport, two settings, and a
// face of its own that the window embeds. Every member is for the UI thread.
#pragma once

#include <string>
#include <string_view>

class QWidget;

namespace media {

class TakeView;

class PlayerControls {
 public:
  virtual ~PlayerControls() = default;
  virtual void play() = 0;
  virtual void pause() = 0;
  virtual void stop() = 0;
  // The accompaniment position being heard, in seconds.
  virtual double currentPosition() const = 0;
  virtual void setCurrentPosition(double seconds) = 0;
};

class PlayerSettings {
 public:
  virtual ~PlayerSettings() = default;
  virtual bool autoStart() const = 0;
  virtual void setAutoStart(bool autoStart) = 0;
  // 0 (silent) to 100 (unity gain).
  virtual int volume() const = 0;
  virtual void setVolume(int volume) = 0;
};

class AccompanimentPlayer {
 public:
  virtual ~AccompanimentPlayer() = default;

  // Any address: a path, ~/..., file://..., or a network address. Empty unloads.
  virtual void setURL(std::string_view url) = 0;
  virtual std::string URL() const = 0;

  virtual PlayerControls& controls() = 0;
  virtual PlayerSettings& settings() = 0;

  // Whether the user may operate the player's own controls. The program's calls work either way.
  virtual bool enabled() const = 0;
  virtual void setEnabled(bool enabled) = 0;

  // The player's face, owned by the player; the window sets its parent and geometry.
  virtual QWidget* widget() = 0;
  // The take the face shows beside the accompaniment, or null for none. The view must outlive
  // the player, or be set back to null first.
  virtual void setTakeView(const TakeView* view) = 0;
};

}  // namespace media
