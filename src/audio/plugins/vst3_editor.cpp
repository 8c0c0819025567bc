/*
 * Embeds a plugin's editor view in an X11 window and answers the calls the view makes back to the
 * host. Attaching creates the view, gives it a frame, reads its size and only then hands it the
 * window; releasing takes the view out first and the frame last. In between, the view asks the
 * frame for resizes and run-loop registrations. Registrations carry the frame's address as a tag,
 * so one purge can drop them together.
 */
#include "audio/plugins/vst3_editor.h"

#include "audio/plugins/vst3_runloop.h"

#include <fmt/format.h>

#include <algorithm>

namespace tavrin::audio::plugins::vst3_editor {

using namespace vst3;
using vst3_com::Ref;

namespace {

// Each side is at least 1, so an empty or inverted rect still gives a usable size: left 10 and
// right 4 give 1. The subtraction is done in 64 bits because the difference of two 32-bit edges
// can overflow.
editor::Size extent(const ViewRect& rect) {
  const auto side = [](std::int32_t from, std::int32_t to) {
    return static_cast<std::uint32_t>(std::max<std::int64_t>(1, std::int64_t{to} - from));
  };
  return {side(rect.left, rect.right), side(rect.top, rect.bottom)};
}

}  // namespace

tresult PlugFrame::queryInterface(const TUID query, void** obj) {
  if (obj == nullptr) return kInvalidArgument;
  // A query for the base interface gets the IPlugFrame pointer, so its address is the same each
  // time. The reference added here belongs to the caller.
  if (iid_equal(query, FUnknown::iid) || iid_equal(query, IPlugFrame::iid)) {
    addRef();
    *obj = static_cast<IPlugFrame*>(this);
    return kResultOk;
  }
  if (iid_equal(query, linux_ui::IRunLoop::iid)) {
    addRef();
    *obj = static_cast<linux_ui::IRunLoop*>(this);
    return kResultOk;
  }
  *obj = nullptr;
  return kNoInterface;
}

std::uint32_t PlugFrame::addRef() { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }

std::uint32_t PlugFrame::release() {
  // The acquire-release order makes other threads' earlier writes visible to the thread that
  // deletes the object.
  const std::uint32_t left = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

tresult PlugFrame::resizeView(IPlugView* view, ViewRect* newSize) {
  if (view == nullptr || newSize == nullptr) return kInvalidArgument;
  const auto [width, height] = extent(*newSize);
  // The window is resized before the view is told. The callback gets the clamped size, while the
  // view gets its own rect back unchanged.
  if (on_resize_) on_resize_(width, height);
  return view->onSize(newSize);
}

tresult PlugFrame::registerEventHandler(linux_ui::IEventHandler* handler, int fd) {
  return vst3_runloop::registered().register_event_handler(handler, fd, this);
}

tresult PlugFrame::unregisterEventHandler(linux_ui::IEventHandler* handler) {
  return vst3_runloop::registered().unregister_event_handler(handler);
}

tresult PlugFrame::registerTimer(linux_ui::ITimerHandler* handler, std::uint64_t milliseconds) {
  return vst3_runloop::registered().register_timer(handler, milliseconds, this, vst3_runloop::Clock::now());
}

tresult PlugFrame::unregisterTimer(linux_ui::ITimerHandler* handler) {
  return vst3_runloop::registered().unregister_timer(handler);
}

std::expected<std::optional<EditorView>, std::string> EditorView::attach(IEditController* controller,
                                                                         std::uint64_t parent,
                                                                         ResizeCallback on_resize) {
  auto view = Ref<IPlugView>::adopt(controller->createView(kEditor));
  if (!view) return std::optional<EditorView>{};
  if (view->isPlatformTypeSupported(kPlatformTypeX11EmbedWindowID) != kResultOk)
    return std::unexpected(fmt::format("editor does not support {}", kPlatformTypeX11EmbedWindowID));
  auto frame = Ref<PlugFrame>::adopt(PlugFrame::create(std::move(on_resize)));
  (void)view->setFrame(frame.get());
  ViewRect rect{0, 0, 0, 0};
  if (view->getSize(&rect) != kResultOk) {
    (void)view->setFrame(nullptr);
    return std::unexpected(std::string("editor reported no size"));
  }
  // The window id travels in the pointer, as X11 embedding defines it.
  void* window = reinterpret_cast<void*>(static_cast<std::uintptr_t>(parent));
  if (view->attached(window, kPlatformTypeX11EmbedWindowID) != kResultOk) {
    (void)view->setFrame(nullptr);
    // The view may have registered handlers or timers before refusing, so they are dropped while
    // the frame still exists.
    vst3_runloop::registered().purge(frame.get());
    return std::unexpected(std::string("editor refused to attach to the window"));
  }
  return std::optional<EditorView>(EditorView(std::move(view), std::move(frame), extent(rect)));
}

void EditorView::release() noexcept {
  // The frame stays set during removal, so the view can still unregister its handlers through it.
  if (view_) {
    (void)view_->removed();
    (void)view_->setFrame(nullptr);
    view_.reset();
  }
  if (frame_) {
    // The purge finds registrations by the frame's address, so it has to come before the frame is
    // let go.
    vst3_runloop::registered().purge(frame_.get());
    frame_.reset();
  }
}

}  // namespace tavrin::audio::plugins::vst3_editor
