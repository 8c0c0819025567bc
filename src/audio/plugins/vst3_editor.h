#pragma once

// A VST3 plugin's editor embedded into an X11 window: the view, and the host's frame object the
// view talks back to (resize requests, and on Linux the run loop of vst3_runloop). Main thread.

#include "audio/plugins/editor_windows.h"
#include "audio/plugins/vst3_abi.h"
#include "audio/plugins/vst3_ref.h"

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace tavrin::audio::plugins::vst3_editor {

// Sets the window's inner size to (width, height) logical pixels.
using ResizeCallback = std::function<void(std::uint32_t width, std::uint32_t height)>;

class PlugFrame final : public vst3::IPlugFrame, public vst3::linux_ui::IRunLoop {
 public:
  // Count 1, the caller's.
  static PlugFrame* create(ResizeCallback on_resize) { return new PlugFrame(std::move(on_resize)); }

  vst3::tresult queryInterface(const vst3::TUID query, void** obj) override;
  std::uint32_t addRef() override;
  std::uint32_t release() override;

  vst3::tresult resizeView(vst3::IPlugView* view, vst3::ViewRect* newSize) override;

  // The calling thread's run loop; registrations are tagged with this frame.
  vst3::tresult registerEventHandler(vst3::linux_ui::IEventHandler* handler, int fd) override;
  vst3::tresult unregisterEventHandler(vst3::linux_ui::IEventHandler* handler) override;
  vst3::tresult registerTimer(vst3::linux_ui::ITimerHandler* handler, std::uint64_t milliseconds) override;
  vst3::tresult unregisterTimer(vst3::linux_ui::ITimerHandler* handler) override;

 private:
  explicit PlugFrame(ResizeCallback on_resize) : on_resize_(std::move(on_resize)) {}
  ~PlugFrame() = default;

  std::atomic<std::uint32_t> count_{1};
  ResizeCallback on_resize_;
};

class EditorView {
 public:
  // The controller's "editor" view attached to the X11 window `parent`: none when the
  // controller makes no view, the cause when a later step fails (the view released again).
  static std::expected<std::optional<EditorView>, std::string> attach(vst3::IEditController* controller,
                                                                      std::uint64_t parent, ResizeCallback on_resize);

  EditorView(EditorView&&) noexcept = default;
  EditorView& operator=(EditorView&& other) noexcept {
    if (this != &other) {
      release();
      view_ = std::move(other.view_);
      frame_ = std::move(other.frame_);
      size_ = other.size_;
    }
    return *this;
  }
  ~EditorView() { release(); }

  // Width and height, each at least 1, as the view reported them when attached.
  editor::Size size() const noexcept { return size_; }
  vst3::IPlugView* view() const noexcept { return view_.get(); }

  // Detaches the view (removed, frame unset, released), drops the run-loop registrations made
  // through its frame, then the frame. Idempotent.
  void release() noexcept;

 private:
  EditorView(vst3_com::Ref<vst3::IPlugView> view, vst3_com::Ref<PlugFrame> frame, editor::Size size)
      : view_(std::move(view)), frame_(std::move(frame)), size_(size) {}

  vst3_com::Ref<vst3::IPlugView> view_;
  vst3_com::Ref<PlugFrame> frame_;
  editor::Size size_{1, 1};
};

}  // namespace tavrin::audio::plugins::vst3_editor
