#pragma once

// Host-side VST3 objects: what a plugin receives from the host or asks the host to create. Each
// object is one allocation with one atomic count shared by all its interfaces; it reaches its
// first holder with a count of 1 and destroys itself when the count reaches 0. Contents are not
// guarded: one thread at a time uses a given object.

#include "audio/plugins/vst3_abi.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace tavrin::audio::plugins::vst3_com {

// The count and its FUnknown rules, shared by every host object. queryInterface is each
// object's own.
template <typename Self>
class Counted {
 protected:
  std::uint32_t add() noexcept { return static_cast<std::uint32_t>(count_.fetch_add(1, std::memory_order_relaxed) + 1); }
  std::uint32_t drop() noexcept {
    const std::uint64_t left = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete static_cast<Self*>(this);
    return static_cast<std::uint32_t>(left);
  }
  // Hands out `as` with one more reference.
  template <typename I>
  vst3::tresult give(I* as, void** obj) noexcept {
    add();
    *obj = as;
    return vst3::kResultOk;
  }

 private:
  std::atomic<std::uint64_t> count_{1};
};

// A growable byte stream. Sizes and positions beyond MAX_SIZE are refused as out of memory, so
// a plugin cannot make the host reserve unbounded memory.
class MemoryStream final : public vst3::IBStream, public vst3::ISizeableStream, Counted<MemoryStream> {
 public:
  static constexpr std::int64_t MAX_SIZE = std::int64_t{1} << 30;

  static MemoryStream* create(std::span<const std::uint8_t> bytes = {});

  vst3::tresult queryInterface(const vst3::TUID query, void** obj) override;
  std::uint32_t addRef() override { return add(); }
  std::uint32_t release() override { return drop(); }
  vst3::tresult read(void* buffer, std::int32_t numBytes, std::int32_t* numBytesRead) override;
  vst3::tresult write(void* buffer, std::int32_t numBytes, std::int32_t* numBytesWritten) override;
  vst3::tresult seek(std::int64_t pos, std::int32_t mode, std::int64_t* result) override;
  vst3::tresult tell(std::int64_t* pos) override;
  vst3::tresult getStreamSize(std::int64_t& size) override;
  vst3::tresult setStreamSize(std::int64_t size) override;

  const std::vector<std::uint8_t>& data() const noexcept { return data_; }
  std::int64_t position() const noexcept { return position_; }

 private:
  friend class Counted<MemoryStream>;
  MemoryStream() = default;
  ~MemoryStream() = default;
  std::vector<std::uint8_t> data_;
  std::int64_t position_ = 0;
};

using Attribute = std::variant<std::int64_t, double, std::u16string, std::vector<std::uint8_t>>;

class AttributeList final : public vst3::IAttributeList, Counted<AttributeList> {
 public:
  static AttributeList* create() { return new AttributeList(); }

  vst3::tresult queryInterface(const vst3::TUID query, void** obj) override;
  std::uint32_t addRef() override { return add(); }
  std::uint32_t release() override { return drop(); }
  vst3::tresult setInt(AttrID id, std::int64_t value) override;
  vst3::tresult getInt(AttrID id, std::int64_t& value) override;
  vst3::tresult setFloat(AttrID id, double value) override;
  vst3::tresult getFloat(AttrID id, double& value) override;
  vst3::tresult setString(AttrID id, const vst3::char16* string) override;
  vst3::tresult getString(AttrID id, vst3::char16* string, std::uint32_t sizeInBytes) override;
  vst3::tresult setBinary(AttrID id, const void* data, std::uint32_t sizeInBytes) override;
  vst3::tresult getBinary(AttrID id, const void*& data, std::uint32_t& sizeInBytes) override;

 private:
  friend class Counted<AttributeList>;
  AttributeList() = default;
  ~AttributeList() = default;
  std::map<std::string, Attribute, std::less<>> attributes_;
};

class Message final : public vst3::IMessage, Counted<Message> {
 public:
  static Message* create() { return new Message(); }

  vst3::tresult queryInterface(const vst3::TUID query, void** obj) override;
  std::uint32_t addRef() override { return add(); }
  std::uint32_t release() override { return drop(); }
  vst3::FIDString getMessageID() override { return id_.c_str(); }
  void setMessageID(vst3::FIDString id) override { id_ = id ? id : ""; }
  vst3::IAttributeList* getAttributes() override { return attributes_; }

 private:
  friend class Counted<Message>;
  Message() : attributes_(AttributeList::create()) {}
  ~Message() { attributes_->release(); }
  std::string id_;
  AttributeList* attributes_;
};

class HostApplication final : public vst3::IHostApplication, Counted<HostApplication> {
 public:
  static HostApplication* create() { return new HostApplication(); }

  vst3::tresult queryInterface(const vst3::TUID query, void** obj) override;
  std::uint32_t addRef() override { return add(); }
  std::uint32_t release() override { return drop(); }
  vst3::tresult getName(vst3::String128 name) override;
  vst3::tresult createInstance(vst3::TUID cid, vst3::TUID wanted, void** obj) override;

 private:
  friend class Counted<HostApplication>;
  HostApplication() = default;
  ~HostApplication() = default;
};

// Where the component handler reports the plugin editor's edits.
class EditListener {
 public:
  virtual ~EditListener() = default;
  virtual void param_edited(std::uint32_t id, double value) = 0;
  virtual void restart(std::int32_t flags) = 0;
};

class ComponentHandler final : public vst3::IComponentHandler, Counted<ComponentHandler> {
 public:
  static ComponentHandler* create(std::unique_ptr<EditListener> listener) {
    return new ComponentHandler(std::move(listener));
  }

  vst3::tresult queryInterface(const vst3::TUID query, void** obj) override;
  std::uint32_t addRef() override { return add(); }
  std::uint32_t release() override { return drop(); }
  vst3::tresult beginEdit(vst3::ParamID) override { return vst3::kResultOk; }
  vst3::tresult performEdit(vst3::ParamID id, vst3::ParamValue valueNormalized) override;
  vst3::tresult endEdit(vst3::ParamID) override { return vst3::kResultOk; }
  vst3::tresult restartComponent(std::int32_t flags) override;

 private:
  friend class Counted<ComponentHandler>;
  explicit ComponentHandler(std::unique_ptr<EditListener> listener) : listener_(std::move(listener)) {}
  ~ComponentHandler() = default;
  std::unique_ptr<EditListener> listener_;
};

}  // namespace tavrin::audio::plugins::vst3_com

namespace tavrin::audio::plugins::vst3_host {

// A new stream holding `bytes` at position 0, count 1; the caller releases it.
vst3::IBStream* stream(std::span<const std::uint8_t> bytes);
std::string utf16(std::span<const char16_t> units);

}  // namespace tavrin::audio::plugins::vst3_host
