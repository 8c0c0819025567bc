/*
 * Objects the host hands to a plugin: a byte stream, a typed attribute list, a message, a host
 * application and an edit handler. Each queryInterface compares the id with the interfaces its
 * object supports and hands out a match through give, which adds a reference; on kNoInterface the
 * caller's pointer is left as it was. The stream methods share data_ and position_, where the
 * position may lie past the end. HostApplication::createInstance is how a plugin obtains messages
 * and attribute lists, and ComponentHandler passes edits on to the listener it owns.
 */
#include "audio/plugins/vst3_com.h"

#include "audio/plugins/text.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string_view>

namespace tavrin::audio::plugins::vst3_com {

using namespace vst3;

namespace {

bool is(const TUID iid, const Iid& wanted) { return iid_equal(iid, wanted); }

// Plugins may pass a null pointer where the interface takes a reference; the barrier keeps the
// compiler from assuming a reference is never null.
template <typename T>
bool absent(T& ref) noexcept {
  const void* p = &ref;
  // The empty asm claims to read and rewrite p, so the comparison after it cannot be folded to
  // false.
  asm("" : "+r"(p));
  return p == nullptr;
}

// Resizes, mapping a refused or failed allocation to kOutOfMemory.
tresult grow(std::vector<std::uint8_t>& data, std::int64_t size) {
  // Callers rule out negative sizes first, because the cast below would turn one into a huge
  // unsigned count. Growth fills the new bytes with zeros.
  if (size > MemoryStream::MAX_SIZE) return kOutOfMemory;
  try {
    data.resize(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  } catch (const std::length_error&) {
    return kOutOfMemory;
  }
  return kResultOk;
}

}  // namespace

// Copies the bytes, so the caller's buffer need not outlive the call. The position stays at 0.
MemoryStream* MemoryStream::create(std::span<const std::uint8_t> bytes) {
  auto* s = new MemoryStream();
  s->data_.assign(bytes.begin(), bytes.end());
  return s;
}

tresult MemoryStream::queryInterface(const TUID query, void** obj) {
  if (!obj) return kInvalidArgument;
  // FUnknown is always answered with the IBStream side, so a plugin that compares FUnknown
  // pointers sees one identity whichever interface it asked through.
  if (is(query, FUnknown::iid) || is(query, IBStream::iid)) return give(static_cast<IBStream*>(this), obj);
  // The cast has to happen before the pointer becomes void*, since the two interfaces sit at
  // different addresses within the object.
  if (is(query, ISizeableStream::iid)) return give(static_cast<ISizeableStream*>(this), obj);
  return kNoInterface;
}

tresult MemoryStream::read(void* buffer, std::int32_t numBytes, std::int32_t* numBytesRead) {
  if (!buffer || numBytes < 0) return kInvalidArgument;
  const auto size = static_cast<std::int64_t>(data_.size());
  // A position past the end is clamped to it, so the count below cannot go negative. With 7 bytes
  // and position 100, start is 7, n is 0 and the position becomes 7.
  const std::int64_t start = std::min(position_, size);
  const std::int64_t n = std::min<std::int64_t>(size - start, numBytes);
  // With nothing to copy, data() may be null, so memcpy is skipped.
  if (n > 0) std::memcpy(buffer, data_.data() + start, static_cast<std::size_t>(n));
  position_ = start + n;
  if (numBytesRead) *numBytesRead = static_cast<std::int32_t>(n);
  return kResultOk;
}

tresult MemoryStream::write(void* buffer, std::int32_t numBytes, std::int32_t* numBytesWritten) {
  if (!buffer || numBytes < 0) return kInvalidArgument;
  // Tested by subtraction because position_ + numBytes could itself overflow. It must come before
  // end is computed.
  if (position_ > std::numeric_limits<std::int64_t>::max() - numBytes) return kInvalidArgument;
  const std::int64_t end = position_ + numBytes;
  if (static_cast<std::int64_t>(data_.size()) < end) {
    // A refused growth returns before the position or the written count changes. Because end
    // counts from the position, even a write of 0 bytes extends a stream whose position is past
    // its end.
    if (tresult r = grow(data_, end); r != kResultOk) return r;
  }
  if (numBytes > 0) std::memcpy(data_.data() + position_, buffer, static_cast<std::size_t>(numBytes));
  position_ = end;
  if (numBytesWritten) *numBytesWritten = numBytes;
  return kResultOk;
}

tresult MemoryStream::seek(std::int64_t pos, std::int32_t mode, std::int64_t* result) {
  std::int64_t base = 0;
  switch (mode) {
    case kIBSeekSet: base = 0; break;
    case kIBSeekCur: base = position_; break;
    case kIBSeekEnd: base = static_cast<std::int64_t>(data_.size()); break;
    default: return kInvalidArgument;
  }
  std::int64_t target = 0;
  // The base is never negative, so only a positive pos can overflow, and the target is then
  // clamped to the largest position.
  if (__builtin_add_overflow(base, pos, &target))
    target = pos > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  // Checked before position_ is assigned, so a refused seek leaves the stream where it was.
  if (target < 0) return kInvalidArgument;
  position_ = target;
  if (result) *result = target;
  return kResultOk;
}

tresult MemoryStream::tell(std::int64_t* pos) {
  if (!pos) return kInvalidArgument;
  *pos = position_;
  return kResultOk;
}

tresult MemoryStream::getStreamSize(std::int64_t& size) {
  if (absent(size)) return kInvalidArgument;
  size = static_cast<std::int64_t>(data_.size());
  return kResultOk;
}

tresult MemoryStream::setStreamSize(std::int64_t size) {
  if (size < 0) return kInvalidArgument;
  // Only the length changes. After shrinking, position_ may lie past the end, which read and write
  // both handle.
  return grow(data_, size);
}

tresult AttributeList::queryInterface(const TUID query, void** obj) {
  if (!obj) return kInvalidArgument;
  if (is(query, FUnknown::iid) || is(query, IAttributeList::iid)) return give(static_cast<IAttributeList*>(this), obj);
  return kNoInterface;
}

tresult AttributeList::setInt(AttrID id, std::int64_t value) {
  if (!id) return kInvalidArgument;
  // An id holds one value of one kind, so setting it again replaces the old value even when the
  // kind differs.
  attributes_.insert_or_assign(std::string(id), Attribute(value));
  return kResultOk;
}

tresult AttributeList::getInt(AttrID id, std::int64_t& value) {
  if (!id || absent(value)) return kInvalidArgument;
  auto it = attributes_.find(std::string_view(id));
  // A missing id and a value of another kind give the same result, and the caller's variable is
  // not written.
  if (it == attributes_.end() || !std::holds_alternative<std::int64_t>(it->second)) return kResultFalse;
  value = std::get<std::int64_t>(it->second);
  return kResultOk;
}

tresult AttributeList::setFloat(AttrID id, double value) {
  if (!id) return kInvalidArgument;
  attributes_.insert_or_assign(std::string(id), Attribute(value));
  return kResultOk;
}

tresult AttributeList::getFloat(AttrID id, double& value) {
  if (!id || absent(value)) return kInvalidArgument;
  auto it = attributes_.find(std::string_view(id));
  if (it == attributes_.end() || !std::holds_alternative<double>(it->second)) return kResultFalse;
  value = std::get<double>(it->second);
  return kResultOk;
}

tresult AttributeList::setString(AttrID id, const char16* string) {
  if (!id || !string) return kInvalidArgument;
  // Copies up to the first zero unit, so the input must be terminated.
  attributes_.insert_or_assign(std::string(id), Attribute(std::u16string(string)));
  return kResultOk;
}

tresult AttributeList::getString(AttrID id, char16* string, std::uint32_t sizeInBytes) {
  if (!id || !string) return kInvalidArgument;
  auto it = attributes_.find(std::string_view(id));
  if (it == attributes_.end() || !std::holds_alternative<std::u16string>(it->second)) return kResultFalse;
  const std::u16string& s = std::get<std::u16string>(it->second);
  // Room for the terminator; a buffer of under one unit gets nothing at all.
  const std::uint32_t units = sizeInBytes / 2;
  if (units == 0) return kResultOk;
  // One unit is kept back for the terminator: "hello" into 8 bytes gives 4 units, so n is 3 and
  // "hel" is stored.
  const std::size_t n = std::min<std::size_t>(s.size(), units - 1);
  std::copy_n(s.data(), n, string);
  string[n] = u'\0';
  return kResultOk;
}

tresult AttributeList::setBinary(AttrID id, const void* data, std::uint32_t sizeInBytes) {
  if (!id || !data) return kInvalidArgument;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  attributes_.insert_or_assign(std::string(id), Attribute(std::vector<std::uint8_t>(bytes, bytes + sizeInBytes)));
  return kResultOk;
}

tresult AttributeList::getBinary(AttrID id, const void*& data, std::uint32_t& sizeInBytes) {
  if (!id || absent(data) || absent(sizeInBytes)) return kInvalidArgument;
  auto it = attributes_.find(std::string_view(id));
  if (it == attributes_.end() || !std::holds_alternative<std::vector<std::uint8_t>>(it->second)) return kResultFalse;
  const auto& bytes = std::get<std::vector<std::uint8_t>>(it->second);
  // The pointer is borrowed from the stored vector. It holds until this id is set again or the
  // list is destroyed.
  data = bytes.data();
  sizeInBytes = static_cast<std::uint32_t>(bytes.size());
  return kResultOk;
}

tresult Message::queryInterface(const TUID query, void** obj) {
  if (!obj) return kInvalidArgument;
  if (is(query, FUnknown::iid) || is(query, IMessage::iid)) return give(static_cast<IMessage*>(this), obj);
  return kNoInterface;
}

tresult HostApplication::queryInterface(const TUID query, void** obj) {
  if (!obj) return kInvalidArgument;
  if (is(query, FUnknown::iid) || is(query, IHostApplication::iid)) return give(static_cast<IHostApplication*>(this), obj);
  return kNoInterface;
}

tresult HostApplication::getName(String128 name) {
  if (!name) return kInvalidArgument;
  // Clears all 128 units, which the caller must provide. This also terminates the name, as the
  // copy below adds no zero.
  std::fill_n(name, 128, u'\0');
  constexpr std::u16string_view product = u"Tavrin";
  std::copy(product.begin(), product.end(), name);
  return kResultOk;
}

tresult HostApplication::createInstance(TUID cid, TUID, void** obj) {
  if (!cid || !obj) return kInvalidArgument;
  // A new object already has a count of 1, and that reference passes to the caller. Going through
  // give here would leave one too many.
  if (is(cid, IMessage::iid)) {
    *obj = static_cast<IMessage*>(Message::create());
    return kResultOk;
  }
  if (is(cid, IAttributeList::iid)) {
    *obj = static_cast<IAttributeList*>(AttributeList::create());
    return kResultOk;
  }
  *obj = nullptr;
  // Unlike a failed queryInterface, an unknown class id also sets the caller's pointer to null.
  return kNotImplemented;
}

tresult ComponentHandler::queryInterface(const TUID query, void** obj) {
  if (!obj) return kInvalidArgument;
  if (is(query, FUnknown::iid) || is(query, IComponentHandler::iid))
    return give(static_cast<IComponentHandler*>(this), obj);
  return kNoInterface;
}

tresult ComponentHandler::performEdit(ParamID id, ParamValue valueNormalized) {
  // Runs on the calling thread, before the plugin gets its result. The listener given to create
  // must not be null.
  listener_->param_edited(id, valueNormalized);
  return kResultOk;
}

tresult ComponentHandler::restartComponent(std::int32_t flags) {
  listener_->restart(flags);
  return kResultOk;
}

}  // namespace tavrin::audio::plugins::vst3_com

namespace tavrin::audio::plugins::vst3_host {

vst3::IBStream* stream(std::span<const std::uint8_t> bytes) { return vst3_com::MemoryStream::create(bytes); }

std::string utf16(std::span<const char16_t> units) { return text::utf16(units); }

}  // namespace tavrin::audio::plugins::vst3_host
