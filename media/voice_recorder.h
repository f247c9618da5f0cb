// The voice recorder as the window drives it: a wave-audio device carried by command words.
// Every member is for the UI thread. Texts are UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace media {

// A take that an earlier run of the program left unsaved: it crashed, was killed, or the power
// went while the take was open.
struct UnsavedTake {
  std::string id;
  double milliseconds = 0.0;  // its length
  std::int64_t sungAtMs = 0;  // when it began: milliseconds since 1970 (UTC)
  std::string fileName;       // the name typed at its start
  std::string accompaniment;  // the address it was sung over
};
class TakeView;

class VoiceRecorder {
 public:
  virtual ~VoiceRecorder() = default;

  // Carries out a command word at once ("close", "Open", "Record", "Stop", "save"; case is
  // ignored) and makes it the last command. A word that cannot be carried out changes nothing.
  virtual void setCommand(std::string_view word) = 0;
  // The last command word, verbatim.
  virtual std::string Command() const = 0;

  // The start point of the next "Record", in milliseconds of the take.
  virtual void setFrom(std::int32_t milliseconds) = 0;

  // Where recording is, or halted, in milliseconds of the take; 0 with nothing open. Halted, it
  // is a whole number: "Stop" ends the recording at the nearest whole millisecond.
  virtual double Position() const = 0;

  // Settings made before "Open".
  virtual void setDeviceType(std::string_view type) = 0;
  virtual std::string DeviceType() const = 0;
  virtual void setFileName(std::string_view name) = 0;
  virtual std::string FileName() const = 0;
  virtual void setNotify(bool notify) = 0;
  virtual bool Notify() const = 0;
  virtual void setWait(bool wait) = 0;
  virtual bool Wait() const = 0;
  virtual void setShareable(bool shareable) = 0;
  virtual bool Shareable() const = 0;

  // Why the last "save" could not write the take, in Chinese, for a person to act on, naming
  // the file's whole path; empty when it succeeded, when there was nothing open to save, or
  // when none was given since the last "Open". The take is kept either way.
  virtual std::string saveError() const = 0;
  // The whole path "save" would write the take to, as the file name reads now (a bare name
  // lies in the Music folder, "~/" is the home folder, a name without an extension gets
  // ".wav"); empty when the name names no file.
  virtual std::string savePath() const = 0;
  // True when a file lies at savePath() already that the take now open did not write, so that
  // "save" would replace another take or someone else's file. False with nothing open.
  virtual bool saveReplacesOtherFile() const = 0;
  // True when the take holds recorded audio that has changed since it was last saved.
  virtual bool hasUnsavedAudio() const = 0;

  // Takes left unsaved by runs of the program that are gone, newest first; a take of a copy
  // still running is never among them. Each is held for this recorder until it is reopened,
  // deleted or the recorder goes.
  virtual std::vector<UnsavedTake> unsavedTakes() = 0;
  // Bytes that the takes kept on disk take, the open one included.
  virtual std::uint64_t unsavedTakesBytes() const = 0;
  // Opens the unsaved take `id` (closing any open one) halted at its end, under the file name
  // typed at its start, so that "save" writes it as it would any take. "close" removes it once
  // saved, and keeps it for the next start otherwise. False when it cannot be read.
  virtual bool reopenUnsavedTake(const std::string& id) = 0;
  // Deletes the unsaved take `id` for good.
  virtual void deleteUnsavedTake(const std::string& id) = 0;
  // The singer let the open take go unsaved (the window closes after asking): when the recorder
  // goes, the take goes with it rather than being kept for the next start. Until "Open" or
  // "close".
  virtual void letTakeGo() = 0;
  // True when the last "save" wrote no file because there was nothing to write: nothing open,
  // or a take that holds no frame (no audio ever reached it). False when none was given since
  // the last "Open".
  virtual bool saveFoundNothing() const = 0;

  // A read-only view of the take for the player's face; it lives as long as the recorder.
  virtual const TakeView* takeView() const = 0;
};

}  // namespace media
