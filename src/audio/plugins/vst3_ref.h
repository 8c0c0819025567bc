#pragma once

// One counted reference to a plugin-side or host-side VST3 object, released when dropped. The
// holder decides where the last release happens; nothing here adds a reference on its own.

#include <utility>

#include "audio/plugins/vst3_abi.h"

namespace tavrin::audio::plugins::vst3_com {

template <typename I>
class Ref {
 public:
  Ref() noexcept = default;
  // Takes over the reference `p` carries.
  static Ref adopt(I* p) noexcept { return Ref(p); }
  // Adds a reference of its own to `p`.
  static Ref share(I* p) noexcept {
    if (p) p->addRef();
    return Ref(p);
  }
  // The object's `Q` interface, through queryInterface; empty when it has none.
  template <typename Q>
  Ref<Q> query() const noexcept {
    if (!p_) return {};
    void* out = nullptr;
    if (p_->queryInterface(Q::iid.bytes, &out) != vst3::kResultOk || !out) return {};
    return Ref<Q>::adopt(static_cast<Q*>(out));
  }

  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      reset();
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }

  void reset() noexcept {
    if (I* p = std::exchange(p_, nullptr)) p->release();
  }
  // Gives the reference up without releasing it.
  I* leak() noexcept { return std::exchange(p_, nullptr); }
  I* get() const noexcept { return p_; }
  I* operator->() const noexcept { return p_; }
  I& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit Ref(I* p) noexcept : p_(p) {}
  I* p_ = nullptr;
};

}  // namespace tavrin::audio::plugins::vst3_com
